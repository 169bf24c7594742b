/*
 * The soak: the frame pipeline of a replay without its pause, for thousands
 * of frames of the simulated room with a visitor, through the hole filter and
 * the real renderer in a real window, a safety zone clicked in at the start.
 * Resident memory after a warm-up and at the end must be the same, but for
 * the occupancy matrix's pages, which reports rightly mark for good: nothing
 * a frame makes may outlive it.
 *   soak [FRAMES [SEED]]
 */
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <SDL.h>

#include "Vardello.h"
#include "../scanchain.h"
#include "scene.h"

namespace {

const int WARMUP_FRAMES = 2000;
/* Allocator and driver caches settle within the warm-up; anything a frame
 * kept would show as growth far beyond this over the frames that follow. */
const long GROWTH_ALLOWED_KB = 1024;

/* The zone's corners as window presses, the sixth closing it: ahead of the
 * sensor, over the floor where the visitor walks. */
const int ZONE_PRESSES[6][2] = {{660, 320}, {660, 110}, {500, 50}, {450, 50}, {540, 320}, {672, 332}};
const int VISITOR_FRAME = 100;

/* Resident pages of the occupancy matrix, in kB. */
long matrixkb(void)
{
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t start = (uintptr_t)&matrice[0][0] & ~(uintptr_t)(page - 1);
    uintptr_t end = (uintptr_t)(&matrice[0][0] + (size_t)MATRIX_SIDE * MATRIX_SIDE);
    size_t pages = (end - start + (size_t)page - 1) / (size_t)page;
    std::vector<unsigned char> resident(pages);
    if (mincore((void *)start, end - start, resident.data()) != 0)
        return -1;
    long n = 0;
    for (unsigned char r : resident)
        n += r & 1;
    return n * (page / 1024);
}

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
    usescanner(&params, params.area_max_ + 1);
    data = (long *)calloc((size_t)data_max, sizeof *data);
    coords = (ppoint)calloc((size_t)data_max, sizeof *coords);
    if (!data || !coords) {
        perror("soak");
        return 1;
    }
    angleMin = (float)(urg_index2deg(&urg, params.area_min_) - 90);
    angleMax = (float)(urg_index2deg(&urg, params.area_max_) - 90);
    initGL();

    clickzone(ZONE_PRESSES, 6);

    long before = 0, matrixbefore = 0;
    for (long k = 0; k < frames; ++k) {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            ;
        scene_walkscan(&params, VISITOR_FRAME, (int)(k % 100000), seed, data);
        filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
        render(screen, SENSOR_X, SENSOR_Y, SENSOR_PHI);
        SDL_GL_SwapBuffers();
        if (k + 1 == WARMUP_FRAMES) {
            before = residentkb();
            matrixbefore = matrixkb();
        }
    }
    long after = residentkb();
    long matrixafter = matrixkb();
    free(data);
    free(coords);
    data = nullptr;
    coords = nullptr;
    /* No SDL_Quit: the graphics libraries it unloads would leave what they
     * keep for themselves looking like leaks of unknown origin, and the
     * shutdown is the replay leak check's business. */
    fprintf(stderr,
            "soak: %ld frames, zone closed, %d points in it; resident memory %ld kB after %d frames (matrix %ld kB),"
            " %ld kB at the end (matrix %ld kB)\n",
            frames, b, before, WARMUP_FRAMES, matrixbefore, after, matrixafter);
    long growth = (after - matrixafter) - (before - matrixbefore);
    if (before < 0 || after < 0 || matrixbefore < 0 || matrixafter < 0 || growth > GROWTH_ALLOWED_KB) {
        fprintf(stderr, "soak: resident memory besides the matrix grew by %ld kB\n", growth);
        return 1;
    }
    if (a == 0 || b <= LEARNING_POINTS) {
        fprintf(stderr, "soak: the zone never closed or never left its learning\n");
        return 1;
    }
    return 0;
}
