/*
 * Preloaded into the program under test. At the start of frame E2E_STOP_AT
 * (frames counted by the event queue drained at the start of each one) it
 * hands the program one Esc key press, or a quit request when E2E_STOP_BY is
 * "quit". Every buffer swap adds a line to E2E_SWAP_LOG, and the picture
 * swapped in at that frame is kept in E2E_PICTURE as a PPM.
 */
#include <SDL.h>

#include <GL/gl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <vector>

namespace {

int drained; /* polls that found the queue empty: the frames begun before this one */
int swaps;
bool stopsent;

int stopframe()
{
    const char *at = getenv("E2E_STOP_AT");
    return at ? atoi(at) : 0;
}

void savepicture(const char *path)
{
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    int w = viewport[2], h = viewport[3];
    std::vector<unsigned char> rgb((size_t)w * h * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    FILE *f = fopen(path, "wb");
    if (!f)
        return;
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    for (int row = h - 1; row >= 0; --row) /* OpenGL's rows run bottom up */
        fwrite(&rgb[(size_t)row * w * 3], 1, (size_t)w * 3, f);
    fclose(f);
}

} // namespace

extern "C" int SDL_PollEvent(SDL_Event *event)
{
    static int (*real)(SDL_Event *) = (int (*)(SDL_Event *))dlsym(RTLD_NEXT, "SDL_PollEvent");
    if (!stopsent && drained + 1 == stopframe()) {
        stopsent = true;
        const char *by = getenv("E2E_STOP_BY");
        if (event) {
            std::memset(event, 0, sizeof *event);
            if (by && std::strcmp(by, "quit") == 0) {
                event->type = SDL_QUIT;
            } else {
                event->type = SDL_KEYDOWN;
                event->key.state = SDL_PRESSED;
                event->key.keysym.sym = SDLK_ESCAPE;
            }
        }
        return 1;
    }
    int pending = real(event);
    if (!pending)
        ++drained;
    return pending;
}

extern "C" void SDL_GL_SwapBuffers(void)
{
    static void (*real)(void) = (void (*)(void))dlsym(RTLD_NEXT, "SDL_GL_SwapBuffers");
    ++swaps;
    if (const char *log = getenv("E2E_SWAP_LOG")) {
        if (FILE *f = fopen(log, "a")) {
            fprintf(f, "swap %d in frame %d\n", swaps, drained);
            fclose(f);
        }
    }
    const char *picture = getenv("E2E_PICTURE");
    if (picture && swaps == stopframe())
        savepicture(picture);
    real();
}
