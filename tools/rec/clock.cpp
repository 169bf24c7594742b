/*
 * The recording tool's clocks: one monotonic clock for waits, paces and
 * timeouts, and the wall clock in the two forms the outputs carry (the
 * events' ISO text, Foxglove's and the recordings' stamps in nanoseconds).
 */
#include "rec.h"

#include <cstdio>
#include <ctime>

/* Seconds as a double: every span the tools hold it against (heartbeats,
 * retries, grace periods, a scanner's loss) is an option or a constant in
 * seconds, and a double keeps a machine's uptime to well under a
 * microsecond, finer than any of those waits needs. */
double monotonicnow(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

uint64_t wallnanoseconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

std::string isotime(uint64_t stamp)
{
    time_t sec = (time_t)(stamp / 1000000000u);
    struct tm utc;
    gmtime_r(&sec, &utc);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%06dZ", (int)(stamp % 1000000000u / 1000));
    return text;
}

std::string utcnow(void)
{
    return isotime(wallnanoseconds());
}
