/*
 * Preloaded into the program under test. At the start of frame E2E_STOP_AT
 * (frames counted by the event queue drained at the start of each one) it
 * hands the program one Esc key press, or a quit request when E2E_STOP_BY is
 * "quit". E2E_PRESSES lists left-button presses, "FRAME:COLUMN,ROW" apart by
 * blanks, each handed over at the start of its frame before any real event.
 * Every buffer swap adds a line to E2E_SWAP_LOG, and the picture swapped in at
 * the stop frame is kept in E2E_PICTURE as a PPM; with E2E_PICTURE_AT, a list
 * of frames apart by blanks, the picture of each of them goes to
 * E2E_PICTURE.FRAME instead.
 */
#include <SDL.h>

#include <GL/gl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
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

struct press {
    int frame, column, row;
};
std::vector<press> presses; /* those not yet handed over, in order */

void readpresses()
{
    const char *list = getenv("E2E_PRESSES");
    press p;
    int used = 0;
    while (list && sscanf(list, " %d:%d,%d%n", &p.frame, &p.column, &p.row, &used) == 3) {
        presses.push_back(p);
        list += used;
    }
}

/* Whether the picture of this swap is kept, and where. */
bool picturepath(std::string *path)
{
    const char *picture = getenv("E2E_PICTURE");
    if (!picture)
        return false;
    const char *at = getenv("E2E_PICTURE_AT");
    if (!at) {
        *path = picture;
        return swaps == stopframe();
    }
    int frame = 0, used = 0;
    while (sscanf(at, " %d%n", &frame, &used) == 1) {
        if (frame == swaps) {
            *path = std::string(picture) + "." + std::to_string(frame);
            return true;
        }
        at += used;
    }
    return false;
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
    static bool read = (readpresses(), true);
    (void)read;
    if (event && !presses.empty() && presses.front().frame == drained + 1) {
        std::memset(event, 0, sizeof *event);
        event->type = SDL_MOUSEBUTTONDOWN;
        event->button.type = SDL_MOUSEBUTTONDOWN;
        event->button.button = SDL_BUTTON_LEFT;
        event->button.state = SDL_PRESSED;
        event->button.x = (Uint16)presses.front().column;
        event->button.y = (Uint16)presses.front().row;
        presses.erase(presses.begin());
        return 1;
    }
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
    std::string path;
    if (picturepath(&path))
        savepicture(path.c_str());
    real();
}
