/*
 * The background rule: each step's background learned, foreground points
 * grouped into objects, and each zone's state kept. A scan costs one
 * comparison per step; only the points nearer than their background are
 * converted, and placed in each zone along their ray by where its outline
 * crosses the ray, the polygon itself asked only within a few millimetres
 * of an edge.
 */
#include "zones.h"

#include "Vardello.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <new>

namespace {

/* The margin below the nearest range learning saw, in the step's own
 * standard deviations: with the nearest of many readings already some two
 * and a half below the mean, a reading of the fixed surface falls beyond it
 * about once in a million, and an object needs several at once, twice. */
const double NOISE_SIGMAS = 2.0;
/* A step with fewer readings than this shows too little of its noise: it
 * is taken to vary by the datasheet's 1 % of the range at least. */
const int FEW_READINGS = 5;
const double NOISE_FRACTION = 0.01;
/* mm: a point truncated to whole millimetres lies this near its ray at
 * most (the square root of two), with some to spare. */
const double RAY_SLACK = 2.0;

/* What learning gathers for one step (Welford's running mean and variance). */
struct steplearn {
    int readings;
    double mean, m2;
    long nearest;
};

/* A zone along one step's ray: inside nowhere but between lo and hi. Along
 * the ray, the zone's outline crosses it at crossings[first .. first +
 * count - 1] (sorted), so that a range lies inside when an odd number of
 * them lie nearer; within the doubtful spans (doubt[..], pairs of ranges),
 * where a point truncated to whole millimetres may fall on the other side
 * of an edge, the polygon itself decides. */
struct rayzone {
    int zone;
    double lo, hi;
    int first, count;
    int doubtfirst, doubtcount;
};

/* A foreground point: its step, the viewer's x and y of it, and its range. */
struct nearpoint {
    int step, x, y;
    long range;
};

struct zonerun {
    int last;           /* step of the run's last foreground point; INT_MIN: none */
    int count;          /* foreground points in the run */
    bool gapped;        /* the run holds its one lost step */
    int after;          /* points after that lost step */
    nearpoint nearall;  /* nearest of the run */
    nearpoint nearafter; /* nearest of the points after the lost step */
    int start;          /* the run's first step: names it */
};

struct zonewatch {
    zonestate state;
    int hits, misses; /* consecutive scans with an object, without one */
    zonerun run;
    bool found;       /* an object in this scan */
    int foundstart;   /* the run it was found in */
    int foundpoints;
    nearpoint foundnear;
};

} // namespace

struct zonemonitor {
    zoneset zones;
    monitorsettings settings;
    int first, last;              /* steps measured */
    long rangemin, rangemax;      /* mm: a reading outside is a lost echo */
    std::vector<double> cosine, sine;
    std::vector<int> raystart;    /* step k's zones: rays[raystart[k]] .. rays[raystart[k + 1] - 1] */
    std::vector<rayzone> rays;
    std::vector<double> crossings;           /* rays' crossings, each ray's sorted */
    std::vector<std::array<double, 2>> doubt; /* rays' doubtful spans, each ray's sorted */
    std::vector<steplearn> learn;
    std::vector<double> threshold; /* mm: foreground when nearer */
    int learned;                   /* scans learned */
    bool armed;
    std::vector<zonewatch> watch;
    std::vector<char> lost;        /* this scan's lost echoes, by step */
};

namespace {

bool measured(const zonemonitor *m, long r)
{
    return r >= m->rangemin && r <= m->rangemax;
}

/* The crossing rule of the viewer's polygon test, on the file's corners. */
bool insidezone(const zonedef &z, int px, int py)
{
    bool in = false;
    size_t n = z.corners.size();
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        double xi = z.corners[i][0], yi = z.corners[i][1];
        double xj = z.corners[j][0], yj = z.corners[j][1];
        if ((yi > py) != (yj > py)) {
            double x = (xj - xi) * ((double)py - yi) / (yj - yi) + xi;
            if (px < x)
                in = !in;
        }
    }
    return in;
}

/* The zone along the unit ray (c, s): where its outline crosses the ray's
 * line (the crossing-number rule, along the ray), and where a point within
 * RAY_SLACK of the ray may lie within RAY_SLACK of an edge. False when it
 * lies nowhere along the ray ahead. */
bool zonealongray(zonemonitor *m, int zone, double c, double s, rayzone *ray)
{
    const zonedef &z = m->zones.zones[(size_t)zone];
    size_t n = z.corners.size();
    if (n < 3)
        return false;
    std::vector<double> cross;
    std::vector<std::array<double, 2>> doubt;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        /* Along the ray and across it, to the left. */
        double xi = c * z.corners[i][0] + s * z.corners[i][1], yi = -s * z.corners[i][0] + c * z.corners[i][1];
        double xj = c * z.corners[j][0] + s * z.corners[j][1], yj = -s * z.corners[j][0] + c * z.corners[j][1];
        if ((yi > 0) != (yj > 0))
            cross.push_back(xi + (xj - xi) * (0 - yi) / (yj - yi));
        /* The part of the edge within RAY_SLACK across the ray, and its reach along it. */
        double u0 = 0, u1 = 1;
        if (yi != yj) {
            double ua = (-RAY_SLACK - yi) / (yj - yi), ub = (RAY_SLACK - yi) / (yj - yi);
            u0 = std::max(0.0, std::min(ua, ub));
            u1 = std::min(1.0, std::max(ua, ub));
        } else if (std::fabs(yi) > RAY_SLACK) {
            continue;
        }
        if (u0 > u1)
            continue;
        double xa = xi + (xj - xi) * u0, xb = xi + (xj - xi) * u1;
        doubt.push_back({{std::min(xa, xb) - RAY_SLACK, std::max(xa, xb) + RAY_SLACK}});
    }
    std::sort(cross.begin(), cross.end());
    std::sort(doubt.begin(), doubt.end());
    /* Outside before the first crossing and after the last (their count is even). */
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    if (!cross.empty()) {
        lo = cross.front();
        hi = cross.back();
    }
    for (const auto &d : doubt) {
        lo = std::min(lo, d[0]);
        hi = std::max(hi, d[1]);
    }
    if (hi < 0 || lo > hi)
        return false;
    ray->zone = zone;
    ray->lo = std::max(0.0, lo);
    ray->hi = hi;
    ray->first = (int)m->crossings.size();
    ray->count = (int)cross.size();
    ray->doubtfirst = (int)m->doubt.size();
    ray->doubtcount = (int)doubt.size();
    m->crossings.insert(m->crossings.end(), cross.begin(), cross.end());
    m->doubt.insert(m->doubt.end(), doubt.begin(), doubt.end());
    return true;
}

/* Whether the point of range r on the ray (truncated to px, py) lies in its zone. */
bool insidealong(const zonemonitor *m, const rayzone &ray, double r, int px, int py)
{
    for (int k = ray.doubtfirst; k < ray.doubtfirst + ray.doubtcount; ++k) {
        const auto &d = m->doubt[(size_t)k];
        if (d[0] > r)
            break;
        if (r <= d[1])
            return insidezone(m->zones.zones[(size_t)ray.zone], px, py);
    }
    const double *c = m->crossings.data() + ray.first;
    return (std::upper_bound(c, c + ray.count, r) - c) % 2 == 1;
}

void resetlearning(zonemonitor *m)
{
    std::fill(m->learn.begin(), m->learn.end(), steplearn{0, 0.0, 0.0, LONG_MAX});
    m->learned = 0;
    m->armed = false;
    for (zonewatch &w : m->watch) {
        w.state = ZONE_UNKNOWN;
        w.hits = w.misses = 0;
    }
}

void learnscan(zonemonitor *m, const long *ranges)
{
    for (int k = m->first; k <= m->last; ++k) {
        long r = ranges[k];
        if (!measured(m, r))
            continue;
        steplearn &l = m->learn[(size_t)(k - m->first)];
        ++l.readings;
        double delta = (double)r - l.mean;
        l.mean += delta / l.readings;
        l.m2 += delta * ((double)r - l.mean);
        l.nearest = std::min(l.nearest, r);
    }
}

/* Each step's threshold: its nearest reading, less its noise and at least
 * the tolerance. A step that learning saw only as lost echoes has no
 * surface: whatever it measures later stands before it. */
void endlearning(zonemonitor *m)
{
    for (size_t k = 0; k < m->learn.size(); ++k) {
        const steplearn &l = m->learn[k];
        if (l.readings == 0) {
            m->threshold[k] = HUGE_VAL;
            continue;
        }
        double sigma = std::sqrt(l.m2 / l.readings);
        if (l.readings < FEW_READINGS)
            sigma = std::max(sigma, NOISE_FRACTION * (double)l.nearest);
        double margin = std::max((double)m->settings.tolerance, NOISE_SIGMAS * sigma);
        m->threshold[k] = (double)l.nearest - margin;
    }
    m->armed = true;
    for (zonewatch &w : m->watch) {
        w.state = ZONE_CLEAR;
        w.hits = w.misses = 0;
    }
}

void startrun(zonerun *run, int step, const nearpoint &p)
{
    run->last = step;
    run->count = 1;
    run->gapped = false;
    run->after = 0;
    run->nearall = p;
    run->start = step;
}

/* A foreground point of zone w at step: the run it extends, or a new one;
 * a run of the zone's points makes an object. */
void takeforeground(const zonemonitor *m, zonewatch *w, int minpoints, int step, const nearpoint &p)
{
    zonerun *run = &w->run;
    if (run->last == step - 1) {
        ++run->count;
        if (p.range < run->nearall.range)
            run->nearall = p;
        if (run->gapped) {
            ++run->after;
            if (p.range < run->nearafter.range)
                run->nearafter = p;
        }
        run->last = step;
    } else if (run->last == step - 2 && m->lost[(size_t)(step - 1 - m->first)]) {
        if (!run->gapped) {
            /* The one lost step an object may hold. */
            run->gapped = true;
            ++run->count;
            if (p.range < run->nearall.range)
                run->nearall = p;
        } else {
            /* A second one: the object is what lies after the first. */
            run->count = run->after + 1;
            run->nearall = run->nearafter;
            if (p.range < run->nearall.range)
                run->nearall = p;
            run->start = step - 1 - run->after;
        }
        run->after = 1;
        run->nearafter = p;
        run->last = step;
    } else {
        startrun(run, step, p);
    }
    if (run->count < minpoints)
        return;
    /* The object nearest the scanner is the one reported. */
    if (!w->found || w->foundstart == run->start || run->nearall.range < w->foundnear.range) {
        w->found = true;
        w->foundstart = run->start;
        w->foundpoints = run->count;
        w->foundnear = run->nearall;
    }
}

void countup(int *counter)
{
    if (*counter < INT_MAX)
        ++*counter;
}

/* The scan's verdict for each zone into its state, the changes appended. */
void decide(zonemonitor *m, std::vector<zonechange> *changes)
{
    for (size_t z = 0; z < m->watch.size(); ++z) {
        zonewatch &w = m->watch[z];
        if (w.found) {
            countup(&w.hits);
            w.misses = 0;
        } else {
            countup(&w.misses);
            w.hits = 0;
        }
        zonestate next = w.state;
        /* Unknown (a scanner lost) clears only as an emptying zone would. */
        if (w.state != ZONE_OCCUPIED && w.hits >= m->settings.on)
            next = ZONE_OCCUPIED;
        else if (w.state != ZONE_CLEAR && w.misses >= m->settings.off)
            next = ZONE_CLEAR;
        if (next == w.state)
            continue;
        zonechange c = {(int)z, next, 0, 0, 0, 0, 0, w.state};
        if (next == ZONE_OCCUPIED) {
            c.points = w.foundpoints;
            c.step = w.foundnear.step;
            c.x = w.foundnear.x;
            c.y = w.foundnear.y;
            c.range = (int)w.foundnear.range;
        }
        w.state = next;
        if (changes)
            changes->push_back(c);
    }
}

void watchscan(zonemonitor *m, const long *ranges, std::vector<zonechange> *changes)
{
    for (zonewatch &w : m->watch) {
        w.run.last = INT_MIN;
        w.found = false;
    }
    for (int k = m->first; k <= m->last; ++k) {
        size_t at = (size_t)(k - m->first);
        long r = ranges[k];
        bool measure = measured(m, r);
        m->lost[at] = !measure;
        if (!measure || (double)r >= m->threshold[at])
            continue;
        int end = m->raystart[at + 1];
        bool converted = false;
        nearpoint p = {k, 0, 0, r};
        for (int j = m->raystart[at]; j < end; ++j) {
            const rayzone &ray = m->rays[(size_t)j];
            if ((double)r < ray.lo || (double)r > ray.hi)
                continue;
            if (!converted) {
                /* The viewer's point: truncated toward zero. */
                p.x = (int)(m->cosine[at] * (double)r);
                p.y = (int)(m->sine[at] * (double)r);
                converted = true;
            }
            if (insidealong(m, ray, (double)r, p.x, p.y))
                takeforeground(m, &m->watch[(size_t)ray.zone], std::max(1, m->zones.zones[(size_t)ray.zone].minpoints),
                               k, p);
        }
    }
    decide(m, changes);
}

} // namespace

zonemonitor *newmonitor(const zoneset *z, const monitorsettings *s)
{
    zonemonitor *m = new (std::nothrow) zonemonitor;
    if (!m)
        return nullptr;
    try {
        m->zones = *z;
        m->settings = *s;
        m->settings.learnscans = std::max(1, s->learnscans);
        m->settings.tolerance = std::max(0, s->tolerance);
        m->settings.on = std::max(1, s->on);
        m->settings.off = std::max(1, s->off);
        m->first = std::max(0, params.area_min_);
        m->last = std::min(params.area_max_, data_max - 1);
        if (m->last - (long)m->first >= STEP_LIMIT)
            m->last = m->first + STEP_LIMIT - 1;
        int steps = m->last >= m->first ? m->last - m->first + 1 : 0;
        m->rangemin = std::max(1L, params.distance_min_);
        m->rangemax = params.distance_max_ > 0 ? params.distance_max_ : LONG_MAX;
        m->cosine.resize((size_t)steps);
        m->sine.resize((size_t)steps);
        m->raystart.assign((size_t)steps + 1, 0);
        for (int k = 0; k < steps; ++k) {
            /* The viewer's conversion: the step's whole degree. */
            double theta = radians(urg_index2deg(&urg, m->first + k));
            m->cosine[(size_t)k] = cos(theta);
            m->sine[(size_t)k] = sin(theta);
            m->raystart[(size_t)k] = (int)m->rays.size();
            for (size_t zi = 0; zi < m->zones.zones.size(); ++zi) {
                rayzone ray;
                if (zonealongray(m, (int)zi, m->cosine[(size_t)k], m->sine[(size_t)k], &ray))
                    m->rays.push_back(ray);
            }
        }
        m->raystart[(size_t)steps] = (int)m->rays.size();
        m->learn.resize((size_t)steps);
        m->threshold.assign((size_t)steps, HUGE_VAL);
        m->lost.assign((size_t)steps, 0);
        m->watch.resize(m->zones.zones.size());
    } catch (const std::bad_alloc &) {
        delete m;
        return nullptr;
    }
    resetlearning(m);
    return m;
}

void freemonitor(zonemonitor *m)
{
    delete m;
}

int monitorscan(zonemonitor *m, const long *ranges, std::vector<zonechange> *changes)
{
    if (!m->armed) {
        learnscan(m, ranges);
        if (++m->learned < m->settings.learnscans)
            return MONITOR_LEARNING;
        endlearning(m);
        return MONITOR_LEARNED;
    }
    watchscan(m, ranges, changes);
    return MONITOR_ARMED;
}

zonestate zonestateof(const zonemonitor *m, int zone)
{
    if (zone < 0 || (size_t)zone >= m->watch.size())
        return ZONE_UNKNOWN;
    return m->watch[(size_t)zone].state;
}

void monitorlost(zonemonitor *m)
{
    for (zonewatch &w : m->watch) {
        w.state = ZONE_UNKNOWN;
        w.hits = w.misses = 0;
    }
}

void monitorrelearn(zonemonitor *m)
{
    resetlearning(m);
}
