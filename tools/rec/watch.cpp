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

volatile sig_atomic_t stopasked = 0;

void onstop(int)
{
    stopasked = 1;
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
    std::string time = utcnow();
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
            runcommand(&w->commands,
                       {"VARDELLO_FRAME=" + std::to_string(ev.frame), "VARDELLO_STEP=" + std::to_string(ev.step),
                        "VARDELLO_X=" + std::to_string(ev.x), "VARDELLO_Y=" + std::to_string(ev.y),
                        "VARDELLO_TIME=" + ev.time, "VARDELLO_EVENT=" + std::string(line, strlen(line) - 1)},
                       "frame " + std::to_string(ev.frame) + ", step " + std::to_string(ev.step));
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

struct liverun {
    watchrun *w;
    int maxhole;
};

bool livescan(void *ctx, long long frame)
{
    liverun *l = (liverun *)ctx;
    l->w->frame = frame;
    watchscan(l->w, l->maxhole);
    return !l->w->failed;
}

void livetick(void *ctx)
{
    liverun *l = (liverun *)ctx;
    reapcommands(&l->w->commands);
    if (!flushevents(&l->w->events))
        l->w->failed = true;
}

int watchlive(watchrun *w, const scannerline *line, int maxhole)
{
    liverun l = {w, maxhole};
    livecalls calls = {};
    calls.ctx = &l;
    calls.scan = livescan;
    calls.tick = livetick;
    return runlive(line, &calls, &stopasked);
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
    endcommands(&w.commands);
    long long undelivered = closeevents(&w.events, &stopasked);
    if (status != 0 || w.failed || undelivered > 0)
        return 1;
    return w.reports > 0 ? 3 : 0;
}
