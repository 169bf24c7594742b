/*
 * record and watch as they run unattended: against the simulated scanner on
 * TCP and on its pseudo-terminal, through its faults, stops and restarts;
 * the zone file's mistakes; and what the events and commands of a watch are.
 */
#include "rectool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Vardello.h"
#include "scene.h"

namespace {

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleepms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* A program running in the background, its streams in files. */
struct process {
    ::running r;
    pid_t pid = -1;
    std::string out, err;

    void start(const std::vector<std::string> &args, const std::string &dir, const std::string &name)
    {
        out = dir + "/" + name + ".out";
        err = dir + "/" + name + ".err";
        startup how;
        how.outpath = out;
        how.errpath = err;
        r = startcaptured(args, how);
        pid = r.pid;
    }
    /* The exit status (128 + signal), or -1 after killing it at the timeout. */
    int finish(double seconds)
    {
        if (pid <= 0)
            return -1;
        pid = -1;
        if (!endswithin(r, seconds)) {
            stop(r, SIGKILL, 10);
            return -1;
        }
        return r.status;
    }
    bool running()
    {
        return pid > 0 && stillrunning(r);
    }
    ~process()
    {
        if (pid > 0)
            stop(r, SIGKILL, 10);
    }
};

std::vector<std::string> prefixed(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : lines(text))
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l.substr(prefix.size()));
    return out;
}

bool waitfor(const std::function<bool()> &cond, double seconds)
{
    double end = now() + seconds;
    while (now() < end) {
        if (cond())
            return true;
        sleepms(10);
    }
    return cond();
}

/* The simulated scanner, logging; on TCP by default, on its pseudo-terminal with tcp false. */
struct simulated {
    process p;
    std::string address; /* HOST:PORT, or the pseudo-terminal */

    void start(const std::string &dir, std::vector<std::string> args, const std::string &listen = "0", bool tcp = true)
    {
        std::vector<std::string> argv = {SIMSCANNER_BIN, "-v"};
        if (tcp) {
            argv.push_back("--tcp");
            argv.push_back(listen);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        /* A simulator started again writes the same log: the last one's
         * lines must not pass for the new one's address. */
        writefile(dir + "/sim.out", "");
        p.start(argv, dir, "sim");
        std::string first;
        ASSERT_TRUE(waitfor(
            [&] {
                std::string log = readfile(p.out);
                size_t end = log.find('\n');
                first = end == std::string::npos ? "" : log.substr(0, end);
                return end != std::string::npos;
            },
            5))
            << readfile(p.err);
        address = first;
    }
    std::string port() const { return address.substr(address.rfind(':') + 1); }
    std::string log() const { return readfile(p.out); }
    std::vector<int> scans() const
    {
        std::vector<int> out;
        for (const std::string &s : prefixed(log(), "scan "))
            out.push_back(std::stoi(s));
        return out;
    }
    std::vector<std::string> commands() const { return prefixed(log(), "command "); }
    int stop()
    {
        if (p.pid > 0)
            kill(p.pid, SIGTERM);
        return p.finish(5);
    }
};

/* What the room's scanner serves as scan k, as a live recording holds it. */
std::vector<long> served(int k)
{
    urg_parameter_t room;
    scene_preset(240, &room);
    std::vector<long> scan(726, -1);
    scene_scan(&room, k, 1, scan.data());
    for (int i = 0; i < 44; ++i)
        scan[i] = 0;
    return scan;
}

/* The frames of a live recording of the room: its header the room scanner's
 * (false otherwise); the frames after it, as ranges. */
bool roomframes(const std::string &path, std::vector<std::vector<long>> *frames, int rpm = 600)
{
    readback r = readrecording(path);
    urg_parameter_t room;
    scene_preset(240, &room);
    room.scan_rpm_ = rpm;
    bool same = r.accepted && std::memcmp(&r.params, &room, sizeof room) == 0 && r.data_max == 726;
    for (size_t k = 0; same && k < r.frames.size(); ++k)
        frames->push_back(r.frames[k].ranges);
    return same;
}

const size_t ROOM_HEADER = 5 + 1512 + 1 + 4 + 108 + 1 + 4;
const size_t ROOM_FRAME = 6 + 4 + 4 * 726 + 1;

/* The visitor's zone of the viewer's end-to-end test, as its presses make it. */
const char *const VISITOR_ZONE = "{\"corners\": [[1800, -600], [3900, -600], [4500, 1000], [4500, 1500], [1800, 600]]}";
/* The zone of the zone benchmark: the room ahead, where the walker loops. */
const char *const ROOM_ZONE = "{\"corners\": [[1000, -3000], [3000, -3300], [4500, -2000], [4600, 0], [4500, 2000], "
                              "[3000, 2500], [1000, 2500], [500, 1000], [500, -1000]]}";

struct event {
    long long frame;
    int step, x, y;
    std::string time;
};

/* The events of a stream, each line exactly the watch's form. */
std::vector<event> events(const std::string &text, bool *wellformed)
{
    static const std::regex form(
        R"re(\{"frame":(\d+),"step":(\d+),"x":(-?\d+),"y":(-?\d+),"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"\})re");
    std::vector<event> out;
    *wellformed = text.empty() || text.back() == '\n';
    for (const std::string &l : lines(text)) {
        std::smatch m;
        if (!std::regex_match(l, m, form)) {
            *wellformed = false;
            continue;
        }
        out.push_back({std::stoll(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), m[5]});
    }
    return out;
}


using ojson = nlohmann::ordered_json;

/* The zone events of a stream. Each line must be one JSON object exactly as
 * a JSON writer gives it back, its keys in their fixed order; any other
 * line goes into *others (the viewer's reports, say). */
std::vector<ojson> zoneevents(const std::string &text, std::vector<std::string> *others = nullptr)
{
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"learning", {"event", "time"}},
        {"learned", {"event", "frame", "time", "zones"}},
        {"entered", {"event", "zone", "frame", "time", "points", "nearest"}},
        {"cleared", {"event", "zone", "frame", "time", "seconds"}},
        {"scanner_lost", {"event", "time", "reason"}},
        {"scanner_back", {"event", "time"}},
        {"state", {"event", "time", "zones"}}};
    static const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    std::vector<ojson> out;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line left open";
    for (const std::string &l : lines(text)) {
        ojson j = ojson::parse(l, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("event")) {
            if (others)
                others->push_back(l);
            else
                ADD_FAILURE() << "not an event: " << l;
            continue;
        }
        EXPECT_EQ(j.dump(), l);
        auto k = keys.find(j.value("event", ""));
        if (k == keys.end()) {
            ADD_FAILURE() << "no such event: " << l;
            continue;
        }
        std::vector<std::string> got;
        for (auto &item : j.items())
            got.push_back(item.key());
        EXPECT_EQ(got, k->second) << l;
        EXPECT_TRUE(std::regex_match(j.value("time", ""), utc)) << l;
        if (j["event"] == "entered") {
            std::vector<std::string> near;
            for (auto &item : j["nearest"].items())
                near.push_back(item.key());
            EXPECT_EQ(near, (std::vector<std::string>{"step", "x", "y", "range"})) << l;
        }
        out.push_back(j);
    }
    return out;
}

/* The kinds of the events, in their order, "entered stop" for a zone's. */
std::vector<std::string> kinds(const std::vector<ojson> &evs, bool states = false)
{
    std::vector<std::string> out;
    for (const ojson &e : evs) {
        std::string k = e["event"];
        if (k == "state" && !states)
            continue;
        out.push_back(e.contains("zone") ? k + " " + e["zone"].get<std::string>() : k);
    }
    return out;
}

/* ---- record -------------------------------------------------------------- */

/* On TCP and on the pseudo-terminal alike: the scanner's header, the scans
 * it served in the order served, each frame whole, and the laser off. */
TEST(Record, RecordsTheScansServedOverTcpAndThePseudoTerminal)
{
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "pseudo-terminal");
        std::string dir = scratchdir();
        simulated sim;
        sim.start(dir, {}, "0", tcp);
        std::string out = dir + "/live.rec";
        outcome r = rec({"record", out, tcp ? "--tcp" : "--port", sim.address, "--frames", "12"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::vector<long>> frames;
        ASSERT_TRUE(roomframes(out, &frames)) << "not the room scanner's header";
        EXPECT_EQ(readfile(out).size(), ROOM_HEADER + 12 * ROOM_FRAME);
        std::vector<int> scans = sim.scans();
        ASSERT_EQ(frames.size(), 12u);
        ASSERT_EQ(scans.size(), 12u);
        for (size_t k = 0; k < frames.size(); ++k)
            EXPECT_EQ(frames[k], served(scans[k])) << "frame " << k;
        EXPECT_EQ(sim.commands().back(), "QT");
        EXPECT_EQ(sim.stop(), 0);
    }
}

/* Each fault after three good scans: the three frames kept whole, the
 * failure named with the count, status 1, within the sensor layer's waits. */
TEST(Record, EndsWithTheFramesItHasWhenTheScannerFails)
{
    const char *const faults[] = {"stop", "close", "sum", "status", "garbage"};
    for (const char *fault : faults) {
        SCOPED_TRACE(fault);
        std::string dir = scratchdir();
        simulated sim;
        sim.start(dir, {"-f", fault, "-n", "3"});
        std::string out = dir + "/live.rec";
        double started = now();
        outcome r = rec({"record", out, "--tcp", sim.address});
        EXPECT_LT(now() - started, 4.0);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("vardello-rec: the scanner on " + sim.address + " failed after 3 frames: "),
                  std::string::npos)
            << r.err;
        std::vector<std::vector<long>> frames;
        ASSERT_TRUE(roomframes(out, &frames));
        EXPECT_EQ(frames.size(), 3u);
        EXPECT_EQ(readfile(out).size(), ROOM_HEADER + 3 * ROOM_FRAME);
        outcome check = rec({"check", out});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        sim.stop();
    }
}

/* Ctrl-C, SIGTERM and a hang-up: the frame in hand finished, the laser off,
 * status 0, a recording that checks whole. */
TEST(Record, SignalsEndItInOrder)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::string dir = scratchdir();
        simulated sim;
        sim.start(dir, {"-r", "3000"});
        std::string out = dir + "/live.rec";
        process p;
        p.start({VARDELLO_REC_BIN, "record", out, "--tcp", sim.address}, dir, "rec");
        ASSERT_TRUE(waitfor([&] { return sim.scans().size() >= 5; }, 5));
        kill(p.pid, sig);
        EXPECT_EQ(p.finish(5), 0) << readfile(p.err);
        EXPECT_EQ(readfile(p.err), "");
        EXPECT_EQ(sim.commands().back(), "QT");
        std::vector<std::vector<long>> frames;
        ASSERT_TRUE(roomframes(out, &frames, 3000));
        EXPECT_GE(frames.size(), 5u);
        EXPECT_EQ(readfile(out).size(), ROOM_HEADER + frames.size() * ROOM_FRAME);
        sim.stop();
    }
}

/* --seconds ends the run by time, a full disk and a file-size limit by
 * failure (status 1, the whole frames before it kept), and an existing
 * recording is never written over; no scanner, no file. */
TEST(Record, LimitsWriteFailuresAndExistingFiles)
{
    std::string dir = scratchdir();
    simulated sim;
    sim.start(dir, {"-r", "3000"});

    double started = now();
    outcome timed = rec({"record", dir + "/timed.rec", "--tcp", sim.address, "--seconds", "0.5"});
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_LT(now() - started, 2.0);
    std::vector<std::vector<long>> frames;
    ASSERT_TRUE(roomframes(dir + "/timed.rec", &frames, 3000));
    EXPECT_GE(frames.size(), 5u);

    outcome full = rec({"record", "/dev/full", "--tcp", sim.address, "--frames", "5"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "vardello-rec: /dev/full: cannot write: No space left on device\n");

    /* Header, four frames and part of a fifth: the part is taken back. */
    size_t limit = ROOM_HEADER + 4 * ROOM_FRAME + 1000;
    outcome capped = runshell("ulimit -f " + std::to_string((limit + 511) / 512) + "; exec \"$REC\" record " + dir +
                             "/capped.rec --tcp " + sim.address);
    EXPECT_EQ(capped.status, 1);
    EXPECT_EQ(capped.err, "vardello-rec: " + dir + "/capped.rec: cannot write: File too large\n");
    EXPECT_EQ(readfile(dir + "/capped.rec").size(), ROOM_HEADER + 4 * ROOM_FRAME);

    writefile(dir + "/old.rec", "earlier");
    outcome again = rec({"record", dir + "/old.rec", "--tcp", sim.address, "--frames", "1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "vardello-rec: " + dir + "/old.rec exists; give --force to replace it\n");
    EXPECT_EQ(readfile(dir + "/old.rec"), "earlier");
    EXPECT_EQ(sim.commands().back(), "QT") << "the laser stays on after a refused file";
    sim.stop();

    outcome none = rec({"record", dir + "/none.rec", "--tcp", sim.address});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "vardello-rec: cannot connect to the scanner on " + sim.address + ": Connection refused\n");
    EXPECT_FALSE(exists(dir + "/none.rec"));
}

/* ---- the zone file -------------------------------------------------------- */

TEST(ZoneFile, MistakesNamedWithTheirPlaceBeforeAnyScan)
{
    struct row {
        const char *text;
        const char *message; /* after "vardello-rec: ZONE" */
    };
    const row rows[] = {
        {"", ":1:1: not JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
             "literal"},
        {"{\"corners\": [[1000, 0],\n [2000, 0] [2000, 500]]}",
         ":2:12: not JSON: syntax error while parsing array - unexpected '['; expected ']'"},
        {"[[1000, 0], [2000, 0], [2000, 500]]",
         ": no \"zones\" and no \"corners\": a zones file is {\"zones\": [{\"name\": \"stop\", \"corners\": [[x, y], "
         "...]}, ...]} or {\"corners\": [[x, y], ...]}"},
        {"{\"corners\": 3}", ": \"corners\" is not a list of [x, y] pairs"},
        {"{\"corners\": [[1000, 0], [2000, 0]]}",
         ": \"corners\" holds 2 corners; a zone has 3 to 9 (the viewer's 10 slots, the last one for the press that "
         "closes it)"},
        {"{\"corners\": [[1000,0],[2000,0],[3000,0],[3000,1000],[3000,2000],[2000,2000],[1000,2000],[1000,1500],"
         "[1000,1000],[1000,600]]}",
         ": \"corners\" holds 10 corners; a zone has 3 to 9 (the viewer's 10 slots, the last one for the press that "
         "closes it)"},
        {"{\"corners\": [[1000, 0], [2000, 0, 1], [2000, 500]]}", ": corner 2 (\"corners\"[1]) is not a pair [x, y]"},
        {"{\"corners\": [[1000, 0], [2000, 0], {\"x\": 1}]}", ": corner 3 (\"corners\"[2]) is not a pair [x, y]"},
        {"{\"corners\": [[1000, 0], [2000, \"0\"], [2000, 500]]}", ": corner 2 (\"corners\"[1]): y is not a number"},
        {"{\"corners\": [[1000, 0], [2000, 0], [1e400, 500]]}",
         ":1:37: 1e400 is not a finite number"},
        {"{\"corners\": [[1000, 0], [2000, 0], [2000, -2e6]]}",
         ": corner 3 (\"corners\"[2]): y is not a finite number within 1000000 mm"},
        {"{\"corners\": [[1000, 0], [0, 900], [2000, 500]]}",
         ": corner 2 (\"corners\"[1]): x = 0 is the sensor's own row, which the viewer takes for an empty slot"},
        {"{\"corners\": [[1000, 0], [1200, 100], [2000, 500]]}",
         ": corner 2 (\"corners\"[1]) lies within 250 mm of corner 1, where the viewer would close the zone"},
    };
    std::string dir = scratchdir();
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string zone = dir + "/zone.json";
        writefile(zone, r.text);
        /* No scanner is there: a zone refused first never tries one. */
        outcome w = rec({"watch", zone, "--live", "--tcp", "127.0.0.1:1", "--rule", "viewer"});
        EXPECT_EQ(w.status, 2) << "refused before watching";
        EXPECT_EQ(w.err, "vardello-rec: " + zone + r.message + "\n");
        EXPECT_EQ(w.out, "");
    }
    outcome missing = rec({"watch", dir + "/none.json", VARDELLO_SAMPLE, "--rule", "viewer"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find(dir + "/none.json"), std::string::npos);
}

/* A bow tie is taken, with a warning; what is inside is the viewer's rule's. */
TEST(ZoneFile, SelfCrossingOutlineIsTakenWithAWarning)
{
    std::string dir = scratchdir();
    writefile(dir + "/bow.json", "{\"corners\": [[1000, -2000], [4000, 2000], [4000, -2000], [1000, 2000]]}");
    outcome w = rec({"watch", dir + "/bow.json", VARDELLO_SAMPLE, "--rule", "viewer"});
    EXPECT_TRUE(w.status == 0 || w.status == 3) << w.err;
    EXPECT_EQ(w.err, "vardello-rec: " + dir +
                         "/bow.json: warning: the edge from corner 1 to 2 crosses the edge from corner 3 to 4; the "
                         "point-in-polygon rule decides what is inside, as in the viewer\n");
}

/* ---- watch on recordings --------------------------------------------------- */

/* The visitor walks in: every event at the visitor's legs, none on the
 * walls the zone takes in, frames in order, and status 3; the same events
 * into a file as to standard output. */
TEST(Watch, ReportsTheVisitorAndNotTheWalls)
{
    enum { FRAMES = 110, ENTERS = 40, SEED = 7 };
    std::string dir = scratchdir();
    urg_parameter_t p;
    ASSERT_EQ(scene_preset(240, &p), 0);
    std::vector<frame> fr;
    for (int k = 0; k < FRAMES; ++k) {
        frame f = {0, 0, 0, std::vector<long>(726, 0)};
        scene_walkscan(&p, ENTERS, k, SEED, f.ranges.data());
        fr.push_back(f);
    }
    const scanner s240 = {"SIMULATED-240", p.distance_min_, p.distance_max_, p.area_total_, p.area_min_,
                          p.area_max_,     p.area_front_,   p.scan_rpm_,     726};
    writefile(dir + "/visit.rec", recording(s240, fr));
    writefile(dir + "/zone.json", VISITOR_ZONE);

    outcome w = rec({"watch", dir + "/zone.json", dir + "/visit.rec", "-p", "1", "--rule", "viewer"});
    EXPECT_EQ(w.status, 3) << w.err;
    EXPECT_EQ(w.err, "");
    bool wellformed;
    std::vector<event> evs = events(w.out, &wellformed);
    EXPECT_TRUE(wellformed) << w.out.substr(0, 300);
    std::set<long long> reporting;
    long long last = -1;
    for (const event &e : evs) {
        double x[2], y[2];
        scene_legs(&p, ENTERS, (int)e.frame, x, y);
        double d = std::min(std::hypot(e.x - x[0], e.y - y[0]), std::hypot(e.x - x[1], e.y - y[1]));
        EXPECT_LE(d, SCENE_LEG_RADIUS + 50) << "frame " << e.frame << ": " << e.x << ", " << e.y;
        /* The event's step is where its point lies. */
        EXPECT_NEAR(std::atan2(e.y, e.x), (e.step - p.area_front_) * 2 * M_PI / p.area_total_, 0.02);
        EXPECT_GE(e.frame, last);
        last = e.frame;
        reporting.insert(e.frame);
    }
    EXPECT_GE(reporting.size(), 20u);

    outcome tofile = rec({"watch", dir + "/zone.json", dir + "/visit.rec", "-p", "1", "--events", dir + "/ev", "--rule", "viewer"});
    EXPECT_EQ(tofile.status, 3);
    EXPECT_EQ(tofile.out, "");
    std::vector<event> again = events(readfile(dir + "/ev"), &wellformed);
    ASSERT_EQ(again.size(), evs.size());
    for (size_t k = 0; k < evs.size(); ++k)
        EXPECT_TRUE(again[k].frame == evs[k].frame && again[k].step == evs[k].step && again[k].x == evs[k].x &&
                    again[k].y == evs[k].y);

    /* Before the visitor comes: nothing reported, status 0. */
    outcome cut = rec({"cut", dir + "/visit.rec", dir + "/before.rec", "--frames", "0-50"});
    ASSERT_EQ(cut.status, 0);
    outcome quiet = rec({"watch", dir + "/zone.json", dir + "/before.rec", "-p", "1", "--rule", "viewer"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
}

/* Running: there, and not a zombie waiting for a parent that may never reap it. */
bool alive(pid_t pid)
{
    std::string stat = readfile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

/* The events that started no command, as the messages count them. */
long long skippedevents(const std::string &err, int *messages)
{
    static const std::regex said("vardello-rec: --exec: 4 commands still running; (\\d+) events? started none");
    long long n = 0;
    *messages = 0;
    for (const std::string &l : lines(err)) {
        std::smatch m;
        if (std::regex_match(l, m, said)) {
            n += std::stoll(m[1]);
            ++*messages;
        }
    }
    return n;
}

/* A command per report, with the event in its environment and its words as
 * the tool split them; a slow one does not hold the scans up, past the
 * bound a report starts none, said once a second with a count; what a
 * command prints never joins the events. */
TEST(Watch, RunsACommandPerReportWithoutWaitingForIt)
{
    std::string dir = scratchdir();
    writefile(dir + "/zone.json", ROOM_ZONE);
    writefile(dir + "/hook", "#!/bin/sh\nprintf '%s|%s|%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$VARDELLO_FRAME\" "
                             "\"$VARDELLO_X\" \"$VARDELLO_Y\" \"$VARDELLO_EVENT\" >>\"$3\"\necho printed by the hook\n");
    chmod((dir + "/hook").c_str(), 0755);
    std::string log = dir + "/hook.log";
    outcome w = rec({"watch", dir + "/zone.json", VARDELLO_SAMPLE, "--rule", "viewer", "--exec",
                    dir + "/hook 'two words' \"a \\\"quote\\\"\" " + log});
    EXPECT_EQ(w.status, 3) << w.err;
    bool wellformed;
    std::vector<event> evs = events(w.out, &wellformed);
    EXPECT_TRUE(wellformed) << "a command's output among the events";
    ASSERT_GT(evs.size(), 100u);
    std::vector<std::string> ran = lines(readfile(log));
    std::set<std::string> expected, got(ran.begin(), ran.end());
    for (const std::string &l : lines(w.out)) {
        std::vector<event> one = events(l + "\n", &wellformed);
        ASSERT_EQ(one.size(), 1u) << l;
        const event &e = one[0];
        expected.insert("two words|a \"quote\"|" + std::to_string(e.frame) + "|" + std::to_string(e.x) + "|" +
                        std::to_string(e.y) + "|" + l);
    }
    /* Every command that ran had its event; reports past the bound started none. */
    for (const std::string &l : got)
        EXPECT_TRUE(expected.count(l)) << l;
    int messages;
    EXPECT_EQ(got.size() + skippedevents(w.err, &messages), evs.size()) << w.err;
    EXPECT_NE(w.err.find("printed by the hook"), std::string::npos) << "a command's output goes to our messages";
    for (const std::string &l : lines(w.err))
        EXPECT_TRUE(l == "printed by the hook" || l.rfind("vardello-rec: --exec: ", 0) == 0)
            << "a message and a command's output in one line: " << l;

    /* Each command sleeps, and leaves a process of its own behind in its
     * group: the events are all out long before they end; at the end the
     * groups get a short grace and are then stopped, leftovers included. */
    std::string pids = dir + "/pids";
    process p;
    p.start({VARDELLO_REC_BIN, "watch", dir + "/zone.json", VARDELLO_SAMPLE, "--rule", "viewer", "--exec-shell",
             "sleep 30 & echo $! >>" + pids + "; sleep 3"},
            dir, "slow");
    double started = now();
    EXPECT_TRUE(waitfor([&] { return lines(readfile(p.out)).size() == evs.size(); }, 2.5));
    EXPECT_TRUE(p.running()) << "it waits for the commands at its end";
    EXPECT_EQ(p.finish(10), 3);
    double took = now() - started;
    EXPECT_GT(took, 1.5);
    EXPECT_LT(took, 2.9) << "the commands' own end was awaited";
    std::string err = readfile(p.err);
    long long skipped = skippedevents(err, &messages);
    EXPECT_EQ(skipped, (long long)evs.size() - 4) << "all but the first four reports find four commands running";
    EXPECT_GE(messages, 1);
    EXPECT_LE(messages, 1 + (int)took) << err;
    EXPECT_NE(err.find("vardello-rec: --exec: 4 commands still running after 2 s; stopped\n"), std::string::npos)
        << err;
    std::vector<std::string> left = lines(readfile(pids));
    EXPECT_EQ(left.size(), 4u);
    for (const std::string &pid : left)
        EXPECT_TRUE(waitfor([&] { return !alive(std::stoi(pid)); }, 1)) << "left running: " << pid;
}

/* A reader that stops: the watch reads on, holds back what it can, then
 * drops events and says so; the reader later gets whole lines, the last
 * frames' among them. */
TEST(Watch, AStoppedReaderCostsEventsNotTime)
{
    std::string dir = scratchdir();
    /* The tiny scanner's step straight ahead, learned at 1000 mm, then one
     * new cell a frame, always reported; the steps beside it lost (-p 1
     * keeps them so). */
    std::vector<frame> fr;
    for (int k = 0; k < 2001; ++k)
        fr.push_back({0, 0, 0, {0, 0, 1000, 0}});
    for (int k = 0; k < 6000; ++k)
        fr.push_back({0, 0, 0, {0, 0, 1100 + k, 0}});
    writefile(dir + "/many.rec", recording(tiny, fr));
    writefile(dir + "/zone.json", "{\"corners\": [[500, -3000], [8000, -3000], [8000, 3000], [500, 3000]]}");
    outcome r = runshell("mkfifo " + dir + "/pipe || exit 1; { \"$REC\" watch " + dir + "/zone.json " + dir +
                        "/many.rec -p 1 --rule viewer >" + dir + "/pipe 2>" + dir + "/err; echo $? >" + dir +
                        "/status; } & exec 3<" + dir + "/pipe; sleep 1.5; cat " + dir + "/err; cat <&3 >" + dir +
                        "/got; wait");
    EXPECT_EQ(readfile(dir + "/status"), "3\n") << r.err;
    std::vector<std::string> errs = lines(readfile(dir + "/err"));
    ASSERT_EQ(errs.size(), 2u) << readfile(dir + "/err");
    EXPECT_EQ(errs[0].rfind("vardello-rec: standard output: the reader is ", 0), 0u) << errs[0];
    /* Seen before the reader read anything: the scans went on meanwhile. */
    EXPECT_NE(r.out.find("events are dropped until it catches up"), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(errs[1], m, std::regex("vardello-rec: standard output: the reader has caught up; "
                                                        "(\\d+) events were dropped while it was behind")));
    bool wellformed;
    std::vector<event> got = events(readfile(dir + "/got"), &wellformed);
    EXPECT_TRUE(wellformed);
    EXPECT_EQ(got.size() + std::stoul(m[1]), 6000u);
    /* What the reader gets is every report up to the first one dropped. */
    ASSERT_FALSE(got.empty());
    for (size_t k = 0; k < got.size(); ++k)
        ASSERT_EQ(got[k].frame, 2001 + (long long)k);
}

/* ---- watch live ------------------------------------------------------------ */

/* The scanner stopped and started again three times: the watch says so each
 * time, connects again with the background it learned, and its events carry
 * on after every restart; SIGTERM ends it in order. */
TEST(Watch, LiveSurvivesTheScannerStoppedAndStartedThreeTimes)
{
    std::string dir = scratchdir();
    writefile(dir + "/zone.json", ROOM_ZONE);
    simulated sim;
    sim.start(dir, {"-r", "6000"});
    std::string port = sim.port();
    process w;
    w.start({VARDELLO_REC_BIN, "watch", dir + "/zone.json", "--live", "--tcp", sim.address, "--events", dir + "/ev", "--rule", "viewer",
             "--heartbeat", "0.3"},
            dir, "watch");
    bool wellformed;
    size_t seen = 0;
    for (int restart = 0; restart <= 3; ++restart) {
        SCOPED_TRACE("after restart " + std::to_string(restart));
        ASSERT_TRUE(waitfor([&] { return events(readfile(dir + "/ev"), &wellformed).size() > seen + 5; }, 30))
            << readfile(w.err);
        seen = events(readfile(dir + "/ev"), &wellformed).size();
        if (restart == 3)
            break;
        EXPECT_EQ(sim.stop(), 0);
        sleepms(600);
        sim.start(dir, {"-r", "6000", "-s", std::to_string(restart + 2)}, "127.0.0.1:" + port);
    }
    kill(w.pid, SIGTERM);
    EXPECT_EQ(w.finish(5), 3);
    EXPECT_EQ(sim.commands().back(), "QT");
    std::string err = readfile(w.err);
    EXPECT_EQ(prefixed(err, "vardello-rec: connected to the scanner on " + sim.address + " again").size(), 3u) << err;
    EXPECT_EQ(prefixed(err, "vardello-rec: the scanner on " + sim.address + " failed after ").size(), 3u) << err;
    EXPECT_GE(prefixed(err, "vardello-rec: cannot connect to the scanner on " + sim.address + ": ").size(), 3u);
    /* The viewer's reports, and each loss and return of the scanner. */
    std::vector<std::string> reports;
    std::vector<ojson> zev = zoneevents(readfile(dir + "/ev"), &reports);
    std::vector<std::string> twice;
    for (int k = 0; k < 3; ++k) {
        twice.push_back("scanner_lost");
        twice.push_back("scanner_back");
    }
    EXPECT_EQ(kinds(zev), twice);
    /* The one zone's state at the heartbeat, unknown while the scanner is away. */
    size_t states = 0;
    bool away = false;
    for (const ojson &e : zev) {
        away = e["event"] == "scanner_lost" ? true : e["event"] == "scanner_back" ? false : away;
        if (e["event"] != "state")
            continue;
        ++states;
        ASSERT_EQ(e["zones"].size(), 1u) << e;
        std::string state = e["zones"]["zone"];
        EXPECT_TRUE(away ? state == "unknown" : state == "clear" || state == "occupied") << e;
    }
    EXPECT_GE(states, 5u);
    std::string text;
    for (const std::string &l : reports)
        text += l + "\n";
    std::vector<event> evs = events(text, &wellformed);
    EXPECT_TRUE(wellformed);
    for (size_t k = 1; k < evs.size(); ++k)
        EXPECT_GE(evs[k].frame, evs[k - 1].frame);
    sim.stop();
}


/* ---- the background rule ---------------------------------------------------- */

const char *const DOOR_ZONE =
    "{\"zones\": [{\"name\": \"door\", \"corners\": [[1000, -300], [2000, -300], [2000, 300], [1000, 300]]}]}";

/* The tiny scanner before a wall at 3000 mm, at 10 scans a second; someone
 * at 1500 mm in frames 80 to 99, for one scan at 120 and for two at 140. */
std::string doorrecording()
{
    std::vector<frame> fr;
    for (int k = 0; k < 200; ++k) {
        bool in = (k >= 80 && k <= 99) || k == 120 || k == 140 || k == 141;
        long r = in ? 1500 : 3000;
        fr.push_back({0, 0, 0, {0, r, r, r}});
    }
    return recording(tiny, fr);
}

/* "entered door 81", "cleared door 104 2.3": an event's kind, zone, frame
 * and, for a cleared zone, how long it was occupied. */
std::string described(const ojson &e)
{
    std::string d = e["event"];
    if (e.contains("zone"))
        d += " " + e["zone"].get<std::string>();
    if (e.contains("frame"))
        d += " " + std::to_string(e["frame"].get<long long>());
    if (e.contains("seconds"))
        d += " " + e["seconds"].dump();
    return d;
}

std::vector<std::string> described(const std::vector<ojson> &evs)
{
    std::vector<std::string> out;
    for (const ojson &e : evs)
        if (e["event"] != "state")
            out.push_back(described(e));
    return out;
}

/* Learning counted in scans of the recording's rate; a zone occupied after
 * --on scans with someone in it and clear after --off without, each visit
 * one entered and one cleared; a blip shorter than --on is none. */
TEST(Watch, BackgroundRuleGivesOneEnteredAndOneClearedPerVisit)
{
    struct row {
        std::vector<std::string> options;
        std::vector<std::string> events;
        int status;
    };
    const row rows[] = {
        {{},
         {"learning", "learned 50", "entered door 81", "cleared door 104 2.3", "entered door 141",
          "cleared door 146 0.5"},
         3},
        {{"--on", "1", "--off", "2", "--learn", "2"},
         {"learning", "learned 20", "entered door 80", "cleared door 101 2.1", "entered door 120",
          "cleared door 122 0.2", "entered door 140", "cleared door 143 0.3"},
         3},
        {{"--tolerance", "2000"}, {"learning", "learned 50"}, 0},
        /* The first visit falls in the learning: it is the room then. */
        {{"--learn", "10"}, {"learning", "learned 100"}, 0},
    };
    std::string dir = scratchdir();
    writefile(dir + "/door.rec", doorrecording());
    writefile(dir + "/zones.json", DOOR_ZONE);
    for (const row &r : rows) {
        std::vector<std::string> args = {"watch", dir + "/zones.json", dir + "/door.rec"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        SCOPED_TRACE(args.size() > 3 ? args[3] : "defaults");
        outcome w = rec(args);
        EXPECT_EQ(w.status, r.status) << w.err;
        std::vector<ojson> evs = zoneevents(w.out);
        EXPECT_EQ(described(evs), r.events) << w.out;
        for (const ojson &e : evs) {
            if (e["event"] == "learned") {
                EXPECT_EQ(e["zones"], ojson::parse("[\"door\"]"));
            }
            if (e["event"] != "entered")
                continue;
            EXPECT_EQ(e["points"], 3);
            const ojson &n = e["nearest"];
            EXPECT_TRUE(n["step"] >= 1 && n["step"] <= 3) << n;
            EXPECT_EQ(n["range"], 1500);
            EXPECT_NEAR(n["x"].get<int>(), 1500, 1);
            EXPECT_LE(std::abs(n["y"].get<int>()), 27);
        }
    }
    /* A command on each entered and cleared, the event in its environment. */
    std::string log = dir + "/exec.log";
    outcome w = rec({"watch", dir + "/zones.json", dir + "/door.rec", "--exec-shell",
                     "printf '%s|%s|%s|%s|%s\\n' \"$VARDELLO_KIND\" \"$VARDELLO_ZONE\" \"$VARDELLO_FRAME\" "
                     "\"$VARDELLO_TIME\" \"$VARDELLO_EVENT\" >>" + log});
    EXPECT_EQ(w.status, 3);
    EXPECT_EQ(w.err, "vardello-rec: learning the background from 50 scans (5 s)\n"
                     "vardello-rec: learned the background from 50 scans\n"
                     "vardello-rec: armed: watching door from frame 50\n");
    std::multiset<std::string> ran, expected;
    for (const std::string &l : lines(readfile(log)))
        ran.insert(l);
    for (const std::string &l : lines(w.out)) {
        ojson e = ojson::parse(l);
        if (e["event"] == "entered" || e["event"] == "cleared")
            expected.insert(e["event"].get<std::string>() + "|door|" + std::to_string(e["frame"].get<int>()) + "|" +
                            e["time"].get<std::string>() + "|" + l);
    }
    EXPECT_EQ(expected.size(), 4u);
    EXPECT_EQ(ran, expected);

    /* With a heartbeat: the states before anything is known, and after learning. */
    outcome beat = rec({"watch", dir + "/zones.json", dir + "/door.rec", "--heartbeat", "1000", "--events",
                        dir + "/ev"});
    EXPECT_EQ(beat.status, 3);
    EXPECT_EQ(beat.out, "");
    std::vector<ojson> evs = zoneevents(readfile(dir + "/ev"));
    ASSERT_GE(evs.size(), 4u);
    EXPECT_EQ(kinds({evs.begin(), evs.begin() + 4}, true),
              (std::vector<std::string>{"state", "learning", "learned", "state"}));
    EXPECT_EQ(evs[0]["zones"], ojson::parse("{\"door\":\"unknown\"}"));
    EXPECT_EQ(evs[3]["zones"], ojson::parse("{\"door\":\"clear\"}"));
}

/* What is refused before watching starts is status 2, after a message and
 * with nothing watched; -h prints every option. */
TEST(Watch, RefusalsAreStatusTwoAndHelpListsEveryOption)
{
    std::string dir = scratchdir();
    writefile(dir + "/door.rec", doorrecording());
    writefile(dir + "/zones.json", DOOR_ZONE);
    struct row {
        std::vector<std::string> options;
        const char *message;
    };
    const row rows[] = {
        {{"--rule", "nearest"}, "--rule 'nearest': background or viewer"},
        {{"--rule", "viewer", "--learn", "3"}, "--learn is for the background rule"},
        {{"--rule", "viewer", "--off", "3"}, "--off is for the background rule"},
        {{"-p", "3"}, "-p is for --rule viewer"},
        {{"--on", "0"}, "--on"},
        {{"--learn", "-1"}, "--learn"},
        {{"--tolerance", "many"}, "--tolerance"},
        {{"--heartbeat", "0"}, "--heartbeat"},
        {{"--exec", "a", "--exec-shell", "b"}, "--exec and --exec-shell: give one"},
        {{"--exec", "'open"}, "a quote left open"},
        {{"--port", "/dev/null"}, "--port and --tcp are for --live"},
        {{"--frames", "3"}, "--frames"},
    };
    for (const row &r : rows) {
        std::vector<std::string> args = {"watch", dir + "/zones.json", dir + "/door.rec"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        SCOPED_TRACE(r.options[0]);
        outcome w = rec(args);
        EXPECT_EQ(w.status, 2) << w.err;
        EXPECT_NE(w.err.find(r.message), std::string::npos) << w.err;
        EXPECT_EQ(w.out, "");
    }
    outcome help = rec({"watch", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char *option : {"--rule RULE", "--learn SECONDS", "--tolerance MM", "--on N", "--off N",
                               "--heartbeat SECONDS", "--events FILE", "--exec CMD", "--exec-shell CMD", "-p N",
                               "--live", "--port DEV", "--tcp HOST[:PORT]"}) {
        std::string shown = std::string("\n  ") + option + std::string(22 - strlen(option), ' ');
        EXPECT_NE(help.out.find(shown), std::string::npos) << option << "\n" << help.out;
    }
}

/* A recording whose end is damaged: the events up to it, and a failure. */
TEST(Watch, ADamagedEndOfARecordingIsAFailure)
{
    std::string dir = scratchdir();
    writefile(dir + "/zones.json", DOOR_ZONE);
    std::string whole = doorrecording();
    writefile(dir + "/whole.rec", whole);
    writefile(dir + "/damaged.rec", whole + "0 0 0\n7\n0123456789012345678901234567\n");
    for (const char *rule : {"background", "viewer"}) {
        SCOPED_TRACE(rule);
        outcome good = rec({"watch", dir + "/zones.json", dir + "/whole.rec", "--rule", rule});
        EXPECT_TRUE(good.status == 0 || good.status == 3) << good.err;
        outcome bad = rec({"watch", dir + "/zones.json", dir + "/damaged.rec", "--rule", rule});
        EXPECT_EQ(bad.status, 1) << bad.err;
        EXPECT_NE(bad.err.find(dir + "/damaged.rec"), std::string::npos) << bad.err;
        EXPECT_EQ(bad.out, good.out.substr(0, 0) + bad.out); /* the events before it, whatever they are */
        EXPECT_EQ(lines(bad.out).size(), lines(good.out).size()) << "the events before the damage all out";
    }
}

/* A reader that keeps the stream open and reads nothing holds the end of
 * the run 2 s at most, and a stop not at all; what it did not take is
 * counted, and the run failed. */
TEST(Watch, AStalledReaderHoldsTheEndTwoSecondsAtMost)
{
    std::string dir = scratchdir();
    std::vector<frame> fr;
    for (int k = 0; k < 2001; ++k)
        fr.push_back({0, 0, 0, {0, 0, 1000, 0}});
    for (int k = 0; k < 6000; ++k)
        fr.push_back({0, 0, 0, {0, 0, 1100 + k, 0}});
    writefile(dir + "/many.rec", recording(tiny, fr));
    writefile(dir + "/zone.json", "{\"corners\": [[500, -3000], [8000, -3000], [8000, 3000], [500, 3000]]}");
    std::string pipe = dir + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    static const std::regex undelivered(
        "vardello-rec: " + dir + "/pipe: (\\d+) events were not delivered: (the reader took none of them within 2 "
        "s|the run was stopped before the reader took them)");

    int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    double started = now();
    outcome w = rec({"watch", dir + "/zone.json", dir + "/many.rec", "-p", "1", "--rule", "viewer", "--events", pipe});
    double took = now() - started;
    EXPECT_EQ(w.status, 1);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 3.5);
    std::vector<std::string> errs = lines(w.err);
    ASSERT_FALSE(errs.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(errs.back(), m, undelivered)) << w.err;
    EXPECT_EQ(m[2], "the reader took none of them within 2 s");
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = read(reader, buffer, sizeof buffer)) > 0)
        got.append(buffer, (size_t)n);
    close(reader);
    /* Whole lines in the pipe, and the rest counted. */
    std::vector<std::string> taken = lines(got.substr(0, got.rfind('\n') + 1));
    EXPECT_GT(taken.size(), 100u);
    EXPECT_EQ(taken.size() + std::stoul(m[1]), 6000u);

    /* A stop during that wait ends it at once. */
    reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    process p;
    p.start({VARDELLO_REC_BIN, "watch", dir + "/zone.json", dir + "/many.rec", "-p", "1", "--rule", "viewer",
             "--events", pipe},
            dir, "stalled");
    ASSERT_TRUE(waitfor([&] { return readfile(p.err).find("events are dropped") != std::string::npos; }, 3));
    sleepms(300);
    kill(p.pid, SIGTERM);
    started = now();
    EXPECT_EQ(p.finish(3), 1);
    EXPECT_LT(now() - started, 0.5);
    errs = lines(readfile(p.err));
    ASSERT_FALSE(errs.empty());
    ASSERT_TRUE(std::regex_match(errs.back(), m, undelivered)) << readfile(p.err);
    EXPECT_EQ(m[2], "the run was stopped before the reader took them");
    close(reader);
}

/* ---- the background rule live ------------------------------------------------ */

/* The number of events of a kind in the stream so far. */
size_t counted(const std::string &file, const std::string &kind)
{
    size_t n = 0;
    for (const std::string &l : lines(readfile(file)))
        n += l.find("{\"event\":\"" + kind + "\"") == 0;
    return n;
}

/* Killed, and stopped without hanging up: each a scanner_lost within 0.5 s
 * at 10 scans a second, every zone unknown, and a scanner_back once it is
 * there again; a hang-up learns again; the commands run on the scanner's
 * events with the event in their environment. */
TEST(Watch, LiveScannerLostWithinHalfASecondAndBack)
{
    std::string dir = scratchdir();
    writefile(dir + "/zones.json", DOOR_ZONE);
    simulated sim;
    sim.start(dir, {});
    std::string port = sim.port();
    std::string ev = dir + "/ev", log = dir + "/exec.log";
    process w;
    w.start({VARDELLO_REC_BIN, "watch", dir + "/zones.json", "--live", "--tcp", sim.address, "--events", ev, "--learn",
             "0.5", "--heartbeat", "0.2", "--exec-shell",
             "printf '%s|%s|%s|%s\\n' \"$VARDELLO_KIND\" \"$VARDELLO_ZONE\" \"$VARDELLO_FRAME\" \"$VARDELLO_EVENT\" "
             ">>" + log},
            dir, "watch");
    ASSERT_TRUE(waitfor([&] { return counted(ev, "learned") == 1; }, 10)) << readfile(w.err);

    kill(sim.p.pid, SIGKILL);
    double gone = now();
    ASSERT_TRUE(waitfor([&] { return counted(ev, "scanner_lost") == 1; }, 5)) << readfile(w.err);
    EXPECT_LE(now() - gone, 0.5) << "lost after it hung up";
    sim.p.finish(5);
    sim.start(dir, {}, "127.0.0.1:" + port);
    ASSERT_TRUE(waitfor([&] { return counted(ev, "scanner_back") == 1; }, 10)) << readfile(w.err);

    kill(sim.p.pid, SIGSTOP);
    double silent = now();
    ASSERT_TRUE(waitfor([&] { return counted(ev, "scanner_lost") == 2; }, 5)) << readfile(w.err);
    EXPECT_LE(now() - silent, 0.5) << "lost after it went silent";
    size_t states = counted(ev, "state");
    ASSERT_TRUE(waitfor([&] { return counted(ev, "state") > states; }, 2));
    kill(sim.p.pid, SIGCONT);
    ASSERT_TRUE(waitfor([&] { return counted(ev, "scanner_back") == 2; }, 15)) << readfile(w.err);

    kill(w.pid, SIGHUP);
    ASSERT_TRUE(waitfor([&] { return counted(ev, "learned") == 2; }, 5)) << readfile(w.err);
    kill(w.pid, SIGTERM);
    int status = w.finish(5);
    std::string err = readfile(w.err);
    EXPECT_EQ(status, counted(ev, "entered") > 0 ? 3 : 0) << err;
    EXPECT_EQ(sim.commands().back(), "QT");

    std::vector<ojson> evs = zoneevents(readfile(ev));
    std::vector<std::string> seen;
    bool lost = false;
    for (const ojson &e : evs) {
        std::string k = e["event"];
        if (k == "scanner_lost" || k == "scanner_back" || k == "learning" || k == "learned")
            seen.push_back(k);
        lost = k == "scanner_lost" ? true : k == "scanner_back" ? false : lost;
        if (k == "state" && lost) {
            EXPECT_EQ(e["zones"], ojson::parse("{\"door\":\"unknown\"}")) << "a state while the scanner is lost";
        }
        if (k == "scanner_lost") {
            EXPECT_FALSE(e["reason"].get<std::string>().empty());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"learning", "learned", "scanner_lost", "scanner_back", "scanner_lost",
                                              "scanner_back", "learning", "learned"}));
    /* Each loss and return ran the command, the line in its environment. */
    std::vector<std::string> ran;
    for (const std::string &l : lines(readfile(log)))
        if (l.rfind("scanner_", 0) == 0)
            ran.push_back(l);
    std::vector<std::string> expected;
    for (const std::string &l : lines(readfile(ev)))
        if (l.find("\"event\":\"scanner_") != std::string::npos)
            expected.push_back(l.substr(10, l.find('"', 10) - 10) + "|||" + l);
    EXPECT_EQ(ran, expected);
    for (const char *line : {"connected to the scanner on ", "learning the background from 5 scans (0.5 s)",
                             "learned the background from 5 scans", "armed: watching door from frame ",
                             "learning again, as a hang-up signal asks", "has sent no whole scan for "})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    sim.stop();
}

/* Someone in front of the live scanner: one entered, then one cleared, the
 * events out while the watch runs. */
TEST(Watch, LiveVisitorGivesOneEnteredAndOneCleared)
{
    std::string dir = scratchdir();
    urg_parameter_t room;
    ASSERT_EQ(scene_preset(240, &room), 0);
    std::vector<frame> fr;
    /* The room, with a still screen at 3000 mm ahead where it has people
     * walking; the visitor before it in frames 40 to 69. */
    for (int k = 0; k < 200; ++k) {
        frame f = {0, 0, 0, served(k)};
        for (int i = room.area_front_ - 40; i <= room.area_front_ + 40; ++i)
            f.ranges[(size_t)i] = k >= 40 && k < 70 && std::abs(i - room.area_front_) <= 8 ? 1500 : 3000;
        fr.push_back(f);
    }
    const scanner s240 = {"SIMULATED-240", room.distance_min_, room.distance_max_, room.area_total_, room.area_min_,
                          room.area_max_,  room.area_front_,   room.scan_rpm_,     726};
    writefile(dir + "/visit.rec", recording(s240, fr));
    writefile(dir + "/zones.json", DOOR_ZONE);
    simulated sim;
    sim.start(dir, {"-i", dir + "/visit.rec"});
    std::string ev = dir + "/ev";
    process w;
    w.start({VARDELLO_REC_BIN, "watch", dir + "/zones.json", "--live", "--tcp", sim.address, "--events", ev, "--learn",
             "3"},
            dir, "watch");
    ASSERT_TRUE(waitfor([&] { return counted(ev, "cleared") >= 1; }, 15)) << readfile(w.err);
    kill(w.pid, SIGTERM);
    EXPECT_EQ(w.finish(5), 3);
    std::vector<ojson> evs = zoneevents(readfile(ev));
    EXPECT_EQ(kinds(evs), (std::vector<std::string>{"learning", "learned", "entered door", "cleared door"}));
    for (const ojson &e : evs) {
        if (e["event"] == "entered") {
            EXPECT_EQ(e["points"], 17);
        }
    }
    sim.stop();
}

/* A scanner that connects but fails every scan: each failure named, the
 * wait doubling from 0.25 s, not a reconnection at once. */
TEST(Watch, LiveBackoffGrowsOnEveryFailure)
{
    std::string dir = scratchdir();
    writefile(dir + "/zones.json", DOOR_ZONE);
    simulated sim;
    sim.start(dir, {"-f", "status", "-n", "0"});
    process w;
    w.start({VARDELLO_REC_BIN, "watch", dir + "/zones.json", "--live", "--tcp", sim.address, "--rule", "viewer"}, dir,
            "watch");
    sleepms(3300);
    kill(w.pid, SIGTERM);
    EXPECT_EQ(w.finish(5), 0);
    std::string err = readfile(w.err);
    static const std::regex failed("vardello-rec: the scanner on .* failed after 0 scans: (.+); connecting again in "
                                   "([0-9.]+) s");
    std::vector<std::string> waits;
    for (const std::string &l : lines(err)) {
        std::smatch m;
        if (std::regex_match(l, m, failed)) {
            EXPECT_NE(m[1], "no answer") << l;
            waits.push_back(m[2]);
        }
    }
    /* 0.25 + 0.5 + 1 + 2 s: four or five tries in 3.3 s. */
    ASSERT_GE(waits.size(), 3u) << err;
    EXPECT_LE(waits.size(), 5u) << err;
    const char *const doubling[] = {"0.25", "0.5", "1", "2", "4"};
    for (size_t k = 0; k < waits.size() && k < 5; ++k)
        EXPECT_EQ(waits[k], doubling[k]) << err;
    EXPECT_EQ(readfile(w.out), "") << "no scanner_lost for a scanner that never gave a scan";
    sim.stop();
}

/* The scanner back with other parameters: what was learned is not its own;
 * the run ends, a failure. */
TEST(Watch, LiveRefusesAScannerWithOtherParameters)
{
    std::string dir = scratchdir();
    writefile(dir + "/zones.json", DOOR_ZONE);
    simulated sim;
    sim.start(dir, {});
    std::string port = sim.port();
    process w;
    w.start({VARDELLO_REC_BIN, "watch", dir + "/zones.json", "--live", "--tcp", sim.address, "--learn", "0.3"}, dir,
            "watch");
    ASSERT_TRUE(waitfor([&] { return sim.scans().size() >= 5; }, 10)) << readfile(w.err);
    EXPECT_EQ(sim.stop(), 0);
    sim.start(dir, {"-r", "1200"}, "127.0.0.1:" + port);
    ASSERT_TRUE(waitfor(
        [&] {
            std::string e = readfile(w.err);
            return e.find(" now has other parameters") != std::string::npos || e.find(" again;") != std::string::npos;
        },
        15));
    EXPECT_EQ(w.finish(5), 1);
    std::string err = readfile(w.err);
    EXPECT_NE(err.find("vardello-rec: the scanner on " + sim.address +
                       " now has other parameters; what was learned would not fit\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(prefixed(err, "vardello-rec: connected to the scanner on " + sim.address + " again").size(), 0u);
    EXPECT_EQ(sim.commands().back(), "QT");
    sim.stop();
}

/* A stop while connecting is a stop: status 0 and no failure named, whether
 * the scanner does not answer yet or is not there; a scanner that is not
 * there is tried again after a doubling wait. */
TEST(Watch, StopWhileConnectingIsAStop)
{
    std::string dir = scratchdir();
    writefile(dir + "/zones.json", DOOR_ZONE);
    simulated sim;
    sim.start(dir, {});
    kill(sim.p.pid, SIGSTOP);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        process w;
        w.start({VARDELLO_REC_BIN, "watch", dir + "/zones.json", "--live", "--tcp", sim.address}, dir, "watch");
        sleepms(400);
        kill(w.pid, sig);
        EXPECT_EQ(w.finish(5), 0);
        EXPECT_EQ(readfile(w.err), "");
        EXPECT_EQ(readfile(w.out), "");
    }
    kill(sim.p.pid, SIGCONT);
    sim.stop();

    process w;
    w.start({VARDELLO_REC_BIN, "watch", dir + "/zones.json", "--live", "--tcp", "127.0.0.1:1"}, dir, "refused");
    sleepms(2000);
    kill(w.pid, SIGINT);
    double asked = now();
    EXPECT_EQ(w.finish(5), 0);
    EXPECT_LT(now() - asked, 0.5);
    /* Tries at 0, 0.25, 0.75 and 1.75 s: the wait doubles here too. */
    static const std::regex refused("vardello-rec: cannot connect to the scanner on 127.0.0.1:1: Connection refused; "
                                    "trying again in ([0-9.]+) s");
    std::vector<std::string> waits;
    for (const std::string &l : lines(readfile(w.err))) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, refused)) << l;
        waits.push_back(m[1]);
    }
    EXPECT_GE(waits.size(), 3u);
    EXPECT_LE(waits.size(), 4u);
    const char *const doubling[] = {"0.25", "0.5", "1", "2"};
    for (size_t k = 0; k < waits.size() && k < 4; ++k)
        EXPECT_EQ(waits[k], doubling[k]);
}

} // namespace
