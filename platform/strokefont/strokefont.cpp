/*
 * The stroke font: the ten digits on a grid of eighths of a cell, standing on
 * the baseline, 1 high, within the left seven eighths of their cell.
 */
#include "strokefont.h"

#include <GL/gl.h>

namespace {

#define E -1, -1
/* Grid points: x 1..6 and y 0..8, each an eighth of a unit. */
const signed char glyph0[] = {1, 1, 1, 7, 2, 8, 5, 8, 6, 7, 6, 1, 5, 0, 2, 0, 1, 1, E, 1, 1, 6, 7, E, E};
const signed char glyph1[] = {2, 6, 4, 8, 4, 0, E, 2, 0, 6, 0, E, E};
const signed char glyph2[] = {1, 7, 2, 8, 5, 8, 6, 7, 6, 5, 1, 0, 6, 0, E, E};
const signed char glyph3[] = {1, 7, 2, 8, 5, 8, 6, 7, 6, 5, 5, 4, 3, 4, E,
                              5, 4, 6, 3, 6, 1, 5, 0, 2, 0, 1, 1, E, E};
const signed char glyph4[] = {5, 0, 5, 8, 1, 2, 6, 2, E, E};
const signed char glyph5[] = {6, 8, 1, 8, 1, 4, 5, 4, 6, 3, 6, 1, 5, 0, 2, 0, 1, 1, E, E};
const signed char glyph6[] = {5, 8, 3, 8, 1, 6, 1, 1, 2, 0, 5, 0, 6, 1, 6, 3, 5, 4, 1, 4, E, E};
const signed char glyph7[] = {1, 8, 6, 8, 3, 0, E, E};
const signed char glyph8[] = {2, 4, 1, 5, 1, 7, 2, 8, 5, 8, 6, 7, 6, 5, 5, 4, 2, 4,
                              1, 3, 1, 1, 2, 0, 5, 0, 6, 1, 6, 3, 5, 4, E, E};
const signed char glyph9[] = {6, 4, 2, 4, 1, 5, 1, 7, 2, 8, 5, 8, 6, 7, 6, 2, 4, 0, 2, 0, E, E};
#undef E
const signed char *const digits[10] = {glyph0, glyph1, glyph2, glyph3, glyph4,
                                       glyph5, glyph6, glyph7, glyph8, glyph9};

/* The same glyphs in cell units, made once. */
float scaled[10][64];

const signed char *rawglyph(int c)
{
    return c >= '0' && c <= '9' ? digits[c - '0'] : nullptr;
}

} // namespace

const float *strokefont_glyph(int c)
{
    const signed char *g = rawglyph(c);
    if (!g)
        return nullptr;
    float *out = scaled[c - '0'];
    bool previousend = false;
    for (int k = 0;; k += 2) {
        bool end = g[k] < 0;
        out[k] = end ? -1.0f : g[k] / 8.0f;
        out[k + 1] = end ? -1.0f : g[k + 1] / 8.0f;
        if (end && previousend)
            return out;
        previousend = end;
    }
}

void drawtext(const char *text, int centred, int uselists)
{
    (void)uselists;
    int n = 0;
    while (text[n])
        ++n;
    float x0 = centred ? -n / 2.0f : 0.0f;
    float y0 = centred ? -0.5f : 0.0f;
    for (int k = 0; k < n; ++k) {
        const signed char *g = rawglyph((unsigned char)text[k]);
        if (!g)
            continue;
        float pen = x0 + (float)k;
        bool open = false;
        for (int j = 0;; j += 2) {
            if (g[j] < 0) {
                if (!open)
                    break; /* two end marks in a row: the glyph is done */
                glEnd();
                open = false;
                continue;
            }
            if (!open) {
                glBegin(GL_LINE_STRIP);
                open = true;
            }
            glVertex2f(pen + g[j] / 8.0f, y0 + g[j + 1] / 8.0f);
        }
    }
}
