/*
 * The soak: the frame pipeline of a replay without its pause, for thousands
 * of frames of the simulated room, through the hole filter and the real
 * renderer in a real window. Resident memory after a warm-up and at the end
 * must be the same, so that nothing a frame makes outlives it.
 *   soak [FRAMES [SEED]]
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Vardello.h"
#include "scene.h"

namespace {

const int WARMUP_FRAMES = 2000;
/* Allocator and driver caches settle within the warm-up; anything a frame
 * kept would show as growth far beyond this over the frames that follow. */
const long GROWTH_ALLOWED_KB = 1024;

long residentkb(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kb = std::atol(line + 6);
    fclose(f);
    return kb;
}

} // namespace

int main(int argc, char **argv)
{
    long frames = argc > 1 ? std::atol(argv[1]) : 20000;
    unsigned seed = argc > 2 ? (unsigned)std::atol(argv[2]) : 1;
    if (frames <= WARMUP_FRAMES) {
        fprintf(stderr, "soak: more than %d frames, please\n", WARMUP_FRAMES);
        return 1;
    }
    /* The console lines of thousands of frames are not what is measured. */
    if (!freopen("/dev/null", "w", stdout))
        return 1;

    SDL_Surface *screen = initSDL(WINDOW_TITLE, WINDOW_ICON_TITLE);
    if (!screen) {
        fprintf(stderr, "soak: no window\n");
        return 1;
    }
    scene_preset(240, &params);
    std::memset(&urg, 0, sizeof urg);
    urg.serial_.fd_ = -1;
    urg.parameters_ = params;
    data_max = urg_dataMax(&urg);
    data = (long *)calloc((size_t)data_max, sizeof *data);
    coords = (ppoint)calloc((size_t)data_max, sizeof *coords);
    if (!data || !coords) {
        perror("soak");
        return 1;
    }
    angleMin = (float)(urg_index2deg(&urg, params.area_min_) - 90);
    angleMax = (float)(urg_index2deg(&urg, params.area_max_) - 90);
    initGL();

    long before = 0;
    for (long k = 0; k < frames; ++k) {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            ;
        scene_scan(&params, (int)(k % 100000), seed, data);
        filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
        render(screen, SENSOR_X, SENSOR_Y, SENSOR_PHI);
        SDL_GL_SwapBuffers();
        if (k + 1 == WARMUP_FRAMES)
            before = residentkb();
    }
    long after = residentkb();
    free(data);
    free(coords);
    data = nullptr;
    coords = nullptr;
    /* No SDL_Quit: the graphics libraries it unloads would leave what they
     * keep for themselves looking like leaks of unknown origin, and the
     * shutdown is the replay leak check's business. */
    fprintf(stderr, "soak: %ld frames; resident memory %ld kB after %d frames, %ld kB at the end\n", frames, before,
            WARMUP_FRAMES, after);
    if (before < 0 || after < 0 || after - before > GROWTH_ALLOWED_KB) {
        fprintf(stderr, "soak: resident memory grew by %ld kB\n", after - before);
        return 1;
    }
    return 0;
}
