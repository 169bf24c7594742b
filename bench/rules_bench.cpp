/*
 * The two zone rules side by side: an hour of the scripted tour (walking
 * through, standing, a small object, standing beside the table) at two noise
 * levels, played through the background rule (the monitor, all zones at
 * once) and the viewer's rule (the core's zone steps as watch --rule viewer
 * runs them: the hole filter, the conversion, zonecheck per point; one zone
 * per run, as the viewer holds one). Per rule: visits, visits found, latency
 * in scans, false alarms per hour and lines written; and the background
 * rule's cost per scan, here and at its worst (16 zones of 64 corners with
 * every step before its background in all of them).
 *
 *   rules_bench [--minutes N] [--width 240|270] [--noise MM,PERCENT]
 *
 * --noise plays that one level (with the high level's drift, lost echoes and
 * mixed edges) instead of the two, to see how far beyond them the rule holds.
 *
 * Each noise level and each viewer's zone runs in a process of its own.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../tests/monitorscore.h"
#include "Vardello.h"
#include "scene.h"
#include "zones.h"

namespace {

struct level {
    const char *name, *text;
    scenenoise noise;
};
std::vector<level> levels = {
    {"low", "sigma max(3 mm, 0.3 %), drift 2 mm, 0.5 % lost, mixed edges", {3, 0.3, 2, 0.5, 1}},
    {"high", "sigma max(10 mm, 1 %), drift 5 mm, 1 % lost, mixed edges", {10, 1, 5, 1, 1}},
};
const unsigned SEED = 11;

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/* What one run sends back: a score per zone, and the cost of the rule. */
struct result {
    zonescore zones[8];
    double seconds = 0, worst = 0; /* of the rule's scan calls */
    long long scans = 0;
};

/* The viewer's slots for zone: its corners, then the first again, the press
 * that closes it. */
void viewerzone(const zonedef &zone)
{
    std::memset(mouse_x, 0, sizeof mouse_x);
    std::memset(mouse_y, 0, sizeof mouse_y);
    size_t n = zone.corners.size();
    for (size_t k = 0; k < n && k + 1 < ZONE_SLOTS; ++k) {
        mouse_x[k] = (float)zone.corners[k][0];
        mouse_y[k] = (float)zone.corners[k][1];
    }
    mouse_x[n] = mouse_x[0];
    mouse_y[n] = mouse_y[0];
    q = (int)n + 1;
    a = b = nVert = 0;
}

/* One run: the background rule over every zone (viewer < 0), or the
 * viewer's rule over zone viewer. */
result play(const urg_parameter_t &p, const scenenoise &noise, int frames, int viewer)
{
    result out = {};
    zoneset z = scenezones();
    int rate = p.scan_rpm_ / 60;
    monitorsettings s = {5 * rate, MONITOR_TOLERANCE, MONITOR_ON, MONITOR_OFF};
    zonemonitor *m = viewer < 0 ? newmonitor(&z, &s) : nullptr;
    std::vector<long> ranges((size_t)data_max), filtered((size_t)data_max);
    std::vector<point> points((size_t)data_max, point{0, 0});
    if (viewer >= 0) {
        viewerzone(z.zones[(size_t)viewer]);
        data = filtered.data();
        coords = points.data();
        coordsfilled = 0;
    }
    size_t zones = z.zones.size();
    std::vector<std::vector<zonetruth>> truth(zones);
    std::vector<std::vector<zonestate>> states(zones);
    std::vector<std::vector<int>> entered(zones), cleared(zones);
    std::vector<int> reports;
    std::vector<zonetruth> frame;
    std::vector<zonechange> changes;
    for (int f = 0; f < frames; ++f) {
        scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_TOUR, &noise, f, SEED, ranges.data());
        double t0 = now();
        if (m) {
            changes.clear();
            monitorscan(m, ranges.data(), &changes);
        } else {
            filtered = ranges;
            data = filtered.data();
            /* The viewer's rule, as watch runs it: a count of the scan's reports. */
            int n = 0;
            framestep fs;
            framebegin(&fs, FRAME_FILTER | FRAME_QUIETZONE, DEFAULT_MAXHOLE);
            while (framenext(&fs))
                n += fs.reported;
            frameend(&fs);
            reports.push_back(n);
        }
        double spent = now() - t0;
        out.seconds += spent;
        out.worst = std::max(out.worst, spent);
        frametruth(&p, SCENE_VISIT_TOUR, &noise, s.tolerance, f, ranges.data(), z, &frame);
        for (size_t zi = 0; zi < zones; ++zi)
            truth[zi].push_back(frame[zi]);
        if (m) {
            for (const zonechange &c : changes)
                (c.state == ZONE_OCCUPIED ? entered : cleared)[(size_t)c.zone].push_back(f);
            for (size_t zi = 0; zi < zones; ++zi)
                states[zi].push_back(zonestateof(m, (int)zi));
        }
    }
    out.scans = frames;
    if (m) {
        for (size_t zi = 0; zi < zones; ++zi)
            out.zones[zi] = scorestates(truth[zi], states[zi], entered[zi], cleared[zi], s.off);
        freemonitor(m);
    } else {
        out.zones[viewer] = scorereports(truth[(size_t)viewer], reports, s.off);
    }
    return out;
}

/* The background rule at its worst: 16 zones of 64 corners over the whole
 * field, a wall learned at 20 m, then every step at 2 m. Seconds per scan. */
double worstcase(void)
{
    zoneset z;
    for (int k = 0; k < 16; ++k) {
        zonedef zone;
        zone.name = "z" + std::to_string(k);
        zone.minpoints = 3;
        for (int c = 0; c < 64; ++c) {
            double t = 2 * PI_APPROX * c / 64, r = 5000 + 100 * k + (c % 2 ? 300 : 0);
            zone.corners.push_back({{r * std::cos(t), r * std::sin(t)}});
        }
        z.zones.push_back(zone);
    }
    monitorsettings s = {10, MONITOR_TOLERANCE, MONITOR_ON, MONITOR_OFF};
    zonemonitor *m = newmonitor(&z, &s);
    std::vector<long> far((size_t)data_max, 20000), near((size_t)data_max, 2000);
    std::vector<zonechange> changes;
    for (int k = 0; k < 10; ++k)
        monitorscan(m, far.data(), &changes);
    const int rounds = 400;
    double t0 = now();
    for (int k = 0; k < rounds; ++k)
        monitorscan(m, near.data(), &changes);
    double spent = (now() - t0) / rounds;
    int occupied = 0;
    for (int k = 0; k < 16; ++k)
        occupied += zonestateof(m, k) == ZONE_OCCUPIED;
    freemonitor(m);
    if (occupied != 16)
        fprintf(stderr, "rules_bench: the worst case occupied %d zones of 16\n", occupied);
    return spent;
}

/* Runs play in a child process; its result read back through a pipe. */
pid_t spawnplay(const urg_parameter_t &p, const scenenoise &noise, int frames, int viewer, int *fd)
{
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        result r = play(p, noise, frames, viewer);
        ssize_t n = write(fds[1], &r, sizeof r);
        _exit(n == (ssize_t)sizeof r ? 0 : 1);
    }
    close(fds[1]);
    *fd = fds[0];
    return pid;
}

bool collect(pid_t pid, int fd, result *r)
{
    size_t got = 0;
    while (got < sizeof *r) {
        ssize_t n = read(fd, (char *)r + got, sizeof *r - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    int status;
    waitpid(pid, &status, 0);
    return got == sizeof *r && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void printrule(const char *rule, const zonescore *zones, size_t count, double hours)
{
    zonescore all;
    for (size_t k = 0; k < count; ++k) {
        const zonescore &s = zones[k];
        all.visits += s.visits;
        all.found += s.found;
        all.late += s.late;
        all.latencysum += s.latencysum;
        all.worstlatency = std::max(all.worstlatency, s.worstlatency);
        all.falsealarms += s.falsealarms;
        all.extra += s.extra;
        all.unheld += s.unheld;
        all.lateclear += s.lateclear;
        all.lines += s.lines;
    }
    printf("  %-10s %6d %6d %8.2f %6d %12.1f %10lld %6d %7d %7d\n", rule, all.visits, all.found,
           all.found ? (double)all.latencysum / all.found : 0.0, all.worstlatency, all.falsealarms / hours, all.lines,
           all.extra, all.unheld, all.lateclear);
}

} // namespace

int main(int argc, char **argv)
{
    double minutes = 60;
    int width = 270;
    static char text[80];
    const char *usage = "Usage: rules_bench [--minutes N] [--width 240|270] [--noise MM,PERCENT]\n";
    for (int k = 1; k < argc; ++k) {
        double mm, percent;
        if (!strcmp(argv[k], "--minutes") && k + 1 < argc) {
            minutes = atof(argv[++k]);
        } else if (!strcmp(argv[k], "--width") && k + 1 < argc) {
            width = atoi(argv[++k]);
        } else if (!strcmp(argv[k], "--noise") && k + 1 < argc && sscanf(argv[++k], "%lf,%lf", &mm, &percent) == 2) {
            snprintf(text, sizeof text, "sigma max(%g mm, %g %%), drift 5 mm, 1 %% lost, mixed edges", mm, percent);
            levels = {{"asked", text, {mm, percent, 5, 1, 1}}};
        } else {
            fputs(usage, stderr);
            return 1;
        }
    }
    urg_parameter_t p;
    if (scene_preset(width, &p) != 0 || !(minutes > 0)) {
        fputs(usage, stderr);
        return 1;
    }
    usescanner(&p, p.area_max_ + 1);
    int rate = p.scan_rpm_ / 60;
    int frames = (int)(minutes * 60 * rate);
    zoneset z = scenezones();
    size_t zones = z.zones.size();
    double hours = frames / (3600.0 * rate);

    printf("%.0f minutes of the scripted tour, %d-degree scanner at %d scans/s (%d scans), zones", minutes, width, rate,
           frames);
    for (const zonedef &d : z.zones)
        printf(" %s", d.name.c_str());
    printf("\nbackground rule: learning 5 s, tolerance %d mm, on %d, off %d; viewer's rule: -p %d, one zone a run\n",
           MONITOR_TOLERANCE, MONITOR_ON, MONITOR_OFF, DEFAULT_MAXHOLE);
    double start = now();
    struct job {
        pid_t pid;
        int fd;
    };
    std::vector<job> jobs;
    for (const level &l : levels)
        for (int v = -1; v < (int)zones; ++v) {
            job j;
            j.pid = spawnplay(p, l.noise, frames, v, &j.fd);
            if (j.pid < 0)
                return 1;
            jobs.push_back(j);
        }
    std::vector<result> results(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k)
        if (!collect(jobs[k].pid, jobs[k].fd, &results[k])) {
            fprintf(stderr, "rules_bench: a run failed\n");
            return 1;
        }
    size_t at = 0;
    for (const level &l : levels) {
        printf("\nnoise %s: %s\n", l.name, l.text);
        printf("  %-10s %6s %6s %8s %6s %12s %10s %6s %7s %7s\n", "rule", "visits", "found", "latency", "worst",
               "false/hour", "lines", "extra", "unheld", "late clear");
        const result &bg = results[at++];
        printrule("background", bg.zones, zones, hours);
        zonescore viewer[8];
        double vseconds = 0;
        for (size_t zi = 0; zi < zones; ++zi) {
            viewer[zi] = results[at].zones[zi];
            vseconds += results[at++].seconds;
        }
        printrule("viewer", viewer, zones, hours);
        for (size_t zi = 0; zi < zones; ++zi)
            printf("    %-6s background: %d of %d found, %d false, %lld lines; viewer: %d of %d found, %d false lines, "
                   "%lld lines\n",
                   z.zones[zi].name.c_str(), bg.zones[zi].found, bg.zones[zi].visits, bg.zones[zi].falsealarms,
                   bg.zones[zi].lines, viewer[zi].found, viewer[zi].visits, viewer[zi].falsealarms, viewer[zi].lines);
        printf("  cost per scan: background %.1f us (all zones, worst %.1f us); viewer %.1f us (one zone, its hole "
               "filter and conversion included)\n",
               1e6 * bg.seconds / bg.scans, 1e6 * bg.worst, 1e6 * vseconds / (double)(zones * bg.scans));
    }
    printf("\nbackground rule at its worst (16 zones of 64 corners, every step before its background in each): "
           "%.1f us per scan\n",
           1e6 * worstcase());
    printf("(%.0f s)\n", now() - start);
    return 0;
}
