/*
 * The synthetic room and its scans: rays from the sensor against segments
 * and circles, then rounding, noise, range limits and lost echoes. Only
 * IEEE basic operations and sqrt are used, with a sine of our own, so that a
 * recording made here is the same byte for byte wherever it is made.
 */
#include "scene.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

struct wall {
    double ax, ay, bx, by; /* mm, sensor frame */
};

struct post {
    double x, y, r; /* mm */
};

/* Walls, and the sides of the boxes, as segments. The front wall has a
 * doorway onto a corridor whose far end lies beyond the short scanner's reach. */
const wall walls[] = {
    {SCENE_FRONT_WALL, SCENE_RIGHT_WALL, SCENE_FRONT_WALL, -1400},
    {SCENE_FRONT_WALL, -500, SCENE_FRONT_WALL, SCENE_LEFT_WALL},
    {SCENE_FRONT_WALL, -1400, 7500, -1400}, /* corridor */
    {SCENE_FRONT_WALL, -500, 7500, -500},
    {7500, -1400, 7500, -500},
    {SCENE_BACK_WALL, SCENE_LEFT_WALL, SCENE_FRONT_WALL, SCENE_LEFT_WALL},
    {SCENE_BACK_WALL, SCENE_RIGHT_WALL, SCENE_FRONT_WALL, SCENE_RIGHT_WALL},
    {SCENE_BACK_WALL, SCENE_RIGHT_WALL, SCENE_BACK_WALL, SCENE_LEFT_WALL},
    /* cabinet against the left wall */
    {500, 2150, 1700, 2150},
    {500, 2150, 500, SCENE_LEFT_WALL},
    {1700, 2150, 1700, SCENE_LEFT_WALL},
    /* desk standing askew on the right */
    {2300, -2500, 3250, -2150},
    {3250, -2150, 3500, -2850},
    {3500, -2850, 2550, -3200},
    {2550, -3200, 2300, -2500},
    /* crate behind the sensor, on its right */
    {-1300, -1900, -700, -1900},
    {-700, -1900, -700, -1300},
    {-700, -1300, -1300, -1300},
    {-1300, -1300, -1300, -1900},
};

/* A round column, and the four legs of a small table. */
const post posts[] = {
    {2800, 1300, 200},
    {1000, -1200, 25},
    {1600, -1200, 25},
    {1000, -600, 25},
    {1600, -600, 25},
};

/* The loop the person walks, corner by corner, mm. */
const double path[][2] = {
    {3600, -1800}, {2100, 0}, {1400, 1600}, {3500, 1750}, {3700, 400},
};
const int pathcorners = sizeof path / sizeof path[0];

/* The visitor's way in: from the corridor, out of the short scanner's reach,
 * through the doorway to the free floor ahead of the sensor, where the
 * visitor then paces a narrow loop, nearly along the line of sight. */
const double entry[][2] = {
    {7200, -950}, {4200, -950}, {3400, -100},
};
const double pacing[][2] = {
    {3400, -100}, {2200, -100}, {2200, -400}, {3400, -400},
};
const int entrycorners = sizeof entry / sizeof entry[0];
const int pacingcorners = sizeof pacing / sizeof pacing[0];

enum {
    LEG_SPREAD = 110, /* mm, each leg from the walking line */
    LEG_SWING = 200,  /* mm, each foot ahead of or behind the body at most */
    STRIDE = 1300,    /* mm walked over one whole gait cycle */
    GAPS_MIN = 3,     /* runs of lost echoes per scan */
    GAPS_MORE = 4     /* ... plus up to this many less one */
};

const double PI = 3.14159265358979323846;

/* sin and cos of deg, by octant reduction and Taylor series: the library's
 * may differ in the last bit between machines, and that bit can move a
 * rounded range by a millimetre. */
void sincosdeg(double deg, double *s, double *c)
{
    double k = std::floor(deg / 90.0 + 0.5);
    double x = (deg - 90.0 * k) * (PI / 180.0); /* |x| <= pi/4 */
    double x2 = x * x;
    /* Enough terms for |x| <= pi/4 to reach the last bit of a double. */
    double sn = 1.0, cs = 1.0;
    for (int n = 18; n >= 2; n -= 2) {
        sn = 1.0 - sn * x2 / ((n + 1) * n);
        cs = 1.0 - cs * x2 / (n * (n - 1));
    }
    sn *= x;
    long q = (long)k % 4;
    if (q < 0)
        q += 4;
    switch (q) {
    case 0: *s = sn; *c = cs; break;
    case 1: *s = cs; *c = -sn; break;
    case 2: *s = -sn; *c = -cs; break;
    default: *s = -cs; *c = sn; break;
    }
}

/* Distance along (dx, dy) to the segment, or a negative value on a miss. */
double hitwall(const wall *w, double dx, double dy)
{
    double ex = w->bx - w->ax, ey = w->by - w->ay;
    double denom = dx * ey - dy * ex;
    if (denom == 0.0)
        return -1.0; /* parallel: seen edge-on, the wall has no width */
    double t = (w->ax * ey - w->ay * ex) / denom;
    double u = (w->ax * dy - w->ay * dx) / denom;
    return u >= 0.0 && u <= 1.0 ? t : -1.0;
}

/* Distance along the unit vector (dx, dy) to the circle's near side. */
double hitpost(const post *c, double dx, double dy)
{
    double along = c->x * dx + c->y * dy;
    double across2 = (c->x * c->x + c->y * c->y) - along * along;
    double d = c->r * c->r - across2;
    if (d < 0.0)
        return -1.0;
    return along - std::sqrt(d);
}

double walklength(const double (*corners)[2], int count, bool loop)
{
    double length = 0;
    for (int i = 0; i + (loop ? 0 : 1) < count; ++i) {
        const double *a = corners[i], *b = corners[(i + 1) % count];
        length += std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]));
    }
    return length;
}

/* The two legs of someone along the corners (back to the first when loop),
 * at distance along from the first corner, in the gait of walked mm. */
void placelegs(const double (*corners)[2], int count, bool loop, double along, double walked, post out[2])
{
    int pieces = loop ? count : count - 1;
    for (int i = 0; i < pieces; ++i) {
        const double *a = corners[i], *b = corners[(i + 1) % count];
        double ex = b[0] - a[0], ey = b[1] - a[1];
        double piece = std::sqrt(ex * ex + ey * ey);
        if (along > piece && i + 1 < pieces) {
            along -= piece;
            continue;
        }
        double ux = ex / piece, uy = ey / piece;
        double bx = a[0] + ux * along, by = a[1] + uy * along;
        double s, c;
        sincosdeg(walked / STRIDE * 360.0, &s, &c);
        double swing = LEG_SWING * s;
        out[0] = {bx - uy * LEG_SPREAD + ux * swing, by + ux * LEG_SPREAD + uy * swing, SCENE_LEG_RADIUS};
        out[1] = {bx + uy * LEG_SPREAD - ux * swing, by - ux * LEG_SPREAD - uy * swing, SCENE_LEG_RADIUS};
        return;
    }
}

/* Where the two legs stand at frame. */
void legs(const urg_parameter_t *p, int walk, int frame, post out[2])
{
    /* One scan per turn of the head: the walk keeps real time whatever the rate. */
    int rpm = p->scan_rpm_ > 0 ? p->scan_rpm_ : 600;
    if (walk == SCENE_LOOP) {
        double length = walklength(path, pathcorners, true);
        double walked = (double)frame * SCENE_WALK_SPEED * 60.0 / rpm;
        double along = walked - std::floor(walked / length) * length;
        placelegs(path, pathcorners, true, along, walked, out);
        return;
    }
    /* Until the visitor sets off, both feet stand still at the first corner. */
    double walked = frame > walk ? (double)(frame - walk) * SCENE_WALK_SPEED * 60.0 / rpm : 0.0;
    double way = walklength(entry, entrycorners, false);
    if (walked <= way) {
        placelegs(entry, entrycorners, false, walked, walked, out);
        return;
    }
    double length = walklength(pacing, pacingcorners, true);
    double along = walked - way;
    placelegs(pacing, pacingcorners, true, along - std::floor(along / length) * length, walked, out);
}

double castray(const post legpair[2], double degrees)
{
    double dy, dx;
    sincosdeg(degrees, &dy, &dx);
    double best = 0;
    for (const wall &w : walls) {
        double t = hitwall(&w, dx, dy);
        if (t > 0 && (best == 0 || t < best))
            best = t;
    }
    for (const post &c : posts) {
        double t = hitpost(&c, dx, dy);
        if (t > 0 && (best == 0 || t < best))
            best = t;
    }
    for (int i = 0; i < 2; ++i) {
        double t = hitpost(&legpair[i], dx, dy);
        if (t > 0 && (best == 0 || t < best))
            best = t;
    }
    return best;
}

/* splitmix64: small, fast, and defined by integer arithmetic alone. */
uint64_t nextrandom(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/* A uniform integer in 0..n-1; the bias of the modulo is far below notice. */
long below(uint64_t *state, long n)
{
    return (long)(nextrandom(state) % (uint64_t)n);
}

double stepdegrees(const urg_parameter_t *p, int step)
{
    /* Exact, not rounded to whole degrees as the display does. */
    return (double)(step - p->area_front_) * 360.0 / p->area_total_;
}

} // namespace

int scene_preset(int degrees, urg_parameter_t *p)
{
    std::memset(p, 0, sizeof *p);
    if (degrees == 240) {
        std::strcpy(p->sensor_type, "SIMULATED-240");
        p->distance_min_ = 20;
        p->distance_max_ = 5600;
        p->area_total_ = 1024;
        p->area_min_ = 44;
        p->area_max_ = 725;
        p->area_front_ = 384;
        p->scan_rpm_ = 600;
        return 0;
    }
    if (degrees == 270) {
        std::strcpy(p->sensor_type, "SIMULATED-270");
        p->distance_min_ = 20;
        p->distance_max_ = 30000;
        p->area_total_ = 1440;
        p->area_min_ = 0;
        p->area_max_ = 1080;
        p->area_front_ = 540;
        p->scan_rpm_ = 2400;
        return 0;
    }
    return -1;
}

double scene_range(const urg_parameter_t *p, int frame, double degrees)
{
    return scene_walkrange(p, SCENE_LOOP, frame, degrees);
}

void scene_scan(const urg_parameter_t *p, int frame, unsigned seed, long *ranges)
{
    scene_walkscan(p, SCENE_LOOP, frame, seed, ranges);
}

double scene_walkrange(const urg_parameter_t *p, int walk, int frame, double degrees)
{
    post legpair[2];
    legs(p, walk, frame, legpair);
    return castray(legpair, degrees);
}

void scene_legs(const urg_parameter_t *p, int walk, int frame, double x[2], double y[2])
{
    post legpair[2];
    legs(p, walk, frame, legpair);
    for (int k = 0; k < 2; ++k) {
        x[k] = legpair[k].x;
        y[k] = legpair[k].y;
    }
}

void scene_walkscan(const urg_parameter_t *p, int walk, int frame, unsigned seed, long *ranges)
{
    int count = p->area_max_ + 1;
    for (int k = 0; k < count; ++k)
        ranges[k] = 0;
    if (p->area_total_ <= 0 || p->area_min_ < 0 || p->area_min_ > p->area_max_)
        return;

    /* One stream per seed and frame, so that any frame comes out alone. */
    uint64_t state = ((uint64_t)seed << 32) ^ (uint32_t)frame;
    nextrandom(&state);
    post legpair[2];
    legs(p, walk, frame, legpair);

    for (int k = p->area_min_; k <= p->area_max_; ++k) {
        double t = castray(legpair, stepdegrees(p, k));
        /* Three small uniform draws add up to a bell of +-SCENE_NOISE_MAX. */
        long noise = below(&state, 5) + below(&state, 5) + below(&state, 5) - 6;
        if (t <= 0)
            continue;
        long r = (long)std::floor(t + 0.5) + noise;
        if (r >= p->distance_min_ && r <= p->distance_max_)
            ranges[k] = r;
    }

    /* Lost echoes: each run in its own slice of the steps, never touching the
     * next, so that every run keeps its own width. */
    int steps = p->area_max_ - p->area_min_ + 1;
    int gaps = GAPS_MIN + (int)below(&state, GAPS_MORE);
    int slice = steps / gaps;
    if (slice < SCENE_GAP_MAX + 1)
        return;
    for (int g = 0; g < gaps; ++g) {
        int width = SCENE_GAP_MIN + (int)below(&state, SCENE_GAP_MAX - SCENE_GAP_MIN + 1);
        int start = p->area_min_ + g * slice + (int)below(&state, slice - width);
        for (int k = start; k < start + width; ++k)
            ranges[k] = 0;
    }
}
