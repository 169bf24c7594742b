/*
 * Scoring a zone rule on the scripted scenes, for the monitor's tests and the
 * benchmark of the two rules: what the scene knows of each frame (is the
 * visitor near a zone, plainly inside it), the visits that follows from it,
 * and how a rule's changes of state, or reports, stand against them.
 */
#ifndef MONITORSCORE_H
#define MONITORSCORE_H

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Vardello.h"
#include "scene.h"
#include "zones.h"

/* The zones of scene_zonesfile. */
inline zoneset scenezones(void)
{
    zoneset z;
    z.zones.push_back({"stop", {{{600, -400}}, {{1800, -400}}, {{1800, 400}}, {{600, 400}}}, 3});
    z.zones.push_back({"warn", {{{600, -900}}, {{3000, -900}}, {{3000, 900}}, {{600, 900}}}, 3});
    z.zones.push_back({"door", {{{4250, -1450}}, {{7600, -1450}}, {{7600, -450}}, {{4250, -450}}}, 3});
    return z;
}

/* What a frame holds for one zone, by the scene's own geometry. */
struct zonetruth {
    bool nearly;  /* some point of the visitor lies within NEAR_MM of the zone */
    bool clearly; /* min_points of it plainly inside, whole beams, well before the room, measured */
};

enum {
    NEAR_MM = 150,   /* the visitor's reach beyond a zone that still counts as near it */
    CLEAR_SIGMAS = 6 /* how far the visitor must stand before the room, in the room's noise */
};

namespace monitorscore {

inline bool insidezone(const zonedef &z, double px, double py)
{
    bool in = false;
    size_t n = z.corners.size();
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        double xi = z.corners[i][0], yi = z.corners[i][1], xj = z.corners[j][0], yj = z.corners[j][1];
        if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi)
            in = !in;
    }
    return in;
}

/* The viewer's point of step at range: the whole degree, truncated. */
inline void viewerpoint(int step, double range, double *x, double *y)
{
    double theta = radians(urg_index2deg(&urg, step));
    *x = (int)(cos(theta) * range);
    *y = (int)(sin(theta) * range);
}

} // namespace monitorscore

/* Frame's truth for every zone of z; ranges is the frame's scan (its lost
 * echoes are the scene's, and an object may hold one). */
inline void frametruth(const urg_parameter_t *p, int visit, const scenenoise *noise, int tolerance, int frame,
                       const long *ranges, const zoneset &z, std::vector<zonetruth> *out)
{
    using namespace monitorscore;
    out->assign(z.zones.size(), zonetruth{false, false});
    std::vector<int> run(z.zones.size(), 0), gaps(z.zones.size(), 0), after(z.zones.size(), 0);
    double drift = noise->drift;
    for (int k = p->area_min_; k <= p->area_max_; ++k) {
        scenetruth t;
        scene_scripttruth(p, visit, frame, k, &t);
        double exact = (double)(k - p->area_front_) * 360.0 / p->area_total_ * PI_APPROX / 180.0;
        for (size_t zi = 0; zi < z.zones.size(); ++zi) {
            const zonedef &zone = z.zones[zi];
            bool clear = false;
            if (t.visitor > 0) {
                double spread = 3 * scene_sigma(noise, t.visitor) + drift;
                bool near = false, all = true;
                for (double r : {t.visitor - spread, t.visitor, t.visitor + spread}) {
                    double x, y;
                    viewerpoint(k, r, &x, &y);
                    double ex = cos(exact) * r, ey = sin(exact) * r;
                    all = all && insidezone(zone, x, y) && insidezone(zone, ex, ey);
                    for (double dx : {-(double)NEAR_MM, 0.0, (double)NEAR_MM})
                        for (double dy : {-(double)NEAR_MM, 0.0, (double)NEAR_MM})
                            near = near || insidezone(zone, x + dx, y + dy) || insidezone(zone, ex + dx, ey + dy);
                }
                (*out)[zi].nearly = (*out)[zi].nearly || near;
                bool before = t.room == 0 || t.room - t.visitor >= CLEAR_SIGMAS * scene_sigma(noise, t.room) +
                                                                     4 * scene_sigma(noise, t.visitor) +
                                                                     tolerance + 2 * drift;
                clear = all && t.whole && before;
            }
            /* The rule's own grouping: one lost step inside an object. */
            if (clear && ranges[k] != 0) {
                ++run[zi];
                if (gaps[zi])
                    ++after[zi];
            } else if (clear && ranges[k] == 0 && run[zi] > 0 && !gaps[zi]) {
                gaps[zi] = 1;
                after[zi] = 0;
            } else if (clear && ranges[k] == 0 && run[zi] > 0) {
                run[zi] = after[zi];
                after[zi] = 0;
            } else {
                run[zi] = gaps[zi] = after[zi] = 0;
            }
            if (run[zi] >= std::max(1, zone.minpoints))
                (*out)[zi].clearly = true;
        }
    }
}

/* A visit to a zone: frames first..last near it (gaps shorter than the
 * rule's off merged), and the first frame of two running plainly inside. */
struct zonevisit {
    int first, last;
    int plain; /* -1: never plainly inside for two frames */
};

inline std::vector<zonevisit> zonevisits(const std::vector<zonetruth> &frames, int off)
{
    std::vector<zonevisit> visits;
    for (int f = 0; f < (int)frames.size(); ++f) {
        if (!frames[(size_t)f].nearly)
            continue;
        if (!visits.empty() && f - visits.back().last <= off)
            visits.back().last = f;
        else
            visits.push_back({f, f, -1});
        zonevisit &v = visits.back();
        if (v.plain < 0 && f > 0 && frames[(size_t)f].clearly && frames[(size_t)f - 1].clearly)
            v.plain = f - 1;
    }
    return visits;
}

/* How a rule fared on one zone. */
struct zonescore {
    int visits = 0;     /* visits plainly inside for two frames */
    int found = 0;      /* ... of them occupied (reported) during the visit */
    int late = 0;       /* ... occupied later than the second plain frame */
    int worstlatency = 0;
    long long latencysum = 0; /* scans, from the first plain frame, counting it */
    int falsealarms = 0;      /* occupied (reported) away from any visit */
    int extra = 0;            /* more than one entered, or cleared, within a visit plainly inside */
    int unheld = 0;           /* frames of two running plainly inside while not occupied */
    int lateclear = 0;        /* visits cleared later than off + 1 scans after they ended */
    long long lines = 0;      /* events (reports) written */
};

/* What a score that holds the rule's promises lacks, in words; empty when
 * it holds them all: every visit found in time and held, no false alarm, no
 * extra change, every visit cleared in time. */
inline std::string scorefaults(const zonescore &sc)
{
    std::string faults;
    auto lacks = [&](bool bad, const std::string &what) {
        if (bad)
            faults += (faults.empty() ? "" : "; ") + what;
    };
    lacks(sc.falsealarms != 0, std::to_string(sc.falsealarms) + " false alarms");
    lacks(sc.found != sc.visits, std::to_string(sc.found) + " of " + std::to_string(sc.visits) + " visits found");
    lacks(sc.late != 0, std::to_string(sc.late) + " found late (worst latency " + std::to_string(sc.worstlatency) +
                            " scans)");
    lacks(sc.extra != 0, std::to_string(sc.extra) + " extra changes");
    lacks(sc.unheld != 0, std::to_string(sc.unheld) + " frames not held");
    lacks(sc.lateclear != 0, std::to_string(sc.lateclear) + " cleared late");
    return faults;
}

/* The background rule: each frame's state of the zone, its changes to
 * occupied and to clear. */
inline zonescore scorestates(const std::vector<zonetruth> &frames, const std::vector<zonestate> &states,
                             const std::vector<int> &entered, const std::vector<int> &cleared, int off)
{
    zonescore s;
    std::vector<zonevisit> visits = zonevisits(frames, off);
    s.lines = (long long)(entered.size() + cleared.size());
    for (int f : entered) {
        bool during = false;
        for (const zonevisit &v : visits)
            during = during || (f >= v.first && f <= v.last + 1);
        s.falsealarms += !during;
    }
    for (size_t k = 0; k < visits.size(); ++k) {
        const zonevisit &v = visits[k];
        int until = k + 1 < visits.size() ? visits[k + 1].first : (int)frames.size();
        int in = 0, out = 0, firstin = -1, lastout = -1;
        for (int f : entered)
            if (f >= v.first && f < until) {
                ++in;
                firstin = firstin < 0 ? f : firstin;
            }
        for (int f : cleared)
            if (f >= v.first && f < until) {
                ++out;
                lastout = f;
            }
        if (v.plain >= 0) {
            ++s.visits;
            if (in > 0 && firstin <= v.last + 1) {
                ++s.found;
                int latency = std::max(1, firstin - v.plain + 1);
                s.latencysum += latency;
                s.worstlatency = std::max(s.worstlatency, latency);
                s.late += latency > 2;
            }
        }
        /* Only a visit plainly inside owes one of each: one that grazes
         * the zone, or is too small to show whole, may come and go. */
        if (v.plain >= 0)
            s.extra += std::max(0, in - 1) + std::max(0, out - 1);
        /* Emptied at last + 1: clear by last + 1 + off. */
        if (in > 0 && (out == 0 || lastout > v.last + 1 + off) && v.last + 1 + off < (int)frames.size())
            ++s.lateclear;
    }
    for (size_t f = 1; f < frames.size(); ++f)
        if (frames[f].clearly && frames[f - 1].clearly && states[f] != ZONE_OCCUPIED)
            ++s.unheld;
    return s;
}

/* The viewer's rule: each frame's count of reports. */
inline zonescore scorereports(const std::vector<zonetruth> &frames, const std::vector<int> &reports, int off)
{
    zonescore s;
    std::vector<zonevisit> visits = zonevisits(frames, off);
    std::vector<char> during(frames.size(), 0);
    for (const zonevisit &v : visits)
        for (int f = v.first; f <= v.last + 1 && f < (int)frames.size(); ++f)
            during[(size_t)f] = 1;
    for (size_t f = 0; f < frames.size(); ++f) {
        s.lines += reports[f];
        if (!during[f])
            s.falsealarms += reports[f];
    }
    for (const zonevisit &v : visits) {
        if (v.plain < 0)
            continue;
        ++s.visits;
        for (int f = v.first; f <= v.last + 1 && f < (int)frames.size(); ++f)
            if (reports[(size_t)f] > 0) {
                ++s.found;
                int latency = std::max(1, f - v.plain + 1);
                s.latencysum += latency;
                s.worstlatency = std::max(s.worstlatency, latency);
                s.late += latency > 2;
                break;
            }
    }
    return s;
}

#endif
