/*
 * The tools' one reading of a numeric option (the simulators', and
 * vardello-rec's under its messages): the whole argument, nothing before or
 * after the number, within the bounds the option allows.
 */
#ifndef READVALUE_H
#define READVALUE_H

#include <cerrno>
#include <cstdlib>

/* A whole decimal number in lo..hi, or false. */
inline bool readvalue(const char *text, long long lo, long long hi, long long *value)
{
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

#endif
