/*
 * Rows of numbers written straight into memory, byte for byte as printf's
 * %d, %ld and %.3f write them, without printf's parsing of a format for
 * every number: csv and segments print millions of them.
 */
#ifndef ROWS_H
#define ROWS_H

#include <charconv>
#include <cstdlib>
#include <cstring>

/* A growing block of rows, written out and emptied by its owner. */
struct rowbuffer {
    char *bytes;
    size_t used;
    size_t room;
};

/* Room for more bytes after the used ones; false when none can be had. */
inline bool rowroom(rowbuffer *b, size_t more)
{
    if (b->room - b->used >= more)
        return true;
    size_t room = b->room ? b->room : 1 << 16;
    while (room - b->used < more)
        room *= 2;
    char *bytes = (char *)realloc(b->bytes, room);
    if (!bytes)
        return false;
    b->bytes = bytes;
    b->room = room;
    return true;
}

inline void rowrelease(rowbuffer *b)
{
    free(b->bytes);
    *b = rowbuffer{};
}

/* Each writer puts its number at p, with room for it, and gives the end. */
inline char *putnumber(char *p, long long v)
{
    return std::to_chars(p, p + 24, v).ptr;
}

/* Correctly rounded, halves to even, as glibc's printf. */
inline char *putfixed3(char *p, double v)
{
    return std::to_chars(p, p + 64, v, std::chars_format::fixed, 3).ptr;
}

/* The widest a row of n numbers of int or long, and one of them a float's
 * %.3f, may become, separators included. */
inline size_t rowlimit(int numbers)
{
    return (size_t)numbers * 21 + 48;
}

#endif
