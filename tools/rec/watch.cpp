/*
 * watch: zones watched without the window, in a recording or live. Under
 * the background rule (the default) the room behind each zone is learned,
 * each zone is clear, occupied or unknown, and what changes is an event;
 * under the viewer's rule every scan goes through the viewer's hole filter,
 * conversion and zone steps and each report is a line, as the viewer
 * reports. Live, a scanner that fails is connected to again, what was
 * learned kept, and its loss and return are events under either rule.
 */
#include "mqtt.h"
#include "rec.h"
#include "zones.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopasked = 0, relearnasked = 0;

void onstop(int)
{
    stopasked = 1;
}

void onhangup(int)
{
    relearnasked = 1;
}

const char *statename(zonestate s)
{
    return s == ZONE_CLEAR ? "clear" : s == ZONE_OCCUPIED ? "occupied" : "unknown";
}

struct watchrun {
    eventsink events;
    commandrunner commands;
    zonerule rule = RULE_BACKGROUND;
    zoneset zones;
    std::vector<std::string> names;
    monitorsettings settings = {0, MONITOR_TOLERANCE, MONITOR_ON, MONITOR_OFF};
    double learnseconds = 5;
    zonemonitor *monitor = nullptr;
    std::vector<zonevisit> visits;
    std::vector<zonechange> changes;
    int maxhole = DEFAULT_MAXHOLE;
    bool live = false;
    double period = 0.1;   /* s between two scans */
    double heartbeat = 0;  /* s between state lines; 0: none */
    double lastbeat = 0;   /* monotonic */
    bool armednoted = true;
    bool lost = false;
    bool viewerhit = false; /* the viewer's rule: the last scan reported */
    long long frame = 0;    /* scans read */
    long long reports = 0;  /* the viewer's rule */
    long long entered = 0;  /* the background rule */
    bool failed = false;
    bool mqtt = false;      /* the states and events go to a broker too */
};

/* One event out, and the command for it when it is one that runs one. An
 * event of a scan goes out with the scan's others at its end; any other at once. */
void emit(watchrun *w, const zoneevent &e, bool ofscan)
{
    std::string line = eventjson(e);
    if (!writeevent(&w->events, line + "\n") || (!ofscan && !flushevents(&w->events)))
        w->failed = true;
    if (w->mqtt && e.kind != EVENT_STATE)
        mqttevent(line);
    if (w->commands.words.empty() || e.kind == EVENT_LEARNING || e.kind == EVENT_LEARNED || e.kind == EVENT_STATE)
        return;
    bool framed = e.kind == EVENT_ENTERED || e.kind == EVENT_CLEARED;
    std::string what = eventkindname(e.kind);
    if (framed)
        what += " " + e.zone + ", frame " + std::to_string(e.frame);
    runcommand(&w->commands,
               {"VARDELLO_EVENT=" + line, std::string("VARDELLO_KIND=") + eventkindname(e.kind),
                "VARDELLO_ZONE=" + e.zone, "VARDELLO_FRAME=" + (framed ? std::to_string(e.frame) : std::string()),
                "VARDELLO_TIME=" + e.time},
               what);
}

void writestate(watchrun *w, bool ofscan)
{
    zoneevent e;
    e.kind = EVENT_STATE;
    e.time = utcnow();
    e.names = w->names;
    for (size_t k = 0; k < w->names.size(); ++k) {
        zonestate s = ZONE_UNKNOWN;
        if (!w->lost && w->rule == RULE_VIEWER)
            s = w->viewerhit ? ZONE_OCCUPIED : ZONE_CLEAR;
        else if (!w->lost && w->monitor)
            s = zonestateof(w->monitor, (int)k);
        e.states.push_back(statename(s));
    }
    emit(w, e, ofscan);
    w->lastbeat = monotonicnow();
}

void beatifdue(watchrun *w, bool ofscan)
{
    if (w->heartbeat > 0 && monotonicnow() - w->lastbeat >= w->heartbeat)
        writestate(w, ofscan);
}

/* The scan in data through the viewer's steps, without its segments; each
 * report out at once. */
void viewerscan(watchrun *w)
{
    std::string time = utcnow();
    framestep f;
    framebegin(&f, FRAME_FILTER | FRAME_QUIETZONE, w->maxhole);
    w->viewerhit = false;
    while (framenext(&f)) {
        if (!f.reported)
            continue;
        watchevent ev = {w->frame, f.i, coords[f.i].x, coords[f.i].y, time, false};
        std::string line = reportjson(ev);
        ++w->reports;
        w->viewerhit = true;
        if (!writeevent(&w->events, line + "\n"))
            w->failed = true;
        if (w->mqtt)
            mqttevent(line);
        if (!w->commands.words.empty())
            runcommand(&w->commands,
                       {"VARDELLO_FRAME=" + std::to_string(ev.frame), "VARDELLO_STEP=" + std::to_string(ev.step),
                        "VARDELLO_X=" + std::to_string(ev.x), "VARDELLO_Y=" + std::to_string(ev.y),
                        "VARDELLO_TIME=" + ev.time, "VARDELLO_EVENT=" + line},
                       "frame " + std::to_string(ev.frame) + ", step " + std::to_string(ev.step));
    }
    frameend(&f);
}

void startlearning(watchrun *w, bool ofscan)
{
    zoneevent e;
    e.kind = EVENT_LEARNING;
    e.time = utcnow();
    emit(w, e, ofscan);
    complain("learning the background from %d scans (%.3g s)", w->settings.learnscans,
             w->settings.learnscans * w->period);
}

/* The scan in data through the monitor; each change of a zone an event. */
void backgroundscan(watchrun *w)
{
    if (relearnasked) {
        relearnasked = 0;
        monitorrelearn(w->monitor);
        complain("learning again, as a hang-up signal asks");
        startlearning(w, true);
    }
    std::string time = utcnow();
    double now = monotonicnow();
    w->changes.clear();
    int phase = monitorscan(w->monitor, data, &w->changes);
    if (phase == MONITOR_LEARNED) {
        zoneevent e;
        e.kind = EVENT_LEARNED;
        e.time = time;
        e.frame = w->frame + 1; /* the first scan watched */
        e.names = w->names;
        emit(w, e, true);
        complain("learned the background from %d scans", w->settings.learnscans);
        /* Learned anew, every zone is clear: a visit still open ends here. */
        for (size_t z = 0; z < w->visits.size(); ++z)
            if (w->visits[z].open && zonestateof(w->monitor, (int)z) == ZONE_CLEAR)
                w->changes.push_back({(int)z, ZONE_CLEAR, 0, 0, 0, 0, 0, ZONE_UNKNOWN});
        w->armednoted = false;
    } else if (phase == MONITOR_ARMED && !w->armednoted) {
        std::string list;
        for (const std::string &n : w->names)
            list += (list.empty() ? "" : ", ") + n;
        complain("armed: watching %s from frame %lld", list.c_str(), w->frame);
        w->armednoted = true;
    }
    bool known = false;
    for (const zonechange &c : w->changes) {
        zonevisit &v = w->visits[(size_t)c.zone];
        known = known || c.from == ZONE_UNKNOWN;
        zoneevent e;
        e.time = time;
        e.frame = w->frame;
        e.zone = w->names[(size_t)c.zone];
        if (!visitevent(&v, c, w->frame, now, w->live, w->period, &e))
            continue;
        if (e.kind == EVENT_ENTERED)
            ++w->entered;
        emit(w, e, true);
    }
    if (w->heartbeat > 0 && (phase == MONITOR_LEARNED || known))
        writestate(w, true);
}

/* The background rule's states, for the broker's retained topics (it sends
 * only what changed); the viewer's rule has no state but while the scanner
 * is away. */
void brokerstates(watchrun *w)
{
    if (!w->mqtt)
        return;
    for (size_t k = 0; k < w->names.size(); ++k) {
        zonestate s = w->lost || !w->monitor ? ZONE_UNKNOWN : zonestateof(w->monitor, (int)k);
        if (w->rule == RULE_BACKGROUND || w->lost)
            mqttstate(w->names[k], statename(s));
    }
}

void watchscan(watchrun *w)
{
    if (w->rule == RULE_VIEWER)
        viewerscan(w);
    else
        backgroundscan(w);
    ++w->frame;
    brokerstates(w);
    beatifdue(w, true);
    if (!flushevents(&w->events))
        w->failed = true;
    reapcommands(&w->commands);
}

/* What the scanner in use sets: the scan rate, and the monitor for it. */
bool startwatching(watchrun *w)
{
    warnunreachable(&w->zones);
    if (w->mqtt)
        mqttinfo(mqttdescribe(&w->zones, w->rule, true));
    w->period = params.scan_rpm_ > 0 ? 60.0 / params.scan_rpm_ : 0.1;
    if (w->rule == RULE_VIEWER)
        return true;
    w->settings.learnscans = std::max(1, (int)std::lround(w->learnseconds / w->period));
    w->monitor = newmonitor(&w->zones, &w->settings);
    if (!w->monitor) {
        complain("no memory for the zone monitor");
        return false;
    }
    startlearning(w, false);
    return true;
}

int watchfile(watchrun *w, const char *name)
{
    recording r;
    if (openrecording(&r, name, false))
        return 1;
    int result = FRAME_END;
    if (!startwatching(w))
        w->failed = true;
    while (!stopasked && !w->failed && (result = nextframe(&r)) == FRAME_READ)
        watchscan(w);
    int status = stopasked || w->failed ? 0 : endofreading(&r, result, nullptr);
    closerecording(&r);
    return status;
}

/* ---- live: what the loop calls, under its lock ---------------------------- */

bool liveconnected(void *ctx)
{
    return startwatching((watchrun *)ctx);
}

bool livescan(void *ctx, long long frame)
{
    watchrun *w = (watchrun *)ctx;
    w->frame = frame;
    watchscan(w);
    return !w->failed;
}

void livelost(void *ctx, const char *reason)
{
    watchrun *w = (watchrun *)ctx;
    w->lost = true;
    if (w->monitor)
        monitorlost(w->monitor);
    zoneevent e;
    e.kind = EVENT_LOST;
    e.time = utcnow();
    e.reason = reason;
    emit(w, e, false);
    brokerstates(w);
}

void liveback(void *ctx)
{
    watchrun *w = (watchrun *)ctx;
    w->lost = false;
    zoneevent e;
    e.kind = EVENT_BACK;
    e.time = utcnow();
    emit(w, e, false);
}

void livetick(void *ctx)
{
    watchrun *w = (watchrun *)ctx;
    reapcommands(&w->commands);
    /* While scans come, each one's end is when held events go out. */
    if (w->lost && !flushevents(&w->events))
        w->failed = true;
    beatifdue(w, false);
}

int watchlive(watchrun *w, const scannerline *line)
{
    livecalls calls = {};
    calls.ctx = w;
    calls.connected = liveconnected;
    calls.scan = livescan;
    calls.lost = livelost;
    calls.back = liveback;
    calls.tick = livetick;
    return runlive(line, &calls, &stopasked);
}

const char *const USAGE =
    "  --rule RULE           background (the default): each zone clear, occupied or unknown, its changes\n"
    "                        events; viewer: a line for each point the viewer would report\n"
    "  --learn SECONDS       learn the room for this long from the start, counted in scans (default 5)\n"
    "  --tolerance MM        a point stands at least this far before its background (default 50)\n"
    "  --on N                scans in a row with an object that make a zone occupied (default 2)\n"
    "  --off N               scans in a row without one that make it clear again (default 5)\n"
    "  --heartbeat SECONDS   write the zones' states this often (default never)\n"
    "  --events FILE         write the events to FILE instead of standard output\n"
    "  --exec CMD            run CMD on each event, split into words as a shell would, without a shell\n"
    "  --exec-shell CMD      run CMD with /bin/sh -c on each event\n"
    "  -p N                  the viewer's rule: fill runs of missing readings up to N - 1 wide (default 5)\n"
    "  --live                watch the scanner instead of a recording\n"
    "  --port DEV            the scanner's serial port (default " SENSOR_PORT ")\n"
    "  --tcp HOST[:PORT]     the scanner on Ethernet (PORT default 10940)\n"
    "  --mqtt URL            also publish the states and events on an MQTT broker:\n"
    "                        mqtt://HOST[:PORT][/PREFIX] or mqtts://... (default: $VARDELLO_MQTT)\n"
    "  --mqtt-ca FILE        the broker's certificate authority (default: the system's)\n"
    "  --mqtt-credentials FILE  the broker's user and password, a line each (default:\n"
    "                        $VARDELLO_MQTT_USER and $VARDELLO_MQTT_PASSWORD)\n"
    "  -h, --help            this text";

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
               *tcp = nullptr, *rule = nullptr, *learn = nullptr, *tolerance = nullptr, *on = nullptr, *off = nullptr,
               *heartbeat = nullptr, *mqtturl = getenv("VARDELLO_MQTT"), *mqttca = nullptr, *mqttcredentials = nullptr;
    const optiondef defs[] = {{nullptr, 'p', &hole},         {"events", 0, &eventsname}, {"exec", 0, &exec},
                              {"exec-shell", 0, &execshell}, {"port", 0, &port},         {"tcp", 0, &tcp},
                              {"rule", 0, &rule},            {"learn", 0, &learn},       {"tolerance", 0, &tolerance},
                              {"on", 0, &on},                {"off", 0, &off},           {"heartbeat", 0, &heartbeat},
                              {"mqtt", 0, &mqtturl},         {"mqtt-ca", 0, &mqttca},
                              {"mqtt-credentials", 0, &mqttcredentials}};
    char *positional[2];
    int parsed = parseargs((int)args.size(), args.data(), defs, (int)(sizeof defs / sizeof defs[0]), positional,
                           live ? 1 : 2, USAGE);
    if (parsed != ARGS_RUN)
        return parsed == ARGS_HELP ? 0 : EXIT_REFUSED;

    watchrun w;
    w.live = live;
    if (rule && !strcmp(rule, "viewer")) {
        w.rule = RULE_VIEWER;
    } else if (rule && strcmp(rule, "background") != 0) {
        complain("--rule '%s': background or viewer", rule);
        return EXIT_REFUSED;
    }
    const char *backgroundonly = learn ? "--learn" : tolerance ? "--tolerance" : on ? "--on" : off ? "--off" : nullptr;
    if (w.rule == RULE_VIEWER && backgroundonly) {
        complain("%s is for the background rule; the viewer's rule learns as the viewer does", backgroundonly);
        return EXIT_REFUSED;
    }
    if (w.rule == RULE_BACKGROUND && hole) {
        complain("-p is for --rule viewer; the background rule takes the scans as measured");
        return EXIT_REFUSED;
    }
    long long value;
    if (hole) {
        if (!parseint("-p", hole, INT_MIN, INT_MAX, &value))
            return EXIT_REFUSED;
        w.maxhole = (int)value;
    }
    if (learn && !parsedouble("--learn", learn, 0.001, 86400, &w.learnseconds))
        return EXIT_REFUSED;
    if (tolerance) {
        if (!parseint("--tolerance", tolerance, 0, 100000, &value))
            return EXIT_REFUSED;
        w.settings.tolerance = (int)value;
    }
    if (on) {
        if (!parseint("--on", on, 1, 100000, &value))
            return EXIT_REFUSED;
        w.settings.on = (int)value;
    }
    if (off) {
        if (!parseint("--off", off, 1, 100000, &value))
            return EXIT_REFUSED;
        w.settings.off = (int)value;
    }
    if (heartbeat && !parsedouble("--heartbeat", heartbeat, 0.01, 86400, &w.heartbeat))
        return EXIT_REFUSED;
    if (exec && execshell) {
        complain("--exec and --exec-shell: give one");
        return EXIT_REFUSED;
    }
    scannerline line;
    if (!parseline(port, tcp, &line))
        return EXIT_REFUSED;
    if (!live && (port || tcp)) {
        complain("--port and --tcp are for --live");
        return EXIT_REFUSED;
    }
    if (exec && !splitwords(exec, &w.commands.words)) {
        complain("--exec '%s': no command, or a quote left open", exec);
        return EXIT_REFUSED;
    }
    if (execshell)
        w.commands.words = {"/bin/sh", "-c", execshell, "vardello-watch"};

    if (!readzones(positional[0], w.rule, &w.zones))
        return EXIT_REFUSED;
    for (const zonedef &z : w.zones.zones)
        w.names.push_back(z.name);
    w.visits.resize(w.names.size());
    if (!openevents(&w.events, eventsname))
        return EXIT_REFUSED;
    if (w.rule == RULE_VIEWER)
        useviewerzone(&w.zones);
    if (!mqttoptions(mqtturl, mqttca, mqttcredentials, positional[0], &w.zones, w.rule, &w.mqtt))
        return EXIT_REFUSED;

    catchstops(onstop);
    if (w.rule == RULE_BACKGROUND) {
        /* A hang-up learns the room again (a service's reload). */
        struct sigaction sa = {};
        sa.sa_handler = onhangup;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGHUP, &sa, nullptr);
    }
    if (w.heartbeat > 0)
        writestate(&w, false);

    int status = live ? watchlive(&w, &line) : watchfile(&w, positional[1]);
    endcommands(&w.commands);
    if (w.mqtt)
        mqttstop();
    long long undelivered = closeevents(&w.events, &stopasked);
    if (w.monitor)
        freemonitor(w.monitor);
    if (status != 0 || w.failed || undelivered > 0)
        return 1;
    return (w.rule == RULE_VIEWER ? w.reports : w.entered) > 0 ? 3 : 0;
}
