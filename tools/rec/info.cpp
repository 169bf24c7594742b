/*
 * info: what a recording holds without watching it: the parameter record,
 * the scan length, the whole frames, a cut tail, the readings of the
 * measured steps and the duration at the scanner's rate.
 */
#include "rec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

/* Ranges below this are counted one by one, so that the median of a long
 * recording is exact without keeping any reading. */
enum { TABLE_RANGES = 1 << 20 };
/* The rest (negative, or beyond the table) are counted by their upper 16
 * bits, and a second reading of the file counts the lower bits of the one
 * group that holds a wanted reading. */
enum { GROUPS = 1 << 16 };

unsigned groupof(long v)
{
    return ((uint32_t)(int32_t)v ^ 0x80000000u) >> 16;
}

struct readings {
    long long zeros, total;
    std::vector<unsigned long long> table;  /* count per range 1..TABLE_RANGES-1 */
    std::vector<unsigned long long> groups; /* count per group of the rest */
    unsigned long long intable;
    long lowest, highest;                   /* of the non-zero readings */
};

void add(readings *s, long v)
{
    ++s->total;
    if (v == 0) {
        ++s->zeros;
        return;
    }
    if (s->total - s->zeros == 1)
        s->lowest = s->highest = v;
    s->lowest = std::min(s->lowest, v);
    s->highest = std::max(s->highest, v);
    if (v > 0 && v < TABLE_RANGES) {
        ++s->table[v];
        ++s->intable;
    } else {
        ++s->groups[groupof(v)];
    }
}

/* The k-th smallest non-zero reading, from 0; reads the file again (from
 * reader, at its first frame) when it lies outside the table. */
long kth(const readings *s, unsigned long long k, recording *again)
{
    /* Groups below the table's first range hold the negative readings. */
    const unsigned tablegroup = groupof(1);
    unsigned g = 0;
    for (; g < tablegroup; ++g) {
        if (k < s->groups[g])
            break;
        k -= s->groups[g];
    }
    if (g == tablegroup) {
        if (k < s->intable) {
            for (long v = 1;; ++v) {
                if (k < s->table[v])
                    return v;
                k -= s->table[v];
            }
        }
        k -= s->intable;
        for (; g < GROUPS; ++g) {
            if (k < s->groups[g])
                break;
            k -= s->groups[g];
        }
    }
    std::vector<unsigned long long> low(GROUPS, 0);
    recording r;
    if (!reopenrecording(&r, again))
        return 0;
    /* The frames the first reading took, and not the damaged one after them. */
    r.frames = 0;
    while (r.frames < again->frames && nextframe(&r) == FRAME_READ)
        for (int i = params.area_min_; i <= params.area_max_; ++i) {
            long v = data[i];
            if (v != 0 && !(v > 0 && v < TABLE_RANGES) && groupof(v) == g)
                ++low[(uint32_t)v & 0xffff];
        }
    fclose(r.file);
    free(r.buffer);
    for (unsigned l = 0;; ++l) {
        if (k < low[l])
            return (long)(int32_t)(((g << 16) | l) ^ 0x80000000u);
        k -= low[l];
    }
}

/* The sensor's name up to its first zero byte, anything unprintable escaped. */
std::string sensorname(const char *type)
{
    std::string out;
    for (int k = 0; k < 80 && type[k]; ++k) {
        unsigned char c = (unsigned char)type[k];
        if (c >= 32 && c < 127 && c != '\\') {
            out += (char)c;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

} // namespace

int recinfo(int argc, char **argv)
{
    char *file;
    int args = parseargs(argc, argv, nullptr, 0, &file, 1,
                         "The parameter record, the frames, a cut tail, the readings and the duration.");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    if (!stdoutopen())
        return 1;
    recording r;
    if (openrecording(&r, file, true))
        return 1;

    readings s{};
    s.table.assign(TABLE_RANGES, 0);
    s.groups.assign(GROUPS, 0);
    int result;
    while ((result = nextframe(&r)) == FRAME_READ)
        for (int i = params.area_min_; i <= params.area_max_; ++i)
            add(&s, data[i]);
    clearprogress();

    printf("file: %s\n", file);
    printf("sensor_type: %s\n", sensorname(params.sensor_type).c_str());
    printf("distance_min_: %ld\n", params.distance_min_);
    printf("distance_max_: %ld\n", params.distance_max_);
    printf("area_total_: %d\n", params.area_total_);
    printf("area_min_: %d\n", params.area_min_);
    printf("area_max_: %d\n", params.area_max_);
    printf("area_front_: %d\n", params.area_front_);
    printf("scan_rpm_: %d\n", params.scan_rpm_);
    /* Step angles come from the copy inside the connection record. */
    const urg_parameter_t &u = urg.parameters_;
    if (u.area_total_ != params.area_total_ || u.area_front_ != params.area_front_)
        printf("step angles from the connection record: area_total_ %d, area_front_ %d\n", u.area_total_,
               u.area_front_);
    printf("data_max: %d\n", data_max);
    printf("frames: %d\n", r.frames);
    if (result == FRAME_END && tailbytes(&r) > 0)
        printf("cut tail: at byte %lld (%lld %s)\n", r.end, tailbytes(&r), bytesword(tailbytes(&r)));
    else if (result == FRAME_END && !r.closed)
        printf("cut tail: the last frame's closing newline is missing, at byte %lld\n", r.end);
    else if (result == FRAME_END)
        printf("cut tail: none\n");
    if (s.total > 0)
        printf("zero readings: %.2f%% (%lld of %lld)\n", 100.0 * (double)s.zeros / (double)s.total, s.zeros,
               s.total);
    else
        printf("zero readings: no readings\n");
    unsigned long long n = (unsigned long long)(s.total - s.zeros);
    if (n > 0) {
        long lower = kth(&s, (n - 1) / 2, &r), upper = n % 2 ? lower : kth(&s, n / 2, &r);
        printf("range min: %ld mm\n", s.lowest);
        /* Of an even count, the mean of the middle two. */
        if ((lower + upper) % 2 == 0)
            printf("range median: %ld mm\n", (lower + upper) / 2);
        else
            printf("range median: %.1f mm\n", ((double)lower + (double)upper) / 2);
        printf("range max: %ld mm\n", s.highest);
    } else {
        printf("range min, median, max: no readings other than 0\n");
    }
    if (params.scan_rpm_ > 0)
        printf("duration: %.3f s at %d rpm\n", r.frames * 60.0 / params.scan_rpm_, params.scan_rpm_);
    else
        printf("duration: unknown (scan_rpm_ is %d)\n", params.scan_rpm_);

    int status = 0;
    if (result == FRAME_BAD) {
        fflush(stdout);
        reportbadframe(&r);
        status = 1;
    }
    closerecording(&r);
    return endcsv(status);
}
