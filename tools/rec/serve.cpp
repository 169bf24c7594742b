/*
 * serve: the scans of a recording or of the live scanner, their kept
 * segments and the zone's reports, published as they are read to Foxglove
 * and to a browser page on the same port. The frame loop is the viewer's
 * (hole filter, points, zone, segment chain) without a window; the network
 * lives in the foxglove files and never holds the loop up.
 */
#include "foxglove.h"
#include "rec.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

/* The page, embedded at build time (servepage.html). */
extern const char servepage[];
extern const size_t servepagesize;

namespace {

#define SERVE_USAGE                                                                                              \
    "serve (FILE | --live [--port DEV | --tcp HOST[:PORT]]) [--listen ADDR:PORT] [--zone ZONE] [--rate X] [--loop] " \
    "[--wait] [--clients N] [-p N]"
#define DEFAULT_LISTEN "127.0.0.1:8765"
#define FRAME_ID "laser"
enum {
    MAX_CLIENTS = 1000,
    ZONE_FILE_MAX = 1 << 20,
    RECONNECT_PAUSE_MS = 1000,
    /* A recording that gives no rate plays at 10 scans a second. */
    FALLBACK_RPM = 600
};

std::atomic<bool> stopping;

void onsignal(int)
{
    stopping = true;
}

uint64_t wallclock(void)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

uint64_t monotonic(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Sleeps until the monotonic time due, in short pieces so that a signal ends
 * the wait soon. */
void sleepuntil(uint64_t due)
{
    for (;;) {
        uint64_t now = monotonic();
        if (now >= due || stopping)
            return;
        uint64_t left = due - now, piece = 100000000u;
        if (left < piece)
            piece = left;
        timespec t = {(time_t)(piece / 1000000000u), (long)(piece % 1000000000u)};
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

/* ---- the live scanner behind two calls ---------------------------------- */

/* Connects to the scanner: true when it answered with usable parameters and
 * the scan arrays are ready for them. */
bool liveconnect(const scannerline *line)
{
    if (!connectline(line))
        return false;
    releasescan();
    if (!allocatescan()) {
        complain("no memory for scans of %d ranges", data_max);
        urg_disconnect(&urg);
        return false;
    }
    return true;
}

/* The next scan into data: SCAN_READY, or SCAN_NONE when the scanner failed. */
int livenext(void)
{
    return getscan(nullptr);
}

void livedisconnect(void)
{
    urg_laserOff(&urg);
    urg_disconnect(&urg);
}

/* ---- what goes out ------------------------------------------------------ */

struct served {
    int scan, segments, zone, events;
    bool haszone;
    int maxhole;
    long long frames;    /* frames published */
    long long reports;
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

const char *const zoneschema = R"schema({"title":"vardello.Zone","description":"The watched zone's corners, millimetres in the scanner's frame","type":"object","properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer"},"nsec":{"type":"integer"}}},
"corners":{"type":"array","items":{"type":"array","items":{"type":"integer"}}}}})schema";

const char *const eventschema = R"schema({"title":"vardello.ZoneEvent","description":"A new obstacle in the zone: the frame, the scan step and the point in millimetres, scanner frame; time in seconds since the epoch","type":"object","properties":{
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

/* The viewer's frame without the drawing: the hole filter, each point with
 * its zone work (as the renderer runs them), then the segment chain. Every
 * report becomes an event. False when the chain could not have its records. */
bool runframe(served *s, long long frame, uint64_t stamp)
{
    foxpublish(s->scan, stamp, scanmessage(stamp));
    filterholes(s->maxhole, MIN_FIRST_DISTANCE);
    std::vector<json> events;
    if (s->haszone) {
        scanpoints();
        for (int i = params.area_min_; i <= params.area_max_; ++i) {
            takepoint(i);
            if (zonepoint(i))
                events.push_back(json{{"frame", frame},
                                      {"step", i},
                                      {"x", coords[i].x},
                                      {"y", coords[i].y},
                                      {"time", (double)stamp / 1e9}});
        }
    } else {
        steppoints(coords + params.area_min_);
    }
    pelement longest;
    if (segmentchain(&longest) < 0)
        return false;
    json list = json::array();
    for (int k = 0; linesarray && k < numelements; ++k) {
        pelement e = linesarray[k];
        point f = coords[e->firstpoint], l = coords[e->lastpoint];
        list.push_back(json{{"first_step", e->firstpoint},
                            {"last_step", e->lastpoint},
                            {"first", {{"x", f.x}, {"y", f.y}}},
                            {"last", {{"x", l.x}, {"y", l.y}}},
                            {"length", (double)e->length},
                            {"longest", e == longest}});
    }
    releasesegments();
    json segs = {{"timestamp", stampof(stamp)}, {"frame", frame}, {"segments", std::move(list)}};
    foxpublish(s->segments, stamp, segs.dump());
    for (json &e : events)
        foxpublish(s->events, stamp, e.dump());
    s->reports += (long long)events.size();
    ++s->frames;
    return true;
}

/* ---- the zone ----------------------------------------------------------- */

/* {"corners": [[x, y], ...]} in mm, scanner frame: the corners become the
 * zone's vertex slots, as presses would, and the first again closes it. */
bool loadzone(const char *name, std::vector<point> *corners)
{
    FILE *f = openregular(name);
    if (!f)
        return false;
    std::string text;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0 && text.size() <= ZONE_FILE_MAX)
        text.append(block, n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        complain("%s: cannot be read: %s", name, strerror(errno));
        return false;
    }
    if (text.size() > ZONE_FILE_MAX) {
        complain("%s: larger than a zone can be", name);
        return false;
    }
    json z = json::parse(text, nullptr, false);
    if (z.is_discarded() || !z.is_object() || !z.contains("corners") || !z["corners"].is_array()) {
        complain("%s: not a zone: {\"corners\": [[x, y], ...]} in millimetres is wanted", name);
        return false;
    }
    const json &list = z["corners"];
    if (list.size() < 3 || list.size() > ZONE_SLOTS - 1) {
        complain("%s: a zone has 3 to %d corners, not %zu", name, ZONE_SLOTS - 1, list.size());
        return false;
    }
    for (size_t k = 0; k < list.size(); ++k) {
        const json &c = list[k];
        if (!c.is_array() || c.size() != 2 || !c[0].is_number_integer() || !c[1].is_number_integer() ||
            std::llabs(c[0].get<long long>()) > 1000000 || std::llabs(c[1].get<long long>()) > 1000000) {
            complain("%s: corner %zu is not [x, y] in whole millimetres within 1 km", name, k + 1);
            return false;
        }
        point p = {c[0].get<int>(), c[1].get<int>()};
        /* A slot on the scanner's lateral line reads as empty, and one near
         * the first corner would close the zone there. */
        if (p.x == 0) {
            complain("%s: corner %zu lies on the scanner's lateral line (x = 0), which holds no corner", name, k + 1);
            return false;
        }
        if (k > 0 && ppdistance(p, (*corners)[0]) <= ZONE_CLOSE_DISTANCE) {
            complain("%s: corner %zu is within %d mm of the first, where the zone would close", name, k + 1,
                     ZONE_CLOSE_DISTANCE);
            return false;
        }
        corners->push_back(p);
    }
    return true;
}

void closezone(const std::vector<point> &corners)
{
    size_t n = corners.size();
    for (size_t k = 0; k <= n; ++k) {
        mouse_x[k] = (float)corners[k % n].x;
        mouse_y[k] = (float)corners[k % n].y;
    }
    q = (int)n + 1;
    zonepass();
}

void publishzone(const served *s, const std::vector<point> &corners)
{
    json list = json::array();
    for (const point &p : corners)
        list.push_back({p.x, p.y});
    uint64_t now = wallclock();
    foxpublish(s->zone, now, json{{"timestamp", stampof(now)}, {"corners", list}}.dump());
}

/* ---- the options -------------------------------------------------------- */

struct settings {
    const char *file = nullptr;
    bool live = false, loop = false, wait = false;
    scannerline line; /* the scanner of --live: --port or --tcp */
    std::string address; /* where to listen: DEFAULT_LISTEN, or --listen */
    int listenport = 0;
    const char *zone = nullptr;
    double rate = 1;
    int clients = FOX_DEFAULT_CLIENTS;
    int maxhole = DEFAULT_MAXHOLE;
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
               *hole = nullptr;
    const optiondef defs[] = {{"port", 0, &port},     {"tcp", 0, &tcp},         {"listen", 0, &listen},
                              {"zone", 0, &s->zone},  {"rate", 0, &rate},       {"clients", 0, &clients},
                              {nullptr, 'p', &hole}};
    char *file = nullptr;
    int args = parseargs((int)rest.size(), rest.data(), defs, 7, &file, s->live ? 0 : 1, SERVE_USAGE);
    if (args != ARGS_RUN)
        return args;
    s->file = file;
    if ((port || tcp) && !s->live) {
        complain("serve: --port and --tcp name the scanner of --live");
        return ARGS_BAD;
    }
    if (!parseline(port, tcp, &s->line))
        return ARGS_BAD;
    if (s->live && (s->loop || rate)) {
        complain("serve: --rate and --loop are for a recording; live runs at the scanner's pace");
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
    return ARGS_RUN;
}

/* ---- the two loops ------------------------------------------------------ */

void waitforsubscriber(void)
{
    fprintf(stderr, "vardello-rec serve: waiting for a client to subscribe to every channel\n");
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
    uint64_t start = monotonic(), wallstart = wallclock();
    long long k = 0;
    int status = 0;
    while (!stopping) {
        int result = nextframe(r);
        if (result == FRAME_END && set->loop && r->frames > 0) {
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
        sleepuntil(start + offset);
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

/* The scanner at its own pace; when it fails, connecting again until it answers. */
void runlive(served *s, const settings *set)
{
    bool connected = false, waiting = false;
    long long frame = 0;
    while (!stopping) {
        if (!connected) {
            connected = liveconnect(&set->line);
            if (!connected) {
                if (!waiting)
                    fprintf(stderr, "vardello-rec serve: no scanner on %s yet; trying every second\n",
                            set->line.name.c_str());
                waiting = true;
                sleepuntil(monotonic() + (uint64_t)RECONNECT_PAUSE_MS * 1000000u);
                continue;
            }
            waiting = false;
            describescanner();
            fprintf(stderr, "vardello-rec serve: scanner connected on %s\n", set->line.name.c_str());
        }
        if (livenext() != SCAN_READY) {
            fprintf(stderr, "vardello-rec serve: the scanner on %s stopped answering; connecting again\n",
                    set->line.name.c_str());
            livedisconnect();
            connected = false;
            continue;
        }
        if (!runframe(s, frame, wallclock())) {
            complain("frame %lld: no memory for its segments", frame);
            break;
        }
        ++frame;
    }
    if (connected)
        livedisconnect();
}

} // namespace

int recserve(int argc, char **argv)
{
    settings set;
    int args = parseserve(argc, argv, &set);
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    std::vector<point> corners;
    if (set.zone && !loadzone(set.zone, &corners))
        return 1;

    recording r{};
    if (!set.live && openrecording(&r, set.file, false))
        return 1;

    served s{};
    s.maxhole = set.maxhole;
    s.haszone = set.zone != nullptr;
    s.scan = foxadvertise("/scan", "foxglove.LaserScan", laserscanschema, FOX_KEEP_NEWEST, false);
    s.segments = foxadvertise("/segments", "vardello.Segments", segmentsschema, FOX_KEEP_NEWEST, false);
    if (s.haszone) {
        s.zone = foxadvertise("/zone", "vardello.Zone", zoneschema, FOX_KEEP_NEWEST, true);
        s.events = foxadvertise("/zone/events", "vardello.ZoneEvent", eventschema, FOX_KEEP_EVENTS, FOX_REPLAY_EVENTS);
    }
    if (!set.live)
        describescanner();
    foxmetadata("source", set.live ? std::string("live:") + set.line.name : std::string(set.file));
    foxpage(servepage, servepagesize);

    /* The zone's watch lines go to the standard output, one a point; here
     * they would only bury what the tool says, so they go to the null device. */
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    catchstops(onsignal);

    std::string why;
    if (!foxstart(set.address.c_str(), set.listenport, set.clients, &why)) {
        complain("serve: cannot listen on %s:%d: %s", set.address.c_str(), set.listenport, why.c_str());
        if (!set.live)
            closerecording(&r);
        return 1;
    }
    std::string shown = set.address.find(':') != std::string::npos ? "[" + set.address + "]" : set.address;
    fprintf(stderr, "vardello-rec serve: listening on http://%s:%d/ (Foxglove: ws://%s:%d/)\n", shown.c_str(),
            foxport(), shown.c_str(), foxport());
    if (s.haszone) {
        closezone(corners);
        publishzone(&s, corners);
    }

    int status = 0;
    if (set.live)
        runlive(&s, &set);
    else
        status = replay(&s, &r, &set);

    foxstop();
    if (!set.live)
        closerecording(&r);
    foxtally t = foxcounts();
    fprintf(stderr,
            "vardello-rec serve: %lld frames served, %lld zone reports; %lld clients, %lld refused, %lld dropped, "
            "%lld messages skipped for slow clients\n",
            s.frames, s.reports, t.clients, t.refused, t.dropped, t.skipped);
    return status;
}
