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
#include <vector>

/* A growing block of rows, written out and emptied by its owner. */
struct rowbuffer {
    char *bytes;
    size_t used;
    size_t room;
};

/* Room for more bytes after the used ones; false when none can be had. */
inline bool rowroom(rowbuffer *rows, size_t more)
{
    if (rows->room - rows->used >= more)
        return true;
    size_t room = rows->room ? rows->room : 1 << 16;
    while (room - rows->used < more)
        room *= 2;
    char *bytes = (char *)realloc(rows->bytes, room);
    if (!bytes)
        return false;
    rows->bytes = bytes;
    rows->room = room;
    return true;
}

inline void rowrelease(rowbuffer *rows)
{
    free(rows->bytes);
    *rows = rowbuffer{};
}

/* The four digits of every number below 10^4 as they stand in memory, its
 * first digit in the first byte, leading zeros included. */
struct fourdigits {
    unsigned text[10000];
    constexpr fourdigits() : text{}
    {
        for (unsigned i = 0; i < 10000; ++i) {
            const unsigned char d[4] = {(unsigned char)('0' + i / 1000), (unsigned char)('0' + i / 100 % 10),
                                        (unsigned char)('0' + i / 10 % 10), (unsigned char)('0' + i % 10)};
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            text[i] = (unsigned)d[0] << 24 | (unsigned)d[1] << 16 | (unsigned)d[2] << 8 | d[3];
#else
            text[i] = d[0] | (unsigned)d[1] << 8 | (unsigned)d[2] << 16 | (unsigned)d[3] << 24;
#endif
        }
    }
};
inline constexpr fourdigits digits4;

/* The first n of u's four digits (u below 10^n), its leading zeros left out. */
inline unsigned leadingdigits(unsigned u, int n)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return digits4.text[u] << (32 - 8 * n);
#else
    return digits4.text[u] >> (32 - 8 * n);
#endif
}

/* The two-digits-a-step writer, for any number: the fast one's fallback. */
inline char *putlongnumber(char *p, unsigned long long u)
{
    static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                "8081828384858687888990919293949596979899";
    int n = 1;
    for (unsigned long long t = u; t >= 10; t /= 10)
        ++n;
    char *end = p + n, *out = end;
    while (u >= 100) {
        unsigned d = (unsigned)(u % 100) * 2;
        u /= 100;
        *--out = pairs[d + 1];
        *--out = pairs[d];
    }
    if (u >= 10) {
        *--out = pairs[u * 2 + 1];
        *--out = pairs[u * 2];
    } else {
        *--out = (char)('0' + u);
    }
    return end;
}

/* Each writer puts its number at p, with room for it, and gives the end.
 * Below 10^8 (every number of a csv row) its digits come from the table,
 * four at a time, stored in one go with their leading zeros shifted out,
 * and the sign stored whether or not it is kept: up to 3 bytes past the end
 * may be overwritten, which the caller's room must allow for (rowlimit
 * does). The library's call for each number cost more than the rest of a
 * row, and a division and a branch for each digit nearly as much. */
inline char *putnumber(char *p, long long v)
{
    unsigned long long u = (unsigned long long)v;
    *p = '-';
    p += v < 0;
    u = v < 0 ? 0 - u : u;
    if (u < 10000) {
        unsigned w = (unsigned)u;
        int n = 1 + (w >= 10) + (w >= 100) + (w >= 1000);
        unsigned text = leadingdigits(w, n);
        std::memcpy(p, &text, sizeof text);
        return p + n;
    }
    if (u < 100000000) {
        unsigned high = (unsigned)u / 10000, low = (unsigned)u % 10000;
        int n = 1 + (high >= 10) + (high >= 100) + (high >= 1000);
        unsigned first = leadingdigits(high, n);
        std::memcpy(p, &first, sizeof first);
        std::memcpy(p + n, &digits4.text[low], sizeof digits4.text[low]);
        return p + n + 4;
    }
    return putlongnumber(p, u);
}

/* The numbers of a row are nearly all within FIELD_SPAN of 0: each of those
 * with the comma after it is one entry of 8 bytes, its length in the last,
 * so that it is written with one load and one store. */
enum { FIELD_SPAN = 9999 };

struct fieldtable {
    std::vector<unsigned long long> entries; /* from -FIELD_SPAN to FIELD_SPAN */
};

inline void makefields(fieldtable *t)
{
    t->entries.resize(2 * FIELD_SPAN + 1);
    for (int v = -FIELD_SPAN; v <= FIELD_SPAN; ++v) {
        char text[16] = {};
        char *end = putnumber(text, v);
        *end++ = ',';
        text[7] = (char)(end - text);
        std::memcpy(&t->entries[(size_t)(v + FIELD_SPAN)], text, sizeof t->entries[0]);
    }
}

/* The number v and a comma at p; the end after the comma. A number of the
 * table comes with the rest of its entry: up to 6 bytes past the end may be
 * overwritten, within the room rowlimit gives. */
inline char *putfield(const fieldtable *t, char *p, long long v)
{
    if ((unsigned long long)v + FIELD_SPAN <= 2 * FIELD_SPAN) {
        unsigned long long e = t->entries[(size_t)(v + FIELD_SPAN)];
        std::memcpy(p, &e, sizeof e);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return p + (e & 0xff);
#else
        return p + (e >> 56);
#endif
    }
    p = putnumber(p, v);
    *p = ',';
    return p + 1;
}

/* Correctly rounded, halves to even, as glibc's printf. */
inline char *putfixed3(char *p, double v)
{
    return std::to_chars(p, p + 64, v, std::chars_format::fixed, 3).ptr;
}

/* The widest a row of n numbers of int or long, and one of them a float's
 * %.3f, may become, separators included: 21 bytes a number, where one
 * below 10^8, with the bytes putnumber or putfield may write past its end,
 * takes at most 10. */
inline size_t rowlimit(int numbers)
{
    return (size_t)numbers * 21 + 48;
}

#endif
