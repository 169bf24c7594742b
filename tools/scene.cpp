/*
 * The synthetic room and its scans: rays from the sensor against segments
 * and circles, then rounding, noise, range limits and lost echoes. Only
 * IEEE basic operations and sqrt are used, with a sine of our own, so that a
 * recording made here is the same byte for byte wherever it is made.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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

/* The nearest wall or post along the direction (dx, dy); 0: none. */
double castroom(double dx, double dy)
{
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
    return best;
}

double castray(const post legpair[2], double degrees)
{
    double dy, dx;
    sincosdeg(degrees, &dy, &dx);
    double best = castroom(dx, dy);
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

/* ---- What a real scanner adds, and scripted visits ---------------------- */

namespace {

/* Who stands in the room at a frame of a script: a visitor's two legs, or
 * one small object. */
struct figure {
    post parts[2];
    int count;
};

/* A visit: a walk along the corners, standing still at one of them for a
 * while, or an object left on the floor. */
struct visitway {
    const double (*corners)[2];
    int count;
    int stop;         /* the corner stood at; -1: none */
    double standing;  /* s */
    double period;    /* s from one visit of this kind to the next, alone */
};

const double walkway[][2] = {
    {7200, -950}, {4200, -950}, {1200, 0}, {1200, 1700}, {3600, 1700}, {4200, -950}, {7200, -950},
};
const double standway[][2] = {
    {7200, -950}, {4200, -950}, {1400, 100}, {4200, -950}, {7200, -950},
};
const double warnway[][2] = {
    {7200, -950}, {4200, -950}, {2400, -650}, {4200, -950}, {7200, -950},
};
const visitway visitways[] = {
    {nullptr, 0, -1, 0, 0},
    {walkway, sizeof walkway / sizeof walkway[0], -1, 0, 30},
    {standway, sizeof standway / sizeof standway[0], 2, 30, 60},
    {nullptr, 0, -1, 20, 40}, /* the object: there for its standing time */
    {warnway, sizeof warnway / sizeof warnway[0], 2, 15, 40},
};
const post smallobject = {1500, 250, 25};
/* The tour: each kind at its second of the two minutes. */
const struct {
    int visit;
    double at;
} tour[] = {
    {SCENE_VISIT_WALK, 0}, {SCENE_VISIT_STAND, 20}, {SCENE_VISIT_OBJECT, 65}, {SCENE_VISIT_WARN, 90},
};
const double TOUR_PERIOD = 120;
const char *const visitnames[] = {"none", "walk", "stand", "object", "warn", "tour"};

const char ZONES_FILE[] = "{\"zones\": [\n"
                          "  {\"name\": \"stop\", \"corners\": [[600, -400], [1800, -400], [1800, 400], [600, 400]], "
                          "\"min_points\": 3},\n"
                          "  {\"name\": \"warn\", \"corners\": [[600, -900], [3000, -900], [3000, 900], [600, 900]]},\n"
                          "  {\"name\": \"door\", \"corners\": [[4250, -1450], [7600, -1450], [7600, -450], [4250, -450]]}\n"
                          "]}\n";


double frameseconds(const urg_parameter_t *p, int frame)
{
    int rpm = p->scan_rpm_ > 0 ? p->scan_rpm_ : 600;
    return (double)frame * 60.0 / rpm;
}

/* The visitor of way at t seconds into the visit; false once gone. */
bool visitorat(const visitway *way, double t, post out[2])
{
    double length = walklength(way->corners, way->count, false);
    double toward = walklength(way->corners, way->stop >= 0 ? way->stop + 1 : 1, false);
    double walked = t * SCENE_WALK_SPEED;
    double along = walked;
    if (way->stop >= 0 && walked > toward) {
        /* Exactly where it stopped while it stands: the feet do not move. */
        double stand = way->standing * SCENE_WALK_SPEED;
        along = walked - toward <= stand ? toward : walked - stand;
        walked = along;
    }
    if (along > length || t < 0)
        return false;
    placelegs(way->corners, way->count, false, along, walked, out);
    return true;
}

/* Who is in the room at frame under visit. */
figure scriptfigure(const urg_parameter_t *p, int visit, int frame)
{
    figure f;
    f.count = 0;
    double t = frameseconds(p, frame) - SCENE_SCRIPT_START;
    if (t < 0 || visit <= SCENE_VISIT_NONE || visit > SCENE_VISIT_TOUR)
        return f;
    int kind = visit;
    double into = 0;
    if (visit == SCENE_VISIT_TOUR) {
        double phase = t - std::floor(t / TOUR_PERIOD) * TOUR_PERIOD;
        kind = SCENE_VISIT_NONE;
        for (const auto &v : tour)
            if (phase >= v.at) {
                kind = v.visit;
                into = phase - v.at;
            }
    } else {
        double period = visitways[kind].period;
        into = t - std::floor(t / period) * period;
    }
    if (kind == SCENE_VISIT_OBJECT) {
        if (into < visitways[kind].standing) {
            f.parts[0] = smallobject;
            f.count = 1;
        }
    } else if (kind != SCENE_VISIT_NONE && visitorat(&visitways[kind], into, f.parts)) {
        f.count = 2;
    }
    return f;
}

/* The room's surface along the bearing, and apart from it the figure's. */
/* The figure's nearest surface along (dx, dy), when it stands before the
 * room, whose surface is room away there; else 0. */
double castvisitor(const figure &f, double dx, double dy, double room)
{
    double near = 0;
    for (int i = 0; i < f.count; ++i) {
        double t = hitpost(&f.parts[i], dx, dy);
        if (t > 0 && (near == 0 || t < near))
            near = t;
    }
    return near > 0 && (room == 0 || near < room) ? near : 0;
}

void castscript(const figure &f, double degrees, double *room, double *visitor)
{
    double dy, dx;
    sincosdeg(degrees, &dy, &dx);
    *room = castroom(dx, dy);
    *visitor = castvisitor(f, dx, dy, *room);
}

double firstsurface(const figure &f, double degrees)
{
    double room, visitor;
    castscript(f, degrees, &room, &visitor);
    return visitor > 0 ? visitor : room;
}

/* A step's three bearings (its beam's near edge, its centre, its far edge)
 * and the room along each. The room never moves, and casting it again for
 * every step of every frame was nearly all of a scripted scan's time: the
 * rays are worked out once for a scanner, by the very calls castscript
 * makes, so that a scan is the same to the bit. One set per thread, as the
 * simulated scanner may serve from several. */
struct stepray {
    double dx, dy, room;
};
struct scannerrays {
    int total = 0, front = 0, min = 0, max = -1;
    std::vector<stepray> rays; /* 3 a step, from min */
};
thread_local scannerrays cachedrays;

/* The rays of step's side (-1, 0, 1); null where the scanner is not one a
 * set can be made for, and the caller casts as castscript does. */
const stepray *rayof(const urg_parameter_t *p, int step, int side)
{
    scannerrays &c = cachedrays;
    if (p->area_total_ <= 0 || p->area_min_ < 0 || p->area_min_ > p->area_max_ ||
        p->area_max_ - p->area_min_ > 65535)
        return nullptr;
    if (c.total != p->area_total_ || c.front != p->area_front_ || c.min != p->area_min_ || c.max != p->area_max_) {
        c.total = p->area_total_;
        c.front = p->area_front_;
        c.min = p->area_min_;
        c.max = p->area_max_;
        c.rays.clear();
        double half = SCENE_BEAM_HALF * 360.0 / p->area_total_;
        for (int k = c.min; k <= c.max; ++k) {
            double degrees = stepdegrees(p, k);
            for (double at : {degrees - half, degrees, degrees + half}) {
                stepray r;
                sincosdeg(at, &r.dy, &r.dx);
                r.room = castroom(r.dx, r.dy);
                c.rays.push_back(r);
            }
        }
    }
    if (step < c.min || step > c.max)
        return nullptr;
    return &c.rays[3 * (size_t)(step - c.min) + (size_t)(side + 1)];
}

/* castscript along a step's side. */
void caststep(const urg_parameter_t *p, const figure &f, int step, int side, double *room, double *visitor)
{
    const stepray *r = rayof(p, step, side);
    if (!r) {
        double degrees = stepdegrees(p, step), half = SCENE_BEAM_HALF * 360.0 / p->area_total_;
        castscript(f, side < 0 ? degrees - half : side > 0 ? degrees + half : degrees, room, visitor);
        return;
    }
    *room = r->room;
    *visitor = castvisitor(f, r->dx, r->dy, r->room);
}

double firststep(const urg_parameter_t *p, const figure &f, int step, int side)
{
    double room, visitor;
    caststep(p, f, step, side, &room, &visitor);
    return visitor > 0 ? visitor : room;
}

/* A uniform double in (0, 1). */
double uniform(uint64_t *state)
{
    return ((double)(nextrandom(state) >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

/* The natural logarithm of x > 0 by halving and the series of atanh:
 * the library's may differ between machines in the last bit. */
double logarithm(double x)
{
    const double LN2 = 0.69314718055994530942;
    int e = 0;
    while (x < 0.5) {
        x *= 2;
        --e;
    }
    while (x > 1) {
        x /= 2;
        ++e;
    }
    double y = (x - 1) / (x + 1), y2 = y * y, term = y, sum = y;
    for (int n = 3; n <= 41; n += 2) {
        term *= y2;
        sum += term / n;
    }
    return 2 * sum + e * LN2;
}

/* A standard normal draw (Marsaglia's polar method). */
double gaussian(uint64_t *state)
{
    for (;;) {
        double u = 2 * uniform(state) - 1, v = 2 * uniform(state) - 1;
        double s = u * u + v * v;
        if (s > 0 && s < 1)
            return u * std::sqrt(-2 * logarithm(s) / s);
    }
}

} // namespace

int scene_visitnamed(const char *name)
{
    for (int k = 0; k <= SCENE_VISIT_TOUR; ++k)
        if (!std::strcmp(name, visitnames[k]))
            return k;
    return -1;
}

const char *scene_visitname(int visit)
{
    return visit >= 0 && visit <= SCENE_VISIT_TOUR ? visitnames[visit] : "";
}

const char *scene_zonesfile(void)
{
    return ZONES_FILE;
}

double scene_roomrange(double degrees)
{
    figure nobody;
    nobody.count = 0;
    return firstsurface(nobody, degrees);
}

double scene_sigma(const scenenoise *noise, double range)
{
    return std::max(noise->sigma, noise->percent / 100.0 * range);
}

void scene_scripttruth(const urg_parameter_t *p, int visit, int frame, int step, scenetruth *t)
{
    /* Asked step by step: the frame's figure is placed once. */
    thread_local struct {
        int rpm = 0, visit = -1, frame = -1;
        figure f{};
    } last;
    if (last.rpm != p->scan_rpm_ || last.visit != visit || last.frame != frame) {
        last.f = scriptfigure(p, visit, frame);
        last.rpm = p->scan_rpm_;
        last.visit = visit;
        last.frame = frame;
    }
    const figure &f = last.f;
    caststep(p, f, step, 0, &t->room, &t->visitor);
    t->whole = 0;
    if (t->visitor == 0)
        return;
    double room, a, b;
    caststep(p, f, step, -1, &room, &a);
    caststep(p, f, step, 1, &room, &b);
    t->whole = t->visitor > 0 && a > 0 && b > 0;
}

void scene_scriptscan(const urg_parameter_t *p, int walk, int visit, const scenenoise *noise, int frame, unsigned seed,
                      long *ranges)
{
    static const scenenoise none = {0, 0, 0, 0, 0};
    if (!noise && visit == SCENE_VISIT_NONE) {
        scene_walkscan(p, walk, frame, seed, ranges);
        return;
    }
    int count = p->area_max_ + 1;
    for (int k = 0; k < count; ++k)
        ranges[k] = 0;
    if (p->area_total_ <= 0 || p->area_min_ < 0 || p->area_min_ > p->area_max_)
        return;
    if (!noise)
        noise = &none;
    figure f;
    if (visit != SCENE_VISIT_NONE) {
        f = scriptfigure(p, visit, frame);
    } else {
        legs(p, walk, frame, f.parts);
        f.count = 2;
    }
    /* A stream of its own per seed and frame, apart from scene_walkscan's. */
    uint64_t state = ((uint64_t)seed << 32) ^ (uint32_t)frame ^ 0x5DEECE66DULL;
    nextrandom(&state);
    double s, c;
    sincosdeg(frameseconds(p, frame) / SCENE_DRIFT_PERIOD * 360.0, &s, &c);
    double drift = noise->drift * s;
    for (int k = p->area_min_; k <= p->area_max_; ++k) {
        double t = firststep(p, f, k, 0);
        if (noise->mixed) {
            /* Part of the beam on either side of an edge: the echo of one
             * side, of the other, or a blend of both. */
            double a = firststep(p, f, k, -1), b = firststep(p, f, k, 1);
            if (std::fabs(a - b) > SCENE_MIXED_JUMP) {
                double u = uniform(&state);
                double nearer = a == 0 ? b : b == 0 ? a : std::min(a, b), farther = std::max(a, b);
                if (u < 0.4)
                    t = nearer;
                else if (u < 0.8)
                    t = a == 0 || b == 0 ? 0 : farther;
                else
                    t = a == 0 || b == 0 ? nearer : nearer + (farther - nearer) * uniform(&state);
            }
        }
        double g = gaussian(&state);
        bool lost = noise->lost > 0 && uniform(&state) * 100.0 < noise->lost;
        if (t <= 0 || lost)
            continue;
        long r = (long)std::floor(t + drift + scene_sigma(noise, t) * g + 0.5);
        if (r >= p->distance_min_ && r <= p->distance_max_)
            ranges[k] = r;
    }
}
