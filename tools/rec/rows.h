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

/* Each writer puts its number at p, with room for it, and gives the end.
 * Written in place here, two digits a step: the library's call for each
 * number cost more than the rest of a csv row. */
inline char *putnumber(char *p, long long v)
{
    static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                "8081828384858687888990919293949596979899";
    unsigned long long u = (unsigned long long)v;
    if (v < 0) {
        *p++ = '-';
        u = 0 - u;
    }
    int n = 1;
    if (u <= 0xffffffffu) {
        /* Most numbers: counted without a division, split in 32 bits. */
        unsigned w = (unsigned)u;
        n += (w >= 10) + (w >= 100) + (w >= 1000) + (w >= 10000) + (w >= 100000) + (w >= 1000000) +
             (w >= 10000000) + (w >= 100000000) + (w >= 1000000000);
        char *end = p + n, *q = end;
        while (w >= 100) {
            unsigned d = w % 100 * 2;
            w /= 100;
            *--q = pairs[d + 1];
            *--q = pairs[d];
        }
        if (w >= 10) {
            *--q = pairs[w * 2 + 1];
            *--q = pairs[w * 2];
        } else {
            *--q = (char)('0' + w);
        }
        return end;
    }
    for (unsigned long long t = u; t >= 10; t /= 10)
        ++n;
    char *end = p + n, *q = end;
    while (u >= 100) {
        unsigned d = (unsigned)(u % 100) * 2;
        u /= 100;
        *--q = pairs[d + 1];
        *--q = pairs[d];
    }
    if (u >= 10) {
        *--q = pairs[u * 2 + 1];
        *--q = pairs[u * 2];
    } else {
        *--q = (char)('0' + u);
    }
    return end;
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
