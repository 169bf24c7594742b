/*
 * A stroke-font text renderer for OpenGL: strings drawn as line strips in the
 * current colour at the current modelview transform, one unit per character.
 */
#ifndef STROKEFONT_H
#define STROKEFONT_H

/* Draws text with its first cell at the origin, or, with centred non-zero,
 * with its n x 1 box centred on the origin. uselists may be non-zero to allow
 * display lists; the glyphs are drawn directly either way, and no state but
 * the framebuffer is changed. */
void drawtext(const char *text, int centred, int uselists);

/* The strokes of one character, for checking the font's metrics: a list of
 * (x, y) pairs in cell units where a pair (-1, -1) ends a stroke and the list
 * ends with two (-1, -1) in a row. Returns 0 for a character without glyph. */
const float *strokefont_glyph(int c);

#endif
