/*
 * From a scan to its segments, without a window: each step's point in the
 * sensor frame, the segment stages in the frame's order (split, radial
 * filter, ordering, the longest), and the frame loop that takes a scan
 * through them a step at a time with the zone's step on each point, for the
 * viewer's frame and every tool alike.
 */
#include "Vardello.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

/* The cosine and sine of every measured step, made once for the sensor
 * record in use from the step's whole degree, exactly as a step-by-step
 * computation would, so that the points come out identical. */
struct steptable {
    bool filled;
    int total, front, first, last; /* what the table was made for */
    double turn[STEP_LIMIT][2];    /* cosine, sine */
};

/* The step table and the whole scan's points, kept apart from coords until
 * the per-point loop copies each: the zone's obstacle step reads the entries
 * after i while they still hold the previous frame's points. */
struct chainspace {
    steptable steps;
    point framepoints[STEP_LIMIT];
};

#ifdef VARDELLO_STATE_PER_THREAD
/* Made by the thread's first conversion: a thread that never converts a
 * scan carries only the pointer. */
PER_THREAD chainspace *space;
PER_THREAD bool spacefailed;

chainspace *chainarrays(void)
{
    if (!space && !spacefailed)
        space = (chainspace *)threadspace(sizeof *space, &spacefailed);
    return space;
}
#else
chainspace plainspace;

chainspace *chainarrays(void)
{
    return &plainspace;
}
#endif

/* The table for the sensor record in use, or null when the scan is wider
 * than it or it cannot be had: the points are then made one by one. */
const steptable *stepsready(void)
{
    chainspace *c = chainarrays();
    if (!c)
        return nullptr;
    steptable &steps = c->steps;
    const urg_parameter_t &p = urg.parameters_;
    if (steps.filled && steps.total == p.area_total_ && steps.front == p.area_front_ &&
        steps.first == params.area_min_ && steps.last == params.area_max_)
        return &steps;
    if (params.area_min_ < 0 || (long)params.area_max_ - params.area_min_ >= STEP_LIMIT)
        return nullptr;
    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        double theta = radians(urg_index2deg(&urg, i));
        steps.turn[i - params.area_min_][0] = cos(theta);
        steps.turn[i - params.area_min_][1] = sin(theta);
    }
    steps.total = p.area_total_;
    steps.front = p.area_front_;
    steps.first = params.area_min_;
    steps.last = params.area_max_;
    steps.filled = true;
    return &steps;
}

/* Truncated toward zero, not rounded: 499.99999 is 499. A damaged range can
 * put a point beyond int, where it stops at the limit. */
int truncatecoordinate(double v)
{
    if (v >= 2147483648.0)
        return INT_MAX;
    if (v <= -2147483649.0)
        return INT_MIN;
    return (int)v;
}

/* The whole scan's points, or null when they are made one by one as each
 * is taken (a scan wider than the table, or no room for it). */
PER_THREAD const point *framepoints;

void scanpoints(void)
{
    framepoints = nullptr;
    chainspace *c = chainarrays();
    if (c && (long)params.area_max_ - params.area_min_ < STEP_LIMIT) {
        steppoints(c->framepoints);
        framepoints = c->framepoints;
    }
}

void takepoint(int i)
{
    coords[i] = framepoints ? framepoints[i - params.area_min_] : steppoint(i);
}

} // namespace

point steppoint(int i)
{
    double c, s;
    const steptable *steps = stepsready();
    if (steps && i >= steps->first && i <= steps->last) {
        c = steps->turn[i - steps->first][0];
        s = steps->turn[i - steps->first][1];
    } else {
        double theta = radians(urg_index2deg(&urg, i));
        c = cos(theta);
        s = sin(theta);
    }
    double r = (double)data[i];
    point p = {truncatecoordinate(c * r), truncatecoordinate(s * r)};
    return p;
}

void steppoints(ppoint out)
{
    int lo = params.area_min_, hi = params.area_max_;
    const steptable *steps = stepsready();
    bool plain = steps != nullptr;
#ifdef __SSE2__
    /* The processor's truncation, where a product beyond int gives INT_MIN
     * instead of the undefined C conversion: a scan with any INT_MIN goes
     * the careful way below. */
    int n = plain ? hi - lo + 1 : 0;
    const long *r = data + lo;
    const __m128i limit = _mm_set1_epi32(INT_MIN);
    __m128i seen = _mm_setzero_si128();
    for (int k = 0; k < n; ++k) {
        __m128d p = _mm_mul_pd(_mm_loadu_pd(steps->turn[k]), _mm_set1_pd((double)r[k]));
        __m128i cut = _mm_cvttpd_epi32(p);
        seen = _mm_or_si128(seen, _mm_cmpeq_epi32(cut, limit));
        _mm_storel_epi64((__m128i *)&out[k], cut);
    }
    plain = plain && _mm_movemask_epi8(seen) == 0;
#else
    plain = false;
#endif
    if (!plain)
        for (int i = lo; i <= hi; ++i)
            out[i - lo] = steppoint(i);
}

pelement newscanrecord(void)
{
    pelement root = takerecord();
    if (!root) {
        perror("allocazione fallita!");
        return nullptr;
    }
    root->ordnum = ++numelements;
    root->firstpoint = params.area_min_;
    root->lastpoint = params.area_max_;
    root->pnextl = nullptr;
    root->pnextr = nullptr;
    return root;
}

int segmentchain(pelement *longest)
{
    if (longest)
        *longest = nullptr;
    lineslist = newscanrecord();
    if (!lineslist)
        return -1;
    pla(lineslist, SPLIT_TOLERANCE);
    lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
    int made = numelements;
    lineslist = clean_list(lineslist);
    createlinesarray(lineslist);
    pelement found = longestsegment();
    if (longest)
        *longest = found;
    return made;
}

void framebegin(framestep *f, int steps, int maxhole)
{
    f->steps = steps;
    f->maxhole = maxhole;
    f->i = -1;
    f->reported = 0;
    f->kept = nullptr;
    f->count = 0;
    f->tree = nullptr;
    f->longest = nullptr;
    f->made = 0;
    f->chained = false;
    if (steps & FRAME_FILTER)
        filterholes(maxhole, MIN_FIRST_DISTANCE);
    f->next = params.area_min_;
    f->last = params.area_max_;
    if (steps & (FRAME_ZONE | FRAME_QUIETZONE))
        scanpoints();
    else
        /* Nothing reads the previous scan's points: straight into coords. */
        steppoints(coords + f->next);
}

int framenext(framestep *f)
{
    if (f->next > f->last)
        return 0;
    int i = f->i = f->next++;
    if (f->steps & FRAME_ZONE) {
        takepoint(i);
        f->reported = zonepoint(i);
    } else if (f->steps & FRAME_QUIETZONE) {
        takepoint(i);
        f->reported = zonecheck(i);
    }
    return 1;
}

int framechain(framestep *f)
{
    if (f->steps & (FRAME_ZONE | FRAME_QUIETZONE))
        while (framenext(f))
            ;
    else
        f->next = f->last + 1;
    if (f->chained)
        releasesegments();
    f->chained = true;
    f->made = segmentchain(&f->longest);
    bool made = f->made >= 0;
    f->kept = made ? linesarray : nullptr;
    f->count = made ? numelements : 0;
    f->tree = made ? lineslist : nullptr;
    return f->made;
}

void frameend(framestep *f)
{
    if (f->chained)
        releasesegments();
    f->chained = false;
    f->kept = nullptr;
    f->count = 0;
    f->tree = nullptr;
    f->longest = nullptr;
}

void releasesegments(void)
{
    destroytree(lineslist);
    lineslist = nullptr;
    free(linesarray);
    linesarray = nullptr;
}
