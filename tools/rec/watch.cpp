/*
 * watch: the viewer's safety zone without the window. The zone comes from a
 * file instead of presses; every scan, of a recording or live, goes through
 * the viewer's hole filter, conversion and zone steps, and every report
 * becomes one JSON line, and perhaps a command. Live, a scanner that fails
 * is connected to again, the learned background kept.
 */
#include "rec.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

/* Waits between connection attempts: doubled from the first up to the last. */
const double BACKOFF_FIRST = 0.25, BACKOFF_LAST = 4.0; /* seconds */

volatile sig_atomic_t stopasked = 0;

void onstop(int)
{
    stopasked = 1;
}

/* Now, UTC, to the microsecond. */
std::string timestamp(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    struct tm utc;
    gmtime_r(&t.tv_sec, &utc);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%06ldZ", t.tv_nsec / 1000);
    return text;
}

/* Sleeps, a little at a time, until seconds have passed or a stop is asked;
 * commands that end meanwhile are collected. */
void rest(double seconds, commandrunner *commands)
{
    for (double slept = 0; slept < seconds && !stopasked; slept += 0.05) {
        reapcommands(commands);
        usleep(50000);
    }
}

struct watchrun {
    eventsink events;
    commandrunner commands;
    long long frame = 0; /* scans read */
    long long reports = 0;
    bool failed = false;
};

/* The scan in data through the viewer's steps; each report out at once. */
void watchscan(watchrun *w, int maxhole)
{
    std::string time = timestamp();
    filterholes(maxhole, MIN_FIRST_DISTANCE);
    scanpoints();
    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        takepoint(i);
        if (!zonecheck(i))
            continue;
        watchevent ev = {w->frame, i, coords[i].x, coords[i].y, time};
        char line[160];
        snprintf(line, sizeof line, "{\"frame\":%lld,\"step\":%d,\"x\":%d,\"y\":%d,\"time\":\"%s\"}\n", ev.frame,
                 ev.step, ev.x, ev.y, ev.time.c_str());
        ++w->reports;
        if (!writeevent(&w->events, line))
            w->failed = true;
        if (!w->commands.words.empty())
            runcommand(&w->commands, ev, line);
    }
    ++w->frame;
    if (!flushevents(&w->events))
        w->failed = true;
    reapcommands(&w->commands);
}

int watchfile(watchrun *w, const char *name, int maxhole)
{
    recording r;
    if (openrecording(&r, name, false))
        return 1;
    int result;
    while (!stopasked && !w->failed && (result = nextframe(&r)) == FRAME_READ)
        watchscan(w, maxhole);
    int status = stopasked || w->failed ? 0 : endofreading(&r, result, nullptr);
    closerecording(&r);
    return status;
}

/* Connects, again and again with a growing wait, until it works or a stop is
 * asked. The first connection sets the scanner; a later one must be the
 * same scanner, since the learned background is its own. */
int connectlive(watchrun *w, const scannerline *line, bool first, const urg_parameter_t *before, int datamax)
{
    double wait = BACKOFF_FIRST;
    while (!stopasked) {
        if (connectline(line)) {
            if (first)
                return 0;
            if (data_max == datamax && std::memcmp(&params, before, sizeof params) == 0) {
                complain("connected to the scanner on %s again; the learned background is kept", line->name.c_str());
                return 0;
            }
            complain("the scanner on %s now has other parameters; its learned background would not fit",
                     line->name.c_str());
            urg_laserOff(&urg);
            urg_disconnect(&urg);
            return 1;
        }
        complain("cannot connect to the scanner on %s: %s; trying again in %.2g s", line->name.c_str(), linereason(),
                 wait);
        rest(wait, &w->commands);
        wait = wait * 2 < BACKOFF_LAST ? wait * 2 : BACKOFF_LAST;
    }
    return -1;
}

int watchlive(watchrun *w, const scannerline *line, int maxhole)
{
    int rc = connectlive(w, line, true, nullptr, 0);
    if (rc != 0)
        return rc < 0 ? 0 : 1;
    if (!allocatescan()) {
        complain("no memory for scans of %d ranges", data_max);
        urg_laserOff(&urg);
        urg_disconnect(&urg);
        return 1;
    }
    urg_parameter_t scanner = params;
    int datamax = data_max;
    int status = 0;
    while (!stopasked && !w->failed) {
        if (getscan(nullptr) == SCAN_READY) {
            watchscan(w, maxhole);
            continue;
        }
        complain("the scanner on %s failed after %lld scans: %s; connecting again", line->name.c_str(), w->frame,
                 linereason());
        urg_disconnect(&urg);
        rc = connectlive(w, line, false, &scanner, datamax);
        if (rc != 0) {
            status = rc < 0 ? 0 : 1;
            break;
        }
    }
    urg_laserOff(&urg);
    urg_disconnect(&urg);
    releasescan();
    return status;
}

} // namespace

int recwatch(int argc, char **argv)
{
    /* --live is the one option without a value. */
    bool live = false;
    std::vector<char *> args;
    bool positionalonly = false;
    for (int k = 0; k < argc; ++k) {
        positionalonly = positionalonly || !strcmp(argv[k], "--");
        if (!positionalonly && !strcmp(argv[k], "--live"))
            live = true;
        else
            args.push_back(argv[k]);
    }
    const char *hole = nullptr, *eventsname = nullptr, *exec = nullptr, *execshell = nullptr, *port = nullptr,
               *tcp = nullptr;
    const optiondef defs[] = {{nullptr, 'p', &hole},      {"events", 0, &eventsname}, {"exec", 0, &exec},
                              {"exec-shell", 0, &execshell}, {"port", 0, &port},        {"tcp", 0, &tcp}};
    const char *usageline = "watch ZONE (FILE | --live) [-p N] [--events FILE] [--exec CMD | --exec-shell CMD] "
                            "[--port DEV | --tcp HOST[:PORT]]";
    char *positional[2];
    int parsed = parseargs((int)args.size(), args.data(), defs, 6, positional, live ? 1 : 2, usageline);
    if (parsed != ARGS_RUN)
        return parsed == ARGS_HELP ? 0 : 1;
    long long maxhole = DEFAULT_MAXHOLE;
    if (hole && !parseint("-p", hole, INT_MIN, INT_MAX, &maxhole))
        return 1;
    if (exec && execshell) {
        complain("--exec and --exec-shell: give one");
        return 1;
    }
    scannerline line;
    if (!parseline(port, tcp, &line))
        return 1;
    if (!live && (port || tcp)) {
        complain("--port and --tcp are for --live");
        return 1;
    }
    watchrun w;
    if (exec && !splitwords(exec, &w.commands.words)) {
        complain("--exec '%s': no command, or a quote left open", exec);
        return 1;
    }
    if (execshell)
        w.commands.words = {"/bin/sh", "-c", execshell, "vardello-watch"};

    zonefile zone;
    if (!readzone(positional[0], &zone))
        return 1;
    if (!openevents(&w.events, eventsname))
        return 1;
    usezone(&zone);

    catchstops(onstop);

    int status = live ? watchlive(&w, &line, (int)maxhole) : watchfile(&w, positional[1], (int)maxhole);
    awaitcommands(&w.commands, 5);
    closeevents(&w.events);
    if (status != 0 || w.failed)
        return 1;
    return w.reports > 0 ? 3 : 0;
}
