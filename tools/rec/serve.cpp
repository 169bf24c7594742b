/*
 * serve: the scans of a recording or of the live scanner, their kept
 * segments and the zones' states and events, published as they are read to
 * Foxglove and to a browser page on the same port. The frame loop is the
 * viewer's (hole filter, points, segment chain) without a window, with the
 * zone monitor beside it, or the viewer's own zone step under its rule; live
 * it runs on the loop watch runs on; the network lives in the foxglove files
 * and never holds the loop up.
 */
#include "foxglove.h"
#include "mqtt.h"
#include "rec.h"
#include "zones.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;
/* The events keep their keys in the order written. */
using ojson = nlohmann::ordered_json;

/* The page, embedded at build time (servepage.html). */
extern const char servepage[];
extern const size_t servepagesize;

namespace {

#define SERVE_USAGE                                                                                              \
    "  --live                the scanner itself, connected to again whenever it fails\n"                           \
    "  --port DEV            the scanner's serial port (default " SENSOR_PORT ")\n"                                \
    "  --tcp HOST[:PORT]     the scanner on Ethernet (port 10940 unless given)\n"                                 \
    "  --listen ADDR:PORT    where the page and Foxglove connect (default " DEFAULT_LISTEN ")\n"                   \
    "  --zone ZONES          watch the zones of this zones file: /zone, /zone/state, /zone/events\n"               \
    "  --rule RULE           background (default): each zone clear or occupied; viewer: every new point\n"         \
    "  --learn SECONDS       learn the room behind the zones for this long from the start (default 5)\n"           \
    "  --tolerance MM        the least a point must stand before its background (default " TOLERANCE_TEXT ")\n" \
    "  --on N                scans with an object before a zone is occupied (default 2)\n"                         \
    "  --off N               scans without one before it is clear again (default 5)\n"                             \
    "  --heartbeat SECONDS   publish the zones' state this often too\n"                                            \
    "  --mqtt URL            the zones' states and events on an MQTT broker too: mqtt://HOST[:PORT][/PREFIX]\n"   \
    "                        or mqtts://... (default: $VARDELLO_MQTT)\n"                                          \
    "  --mqtt-ca FILE        the broker's certificate authority (default: the system's)\n"                       \
    "  --mqtt-credentials FILE  the broker's user and password, a line each (default:\n"                        \
    "                        $VARDELLO_MQTT_USER and $VARDELLO_MQTT_PASSWORD)\n"                                 \
    "  --rate X              play a recording X times its own pace (default 1)\n"                                 \
    "  --loop                play a recording over and over, its frames counted from 0 each time\n"               \
    "  --wait                start playing once a client subscribes to every channel\n"                           \
    "  --clients N           at most N clients at once (default 8)\n"                                             \
    "  -p N                  fill runs of missing readings up to N - 1 wide (default 5)"
#define DEFAULT_LISTEN "127.0.0.1:8765"
#define FRAME_ID "laser"
/* MONITOR_TOLERANCE, for the help text. */
#define TOLERANCE_TEXT "50"
static_assert(MONITOR_TOLERANCE == 50, "the help text's default tolerance");
enum {
    MAX_CLIENTS = 1000,
    /* A recording that gives no rate plays at 10 scans a second. */
    FALLBACK_RPM = 600
};

volatile sig_atomic_t stopping;
std::atomic<bool> hangup;

void onsignal(int)
{
    stopping = 1;
}

/* Sleeps until the monotonic time due, in short pieces so that a signal ends
 * the wait soon. */
void sleepuntil(double due)
{
    for (;;) {
        double now = monotonicnow();
        if (now >= due || stopping)
            return;
        double piece = due - now < 0.1 ? due - now : 0.1; /* s */
        timespec t = {0, (long)(piece * 1e9)};
        nanosleep(&t, nullptr);
    }
}

json stampof(uint64_t stamp)
{
    return json{{"sec", stamp / 1000000000u}, {"nsec", stamp % 1000000000u}};
}

/* The scanner in use, for the page: its steps and its range. */
void describescanner(void)
{
    const urg_parameter_t &p = urg.parameters_;
    foxmetadata("area_min", std::to_string(params.area_min_));
    foxmetadata("area_max", std::to_string(params.area_max_));
    foxmetadata("area_front", std::to_string(p.area_front_));
    foxmetadata("area_total", std::to_string(p.area_total_));
    foxmetadata("distance_max", std::to_string(params.distance_max_));
}

/* ---- what goes out ------------------------------------------------------ */

struct served {
    int scan, segments, zone, state, events;
    bool haszone;
    zonerule rule;
    int maxhole;
    long long frames;  /* frames published */
    long long reports; /* the viewer's rule: points reported; the background rule: entries */
    zoneset zones;
    /* The background rule: the monitor, once the scanner is known; what
     * each zone was last said to be, and the stamp it was entered at. */
    zonemonitor *monitor;
    monitorsettings monitoring;
    double learnseconds;
    std::vector<zonestate> shown;
    std::vector<zonevisit> visits;
    bool armednoted;
    bool live;
    double period; /* seconds between the scanner's scans */
    double heartbeat; /* seconds; 0: none */
    double stateat; /* monotonic, when the state last went out; 0: never */
    bool mqtt;        /* the states and events go to a broker too */
};

/* The LaserScan schema Foxglove draws in its 3-D panel, as JSON Schema. */
const char *const laserscanschema = R"schema({"title":"foxglove.LaserScan","type":"object","properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer"},"nsec":{"type":"integer"}}},
"frame_id":{"type":"string"},
"pose":{"type":"object","properties":{
 "position":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"z":{"type":"number"}}},
 "orientation":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"z":{"type":"number"},"w":{"type":"number"}}}}},
"start_angle":{"type":"number"},"end_angle":{"type":"number"},
"ranges":{"type":"array","items":{"type":"number"}},
"intensities":{"type":"array","items":{"type":"number"}}}})schema";

const char *const segmentsschema = R"schema({"title":"vardello.Segments","description":"The segments the viewer keeps in one frame, in its order; millimetres in the scanner's frame (x ahead, y to the left)","type":"object","properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer"},"nsec":{"type":"integer"}}},
"frame":{"type":"integer"},
"segments":{"type":"array","items":{"type":"object","properties":{
 "first_step":{"type":"integer"},"last_step":{"type":"integer"},
 "first":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}}},
 "last":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}}},
 "length":{"type":"number"},"longest":{"type":"boolean"}}}}}})schema";

const char *const zoneschema = R"schema({"title":"vardello.Zone","description":"The watched zones' corners, millimetres in the scanner's frame (x ahead, y to the left); corners is the first zone's","type":"object","properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer"},"nsec":{"type":"integer"}}},
"corners":{"type":"array","items":{"type":"array","items":{"type":"number"}}},
"zones":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},"corners":{"type":"array","items":{"type":"array","items":{"type":"number"}}}}}}}})schema";

const char *const stateschema = R"schema({"title":"vardello.ZoneState","description":"Each zone's state: clear, occupied, or unknown (learning, or the scanner lost: treat it as occupied)","type":"object","properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer"},"nsec":{"type":"integer"}}},
"zones":{"type":"object","additionalProperties":{"type":"string","enum":["clear","occupied","unknown"]}}}})schema";

const char *const eventschema = R"schema({"title":"vardello.WatchEvent","description":"One event of the zones: learning, learned, entered, cleared, scanner_lost or scanner_back, as watch writes it; time UTC","type":"object","properties":{
"event":{"type":"string"},"zone":{"type":"string"},"frame":{"type":"integer"},"time":{"type":"string"},
"points":{"type":"integer"},"seconds":{"type":"number"},"reason":{"type":"string"},
"nearest":{"type":"object","properties":{"step":{"type":"integer"},"x":{"type":"integer"},"y":{"type":"integer"},"range":{"type":"integer"}}},
"zones":{}}})schema";

const char *const viewereventschema = R"schema({"title":"vardello.ZoneEvent","description":"A new obstacle in the zone: the frame, the scan step and the point in millimetres, scanner frame; time in seconds since the epoch","type":"object","properties":{
"frame":{"type":"integer"},"step":{"type":"integer"},"x":{"type":"integer"},"y":{"type":"integer"},"time":{"type":"number"}}})schema";

/* A range in metres as JSON: the millimetres' own digits around a decimal
 * point, which a reader parses to the same double as mm / 1000. */
char *metres(char *out, long mm)
{
    if (mm < 0) {
        *out++ = '-';
        mm = -mm;
    }
    out = std::to_chars(out, out + 24, mm / 1000).ptr;
    long rest = mm % 1000;
    if (rest != 0) {
        *out++ = '.';
        for (long unit = 100; rest != 0; unit /= 10) {
            *out++ = (char)('0' + rest / unit);
            rest %= unit;
        }
    }
    return out;
}

/* The scan in data, as recorded, before the hole filter touches it. The
 * ranges are most of the message and most of its cost as JSON values, so
 * they are written as text into the place the rest of the message leaves
 * for them. */
std::string scanmessage(uint64_t stamp)
{
    const urg_parameter_t &p = urg.parameters_;
    double perstep = p.area_total_ > 0 ? 2 * M_PI / p.area_total_ : 0;
    json m = {{"timestamp", stampof(stamp)},
              {"frame_id", FRAME_ID},
              {"pose", {{"position", {{"x", 0}, {"y", 0}, {"z", 0}}}, {"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}},
              {"start_angle", (params.area_min_ - p.area_front_) * perstep},
              {"end_angle", (params.area_max_ - p.area_front_) * perstep},
              {"ranges", nullptr},
              {"intensities", json::array()}};
    std::string text = m.dump();
    static const char hole[] = "\"ranges\":null";
    size_t at = text.find(hole);
    std::string ranges = "\"ranges\":[";
    ranges.reserve(ranges.size() + 8 * (size_t)(params.area_max_ - params.area_min_ + 1));
    char number[32];
    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        if (i > params.area_min_)
            ranges += ',';
        ranges.append(number, (size_t)(metres(number, data[i]) - number));
    }
    ranges += ']';
    return text.replace(at, sizeof hole - 1, ranges);
}

/* ---- the zones' events -------------------------------------------------- */

const char *statename(zonestate state)
{
    return state == ZONE_CLEAR ? "clear" : state == ZONE_OCCUPIED ? "occupied" : "unknown";
}

/* The event as watch writes it, stamped with its scan. */
void publishevent(served *s, uint64_t stamp, zoneevent e)
{
    e.time = isotime(stamp);
    std::string line = eventjson(e);
    if (s->mqtt)
        mqttevent(line);
    foxpublish(s->events, stamp, std::move(line));
}

/* Each zone's state, on the latched channel: a client that comes late is
 * sent the last one at once. */
void publishstate(served *s, uint64_t stamp)
{
    ojson zones = ojson::object();
    for (size_t k = 0; k < s->zones.zones.size(); ++k) {
        zones[s->zones.zones[k].name] = statename(s->shown[k]);
        if (s->mqtt)
            mqttstate(s->zones.zones[k].name, statename(s->shown[k]));
    }
    ojson m = {{"timestamp", {{"sec", stamp / 1000000000u}, {"nsec", stamp % 1000000000u}}}, {"zones", zones}};
    foxpublish(s->state, stamp, m.dump());
    s->stateat = monotonicnow();
}

/* The state again when the heartbeat is due, so that a consumer can tell
 * a quiet zone from a server gone. */
void heartbeat(served *s)
{
    if (s->monitor && s->heartbeat > 0 && monotonicnow() - s->stateat >= s->heartbeat)
        publishstate(s, wallnanoseconds());
}

/* Every zone unknown, and said so at once (from the start, learning, or
 * the scanner lost) unless it has just been said. */
void allunknown(served *s, uint64_t stamp)
{
    bool same = s->stateat != 0;
    for (zonestate &z : s->shown) {
        same = same && z == ZONE_UNKNOWN;
        z = ZONE_UNKNOWN;
    }
    if (!same)
        publishstate(s, stamp);
}

void learning(served *s, uint64_t stamp)
{
    zoneevent e;
    e.kind = EVENT_LEARNING;
    publishevent(s, stamp, e);
    complain("learning the background from %d scans (%.3g s)", s->monitoring.learnscans,
             s->monitoring.learnscans * s->period);
    allunknown(s, stamp);
}

/* The background rule's monitor for the scanner now in use, learning from
 * its next scan; false after a message when memory fails. */
bool startmonitor(served *s, uint64_t stamp)
{
    s->period = params.scan_rpm_ > 0 ? 60.0 / params.scan_rpm_ : 60.0 / FALLBACK_RPM;
    /* Counted in scans, so that a recording learns as the live scanner does. */
    s->monitoring.learnscans = std::max(1, (int)std::lround(s->learnseconds / s->period));
    s->monitor = newmonitor(&s->zones, &s->monitoring);
    if (!s->monitor) {
        complain("no memory for the zone monitor");
        return false;
    }
    /* A hang-up before there was anything learned asks for nothing more. */
    hangup = false;
    learning(s, stamp);
    return true;
}

/* The scan in data, as measured, through the background rule: an event for
 * the end of learning and, as watch has them, for each visit's start and
 * end: an entry while a visit is open (after a lost scanner) starts none. */
void monitorframe(served *s, long long frame, uint64_t stamp)
{
    if (hangup.exchange(false)) {
        monitorrelearn(s->monitor);
        complain("learning again, as a hang-up signal asks");
        learning(s, stamp);
    }
    std::vector<zonechange> changes;
    int phase = monitorscan(s->monitor, data, &changes);
    if (phase == MONITOR_LEARNED) {
        zoneevent e;
        e.kind = EVENT_LEARNED;
        e.frame = frame + 1; /* the first scan watched */
        for (const zonedef &z : s->zones.zones)
            e.names.push_back(z.name);
        publishevent(s, stamp, e);
        complain("learned the background from %d scans", s->monitoring.learnscans);
        /* Learned anew, every zone is clear: a visit still open ends here. */
        for (size_t k = 0; k < s->shown.size(); ++k) {
            s->shown[k] = ZONE_CLEAR;
            if (s->visits[k].open)
                changes.push_back({(int)k, ZONE_CLEAR, 0, 0, 0, 0, 0, ZONE_UNKNOWN});
        }
        s->armednoted = false;
    } else if (phase == MONITOR_ARMED && !s->armednoted) {
        std::string list;
        for (const zonedef &z : s->zones.zones)
            list += (list.empty() ? "" : ", ") + z.name;
        complain("armed: watching %s from frame %lld", list.c_str(), frame);
        s->armednoted = true;
    }
    for (const zonechange &c : changes) {
        size_t k = (size_t)c.zone;
        s->shown[k] = c.state;
        zonevisit &v = s->visits[k];
        zoneevent e;
        e.zone = s->zones.zones[k].name;
        e.frame = frame;
        if (!visitevent(&v, c, s->frames, (double)stamp / 1e9, s->live, s->period, &e))
            continue;
        if (e.kind == EVENT_ENTERED)
            ++s->reports;
        publishevent(s, stamp, e);
    }
    if (!changes.empty() || phase == MONITOR_LEARNED)
        publishstate(s, stamp);
    else
        heartbeat(s);
}

/* The viewer's frame without the drawing: the hole filter, each point with
 * its zone work (as the renderer runs them), then the segment chain. Under
 * the viewer's rule every report becomes an event; under the background
 * rule the monitor sees the scan as measured, before the hole filter. False
 * when the chain could not have its records. */
bool runframe(served *s, long long frame, uint64_t stamp)
{
    foxpublish(s->scan, stamp, scanmessage(stamp));
    if (s->haszone && s->rule == RULE_BACKGROUND)
        monitorframe(s, frame, stamp);
    bool viewer = s->haszone && s->rule == RULE_VIEWER;
    framestep f;
    framebegin(&f, FRAME_FILTER | (viewer ? FRAME_QUIETZONE : 0), s->maxhole);
    std::vector<std::string> events;
    if (viewer) {
        std::string time = json((double)stamp / 1e9).dump();
        while (framenext(&f))
            if (f.reported)
                events.push_back(reportjson({frame, f.i, coords[f.i].x, coords[f.i].y, time, true}));
    }
    if (framechain(&f) < 0) {
        frameend(&f);
        return false;
    }
    json list = json::array();
    for (int k = 0; f.kept && k < f.count; ++k) {
        pelement e = f.kept[k];
        point first = coords[e->firstpoint], last = coords[e->lastpoint];
        list.push_back(json{{"first_step", e->firstpoint},
                            {"last_step", e->lastpoint},
                            {"first", {{"x", first.x}, {"y", first.y}}},
                            {"last", {{"x", last.x}, {"y", last.y}}},
                            {"length", (double)e->length},
                            {"longest", e == f.longest}});
    }
    frameend(&f);
    json segs = {{"timestamp", stampof(stamp)}, {"frame", frame}, {"segments", std::move(list)}};
    foxpublish(s->segments, stamp, segs.dump());
    for (std::string &line : events) {
        if (s->mqtt)
            mqttevent(line);
        foxpublish(s->events, stamp, std::move(line));
    }
    s->reports += (long long)events.size();
    ++s->frames;
    return true;
}

/* ---- the zones' outline ------------------------------------------------- */

/* A corner's number as written: whole millimetres stay whole. */
json millimetres(double v)
{
    if (v == std::trunc(v) && std::fabs(v) < 1e15)
        return (long long)v;
    return v;
}

void publishzone(const served *s)
{
    json zones = json::array();
    for (const zonedef &z : s->zones.zones) {
        json list = json::array();
        for (const auto &c : z.corners)
            list.push_back({millimetres(c[0]), millimetres(c[1])});
        zones.push_back(json{{"name", z.name}, {"corners", list}});
    }
    uint64_t now = wallnanoseconds();
    ojson m = {{"timestamp", {{"sec", now / 1000000000u}, {"nsec", now % 1000000000u}}},
               {"corners", zones[0]["corners"]},
               {"zones", zones}};
    foxpublish(s->zone, now, m.dump());
}

/* ---- the options -------------------------------------------------------- */

struct settings {
    const char *file = nullptr;
    bool live = false, loop = false, wait = false;
    scannerline line; /* the scanner of --live: --port or --tcp */
    std::string address; /* where to listen: DEFAULT_LISTEN, or --listen */
    int listenport = 0;
    const char *zone = nullptr;
    zonerule rule = RULE_BACKGROUND;
    double learn = 5, heartbeat = 0; /* seconds */
    monitorsettings monitoring = {0, MONITOR_TOLERANCE, MONITOR_ON, MONITOR_OFF};
    double rate = 1;
    int clients = FOX_DEFAULT_CLIENTS;
    int maxhole = DEFAULT_MAXHOLE;
    const char *mqtt = getenv("VARDELLO_MQTT"), *mqttca = nullptr, *mqttcredentials = nullptr;
};

/* "ADDR:PORT", "[ADDR]:PORT" for IPv6, or ":PORT" for the default address;
 * ADDR may be a host name, resolved when the server starts. */
bool parselisten(const char *text, settings *s)
{
    const char *colon = strrchr(text, ':');
    if (!colon) {
        complain("--listen: '%s' is not ADDR:PORT", text);
        return false;
    }
    std::string host(text, (size_t)(colon - text));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    long long port;
    if (!parseint("--listen", colon + 1, 0, 65535, &port))
        return false;
    if (!host.empty())
        s->address = host;
    s->listenport = (int)port;
    return true;
}

int parseserve(int argc, char **argv, settings *s)
{
    /* The flags without a value first; the rest as every subcommand reads them. */
    std::vector<char *> rest = {argv[0]};
    for (int k = 1; k < argc; ++k) {
        if (!strcmp(argv[k], "--"))
            for (; k < argc; ++k)
                rest.push_back(argv[k]);
        else if (!strcmp(argv[k], "--live"))
            s->live = true;
        else if (!strcmp(argv[k], "--loop"))
            s->loop = true;
        else if (!strcmp(argv[k], "--wait"))
            s->wait = true;
        else
            rest.push_back(argv[k]);
    }
    const char *port = nullptr, *tcp = nullptr, *listen = nullptr, *rate = nullptr, *clients = nullptr,
               *hole = nullptr, *rule = nullptr, *learn = nullptr, *tolerance = nullptr, *on = nullptr,
               *off = nullptr, *heartbeat = nullptr;
    const optiondef defs[] = {{"port", 0, &port},       {"tcp", 0, &tcp},         {"listen", 0, &listen},
                              {"zone", 0, &s->zone},    {"rate", 0, &rate},       {"clients", 0, &clients},
                              {nullptr, 'p', &hole},    {"rule", 0, &rule},       {"learn", 0, &learn},
                              {"tolerance", 0, &tolerance}, {"on", 0, &on},       {"off", 0, &off},
                              {"heartbeat", 0, &heartbeat}, {"mqtt", 0, &s->mqtt},
                              {"mqtt-ca", 0, &s->mqttca},   {"mqtt-credentials", 0, &s->mqttcredentials}};
    char *file = nullptr;
    int args = parseargs((int)rest.size(), rest.data(), defs, (int)(sizeof defs / sizeof defs[0]), &file,
                         s->live ? 0 : 1, SERVE_USAGE);
    if (args != ARGS_RUN)
        return args;
    s->file = file;
    if ((port || tcp) && !s->live) {
        complain("--port and --tcp name the scanner of --live");
        return ARGS_BAD;
    }
    if (!parseline(port, tcp, &s->line))
        return ARGS_BAD;
    if (s->live && (s->loop || rate)) {
        complain("--rate and --loop are for a recording; live runs at the scanner's pace");
        return ARGS_BAD;
    }
    if (rule) {
        if (!strcmp(rule, "background")) {
            s->rule = RULE_BACKGROUND;
        } else if (!strcmp(rule, "viewer")) {
            s->rule = RULE_VIEWER;
        } else {
            complain("--rule '%s': background or viewer", rule);
            return ARGS_BAD;
        }
    }
    /* What would do nothing is refused rather than ignored. */
    if (!s->zone && (rule || learn || tolerance || on || off || heartbeat)) {
        complain("--rule, --learn, --tolerance, --on, --off and --heartbeat are for --zone");
        return ARGS_BAD;
    }
    /* As watch says it; serve's viewer rule has no states for a heartbeat to repeat. */
    const char *const heartbeatname = "--heartbeat";
    const char *backgroundonly = learn       ? "--learn"
                                 : tolerance ? "--tolerance"
                                 : on        ? "--on"
                                 : off       ? "--off"
                                 : heartbeat ? heartbeatname
                                             : nullptr;
    if (s->rule == RULE_VIEWER && backgroundonly) {
        complain("%s is for the background rule; %s", backgroundonly,
                 heartbeat && backgroundonly == heartbeatname ? "serve's viewer rule publishes no states to repeat"
                                                              : "the viewer's rule learns as the viewer does");
        return ARGS_BAD;
    }
    long long n;
    double x;
    /* The default first, so that ":PORT" keeps its address. */
    if (!parselisten(DEFAULT_LISTEN, s) || (listen && !parselisten(listen, s)))
        return ARGS_BAD;
    if (rate) {
        if (!parsedouble("--rate", rate, 0.01, 1000, &x))
            return ARGS_BAD;
        s->rate = x;
    }
    if (clients) {
        if (!parseint("--clients", clients, 1, MAX_CLIENTS, &n))
            return ARGS_BAD;
        s->clients = (int)n;
    }
    if (hole) {
        if (!parseint("-p", hole, INT_MIN, INT_MAX, &n))
            return ARGS_BAD;
        s->maxhole = (int)n;
    }
    if (learn && !parsedouble("--learn", learn, 0.001, 86400, &s->learn))
        return ARGS_BAD;
    if (heartbeat && !parsedouble("--heartbeat", heartbeat, 0.01, 86400, &s->heartbeat))
        return ARGS_BAD;
    if (tolerance) {
        if (!parseint("--tolerance", tolerance, 0, 100000, &n))
            return ARGS_BAD;
        s->monitoring.tolerance = (int)n;
    }
    if (on) {
        if (!parseint("--on", on, 1, 100000, &n))
            return ARGS_BAD;
        s->monitoring.on = (int)n;
    }
    if (off) {
        if (!parseint("--off", off, 1, 100000, &n))
            return ARGS_BAD;
        s->monitoring.off = (int)n;
    }
    return ARGS_RUN;
}

/* ---- the two loops ------------------------------------------------------ */

void waitforsubscriber(void)
{
    complain("waiting for a client to subscribe to every channel");
    while (!stopping && !foxeverychannel())
        usleep(10000);
}

/* The recording at its own pace times the rate, once or over and over. */
int replay(served *s, recording *r, const settings *set)
{
    int rpm = params.scan_rpm_ > 0 ? params.scan_rpm_ : FALLBACK_RPM;
    double period = 60.0 / rpm / set->rate; /* seconds between frames */
    if (set->wait)
        waitforsubscriber();
    double start = monotonicnow();
    uint64_t wallstart = wallnanoseconds();
    if (s->haszone && s->rule == RULE_BACKGROUND && !startmonitor(s, wallstart))
        return 1;
    long long k = 0;
    int status = 0;
    while (!stopping) {
        int result = nextframe(r);
        if (result == FRAME_END && set->loop && r->frames > 0) {
            /* Each pass counts its frames from 0, as the file does. */
            fseeko(r->file, r->headerend, SEEK_SET);
            r->frames = 0;
            r->frameat = r->end = r->headerend;
            continue;
        }
        if (result != FRAME_READ) {
            status = endofreading(r, result, nullptr);
            break;
        }
        uint64_t offset = (uint64_t)llround((double)k * period * 1e9);
        sleepuntil(start + (double)offset / 1e9);
        if (stopping)
            break;
        /* Stamped when it is let out, which is when a scanner would have sent it. */
        if (!runframe(s, r->frames - 1, wallstart + offset)) {
            complain("%s: frame %d: no memory for its segments", r->name, r->frames - 1);
            status = 1;
            break;
        }
        ++k;
    }
    return status;
}

/* ---- live, on the loop watch runs on ------------------------------------ */

/* The first connection: the scanner is known, and the monitor can learn its room. */
bool liveconnected(void *ctx)
{
    served *s = (served *)ctx;
    describescanner();
    if (!s->haszone)
        return true;
    if (s->mqtt)
        mqttinfo(mqttdescribe(&s->zones, s->rule, true));
    warnunreachable(&s->zones);
    return s->rule != RULE_BACKGROUND || startmonitor(s, wallnanoseconds());
}

bool livescan(void *ctx, long long frame)
{
    served *s = (served *)ctx;
    if (!runframe(s, frame, wallnanoseconds())) {
        complain("frame %lld: no memory for its segments", frame);
        return false;
    }
    return true;
}

/* The scanner lost: said as an event, every zone unknown until scans
 * decide again (a consumer treats unknown as occupied). */
void livelost(void *ctx, const char *reason)
{
    served *s = (served *)ctx;
    if (!s->haszone)
        return;
    uint64_t now = wallnanoseconds();
    zoneevent e;
    e.kind = EVENT_LOST;
    e.reason = reason;
    publishevent(s, now, e);
    if (s->monitor) {
        monitorlost(s->monitor);
        allunknown(s, now);
    }
}

void liveback(void *ctx)
{
    served *s = (served *)ctx;
    if (!s->haszone)
        return;
    zoneevent e;
    e.kind = EVENT_BACK;
    publishevent(s, wallnanoseconds(), e);
}

void livetick(void *ctx)
{
    heartbeat((served *)ctx);
}

int servelive(served *s, const settings *set)
{
    livecalls calls = {s, liveconnected, livescan, livelost, liveback, livetick};
    return runlive(&set->line, &calls, &stopping) == LIVE_STOPPED ? 0 : 1;
}

void onhangup(int)
{
    hangup = true;
}

} // namespace

int recserve(int argc, char **argv)
{
    complainingas(REC_NAME " serve");
    settings set;
    int args = parseserve(argc, argv, &set);
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : EXIT_REFUSED;

    served s{};
    s.maxhole = set.maxhole;
    s.haszone = set.zone != nullptr;
    s.rule = set.rule;
    s.monitoring = set.monitoring;
    s.learnseconds = set.learn;
    s.heartbeat = set.heartbeat;
    if (s.haszone && !readzones(set.zone, set.rule, &s.zones))
        return EXIT_REFUSED;
    s.shown.assign(s.zones.zones.size(), ZONE_UNKNOWN);
    s.visits.assign(s.zones.zones.size(), zonevisit{});
    s.live = set.live;

    if (!s.haszone && (set.mqtt || set.mqttca || set.mqttcredentials)) {
        if (set.mqtt && getenv("VARDELLO_MQTT") == set.mqtt) {
            set.mqtt = nullptr; /* the environment's broker serves zones only */
        } else {
            complain("--mqtt, --mqtt-ca and --mqtt-credentials are for --zone");
            return EXIT_REFUSED;
        }
    }
    if (s.haszone && !mqttoptions(set.mqtt, set.mqttca, set.mqttcredentials, set.zone, &s.zones, s.rule, &s.mqtt))
        return EXIT_REFUSED;

    recording r{};
    if (!set.live && openrecording(&r, set.file, false)) {
        if (s.mqtt)
            mqttstop();
        return 1;
    }
    if (!set.live && s.haszone)
        warnunreachable(&s.zones);
    if (!set.live && s.mqtt)
        mqttinfo(mqttdescribe(&s.zones, s.rule, true));

    s.scan = foxadvertise("/scan", "foxglove.LaserScan", laserscanschema, FOX_KEEP_NEWEST, false);
    s.segments = foxadvertise("/segments", "vardello.Segments", segmentsschema, FOX_KEEP_NEWEST, false);
    if (s.haszone) {
        s.zone = foxadvertise("/zone", "vardello.Zone", zoneschema, FOX_KEEP_NEWEST, true);
        if (s.rule == RULE_BACKGROUND) {
            s.state = foxadvertise("/zone/state", "vardello.ZoneState", stateschema, FOX_KEEP_NEWEST, true);
            s.events = foxadvertise("/zone/events", "vardello.WatchEvent", eventschema, FOX_KEEP_EVENTS,
                                    FOX_REPLAY_EVENTS);
        } else {
            s.events = foxadvertise("/zone/events", "vardello.ZoneEvent", viewereventschema, FOX_KEEP_EVENTS,
                                    FOX_REPLAY_EVENTS);
        }
    }
    if (!set.live)
        describescanner();
    foxmetadata("source", set.live ? std::string("live:") + set.line.name : std::string(set.file));
    foxpage(servepage, servepagesize);

    catchstops(onsignal);
    if (s.haszone && s.rule == RULE_BACKGROUND) {
        /* A hang-up learns the room again (a service's reload), as in watch. */
        struct sigaction sa = {};
        sa.sa_handler = onhangup;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGHUP, &sa, nullptr);
    }

    std::string why;
    if (!foxstart(set.address.c_str(), set.listenport, set.clients, &why)) {
        complain("cannot listen on %s:%d: %s", set.address.c_str(), set.listenport, why.c_str());
        if (!set.live)
            closerecording(&r);
        if (s.mqtt)
            mqttstop();
        return 1;
    }
    std::string shown = set.address.find(':') != std::string::npos ? "[" + set.address + "]" : set.address;
    complain("listening on http://%s:%d/ (Foxglove: ws://%s:%d/)", shown.c_str(), foxport(), shown.c_str(),
             foxport());
    if (s.haszone) {
        if (s.rule == RULE_VIEWER)
            useviewerzone(&s.zones);
        publishzone(&s);
        /* Unknown until learned, for a client that comes before the scanner. */
        if (s.rule == RULE_BACKGROUND)
            allunknown(&s, wallnanoseconds());
    }

    int status = set.live ? servelive(&s, &set) : replay(&s, &r, &set);

    foxstop();
    if (s.mqtt)
        mqttstop();
    if (!set.live)
        closerecording(&r);
    if (s.monitor)
        freemonitor(s.monitor);
    foxtally t = foxcounts();
    complain("%lld frames served, %lld zone %s; %lld clients, %lld refused, %lld dropped, %lld messages skipped for "
             "slow clients",
             s.frames, s.reports, s.rule == RULE_VIEWER ? "reports" : "entries", t.clients, t.refused, t.dropped,
             t.skipped);
    return status;
}
