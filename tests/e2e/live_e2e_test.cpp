/*
 * The real program live, as a user runs it against a scanner: the simulated
 * scanner linked at the fixed port, its commands and scans logged, and what
 * the program records, prints and ends with checked against what was served.
 * One scanner at a time: these tests share the port and run one by one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Vardello.h"
#include "harness.h"
#include "scene.h"

namespace {

const char *const PORT = "/dev/ttyACM0";
const std::string GD = "GD0044072501";
const unsigned SEED = 1; /* the simulator's default */
/* A recording of the 240-degree scanner: header, then frames of 726 steps. */
const size_t HEADER_BYTES = 5 + 1512 + 1 + 4 + 108 + 1 + 4;
const size_t FRAME_BYTES = 6 + 4 + 4 * 726 + 1;

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool portfree()
{
    struct stat st;
    return lstat(PORT, &st) != 0;
}

std::vector<std::string> lines(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (text.compare(start, prefix.size(), prefix) == 0)
            out.push_back(text.substr(start + prefix.size(), end - start - prefix.size()));
    return out;
}

/* The frames of a recording, read back through the program's own reader,
 * which must take its header as that of the simulated room's scanner. */
std::vector<std::vector<long>> framesof(const std::string &path)
{
    std::vector<std::vector<long>> frames;
    readback r = readrecording(path);
    EXPECT_TRUE(r.accepted) << path;
    if (!r.accepted)
        return frames;
    urg_parameter_t room;
    scene_preset(240, &room);
    EXPECT_EQ(std::memcmp(&r.params, &room, sizeof room), 0) << "the header does not carry the scanner's parameters";
    EXPECT_EQ(r.data_max, 726);
    for (const frame &f : r.frames) {
        EXPECT_EQ(f.x, 0);
        EXPECT_EQ(f.y, 0);
        EXPECT_EQ(f.phi, 0);
        frames.push_back(f.ranges);
    }
    return frames;
}

/* What the room's scanner gave for scan k, as a live recording holds it:
 * nothing but zeros outside the measured steps. */
std::vector<long> served(int k)
{
    urg_parameter_t room;
    scene_preset(240, &room);
    std::vector<long> scan(726, -1);
    scene_scan(&room, k, SEED, scan.data());
    for (int i = 0; i < 44; ++i)
        scan[i] = 0;
    return scan;
}

/* When things happened while the program ran; -1 when they did not. */
struct timeline {
    double nthscan = -1;
    double fault = -1;
    double exited = -1;
};

class LiveScanner : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to link the simulated scanner at " << PORT;
        if (!portfree())
            GTEST_SKIP() << PORT << " exists: a scanner, or another simulated one, is attached";
        dir = scratchdir();
    }

    void TearDown() override
    {
        stopsim(SIGTERM);
    }

    /* The simulated scanner at the port, logging; skipped when the port was
     * taken in the meantime. */
    void startsim(const std::vector<std::string> &args)
    {
        simout = dir + "/sim.out";
        simerr = dir + "/sim.err";
        startup how;
        how.outpath = simout;
        how.errpath = simerr;
        std::vector<std::string> argv = {SIMSCANNER_BIN, "-L", "-v"};
        argv.insert(argv.end(), args.begin(), args.end());
        simrun = startcaptured(argv, how);
        sim = simrun.pid;
        double end = now() + 5;
        while (now() < end) {
            if (lines(simlog(), std::string(PORT) + " -> ").size() == 1)
                return;
            if (!stillrunning(simrun)) {
                sim = -1;
                std::string err = readfile(simerr);
                if (err.find("exists") != std::string::npos)
                    GTEST_SKIP() << PORT << " was taken before the scanner could link it";
                FAIL() << "the simulated scanner did not start: " << err;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the simulated scanner did not show its link";
    }

    /* Ends it as a user would; it must take its link away. */
    void stopsim(int signal)
    {
        if (sim <= 0)
            return;
        int status = stop(simrun, signal, 3);
        if (status < 0)
            ADD_FAILURE() << "the simulated scanner did not stop";
        sim = -1;
        EXPECT_EQ(status, 0) << readfile(simerr);
        EXPECT_TRUE(portfree()) << "the scanner's link was left at " << PORT;
    }

    std::string simlog() { return readfile(simout); }
    std::vector<std::string> commands() { return lines(simlog(), "command "); }
    std::vector<int> scans()
    {
        std::vector<int> out;
        for (const std::string &s : lines(simlog(), "scan "))
            out.push_back(std::stoi(s));
        return out;
    }

    /* Follows the run until the program ends, without reaping it so that
     * finish still can. */
    timeline watch(const running &r, int nscans, double seconds)
    {
        timeline t;
        double end = now() + seconds;
        while (now() < end) {
            std::string log = simlog();
            if (t.nthscan < 0 && (int)lines(log, "scan ").size() >= nscans)
                t.nthscan = now();
            if (t.fault < 0 && !lines(log, "fault ").empty())
                t.fault = now();
            siginfo_t info = {};
            if (waitid(P_PID, (id_t)r.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == r.pid) {
                t.exited = now();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return t;
    }

    /* Whether a program of a test suite running beside this one spoke on
     * the port meanwhile: a second connection, or scans asked for by someone
     * while ours was refused at start-up. Then nothing here can be judged. */
    bool disturbed(const outcome &o)
    {
        std::vector<std::string> seen = commands();
        return std::count(seen.begin(), seen.end(), "SCIP2.0") > 1 ||
               (o.status != 0 && std::count(seen.begin(), seen.end(), GD) > 0);
    }

    /* The recording holds exactly the scans the scanner sent, whole. */
    void expectrecorded(const std::string &path, const std::vector<int> &sent)
    {
        EXPECT_EQ(readfile(path).size(), HEADER_BYTES + sent.size() * FRAME_BYTES);
        std::vector<std::vector<long>> frames = framesof(path);
        ASSERT_EQ(frames.size(), sent.size());
        for (size_t k = 0; k < sent.size(); ++k)
            EXPECT_TRUE(frames[k] == served(sent[k])) << "frame " << k << " is not scan " << sent[k];
    }

    std::string dir, simout, simerr;
    running simrun;
    pid_t sim = -1;
};

#define SKIP_IF_DISTURBED(o)                                                                                           \
    do {                                                                                                               \
        if (disturbed(o))                                                                                              \
            GTEST_SKIP() << "another program used " << PORT << " during the test";                                    \
    } while (0)

#define START_SIM(...)                                                                                                 \
    do {                                                                                                               \
        startsim(__VA_ARGS__);                                                                                         \
        if (IsSkipped() || HasFatalFailure())                                                                          \
            return;                                                                                                    \
    } while (0)

TEST_F(LiveScanner, ThreeFramesAreTheScansServedAndReplayAsRecorded)
{
    START_SIM({});
    std::string rec = dir + "/live.rec";
    running r = start({"-l", "3", "-o", rec});
    timeline t = watch(r, 3, 20);
    outcome o = finish(r, 5);
    SKIP_IF_DISTURBED(o);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Disconnecting.\n");
    EXPECT_EQ(count(o.out, "numelements adesso vale "), 3);
    ASSERT_GT(t.nthscan, 0);
    EXPECT_LT(t.exited - t.nthscan, 1.0) << "the run went on after its third scan";
    EXPECT_EQ(commands(), (std::vector<std::string>{"QT", "SCIP2.0", "PP", "BM", GD, GD, GD, "QT"}));
    expectrecorded(rec, scans());

    outcome replay = runprogram({"-i", rec});
    EXPECT_EQ(replay.status, 0);
    EXPECT_EQ(replay.err, "End of file reached.\n");
    EXPECT_EQ(count(replay.out, "numelements adesso vale "), 3);
    outcome copy = runprogram({"-i", rec, "-o", dir + "/copy.rec"});
    EXPECT_EQ(copy.status, 0);
    EXPECT_TRUE(readfile(dir + "/copy.rec") == readfile(rec)) << "the copy differs from the live recording";
}

TEST_F(LiveScanner, ZeroBudgetConnectsAndAsksForNoScan)
{
    START_SIM({});
    std::string rec = dir + "/live.rec";
    outcome o = runprogram({"-l", "0", "-o", rec}, 20);
    SKIP_IF_DISTURBED(o);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Disconnecting.\n");
    EXPECT_EQ(commands(), (std::vector<std::string>{"QT", "SCIP2.0", "PP", "QT"}));
    expectrecorded(rec, {});
    stopsim(SIGINT);
}

/* Esc is seen at the next frame: the scan asked for is still read, recorded
 * and drawn, then the laser goes off. */
TEST_F(LiveScanner, EscapeFinishesTheFrameInHand)
{
    START_SIM({});
    std::string rec = dir + "/live.rec";
    running r = start({"-l", "-1", "-o", rec});
    std::string window = findwindow(20);
    ASSERT_FALSE(window.empty()) << "no window titled Tessival1 appeared";
    ASSERT_TRUE(waitforoutput(r, "numelements adesso vale", 4, 20));
    sendkey(window, "Escape");
    outcome o = finish(r, 3);
    SKIP_IF_DISTURBED(o);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Disconnecting.\n");
    std::vector<int> sent = scans();
    EXPECT_EQ(count(o.out, "numelements adesso vale "), (int)sent.size());
    std::vector<std::string> seen = commands();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "QT");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), GD), (long)sent.size()) << "a scan asked for was not taken";
    expectrecorded(rec, sent);
}

/* Esc at the start of the third frame, handed over by the event shim: that
 * frame's scan is still asked for, read, recorded and drawn, and no fourth. */
TEST_F(LiveScanner, EscapeAtAKnownFrameFinishesThatFrameOnly)
{
    START_SIM({});
    std::string rec = dir + "/live.rec";
    launch shim;
    shim.env = {{"LD_PRELOAD", EVENTSHIM}, {"E2E_STOP_AT", "3"}, {"E2E_SWAP_LOG", dir + "/swaps"}};
    outcome o = runprogram({"-l", "-1", "-o", rec}, shim, 20);
    SKIP_IF_DISTURBED(o);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Disconnecting.\n");
    EXPECT_EQ(count(o.out, "numelements adesso vale "), 3);
    EXPECT_EQ(commands(), (std::vector<std::string>{"QT", "SCIP2.0", "PP", "BM", GD, GD, GD, "QT"}));
    std::vector<int> sent = scans();
    EXPECT_EQ(sent.size(), 3u);
    expectrecorded(rec, sent);
    EXPECT_EQ(readfile(dir + "/swaps"), "swap 1 in frame 1\nswap 2 in frame 2\nswap 3 in frame 3\n");
}

class LiveFault : public LiveScanner, public ::testing::WithParamInterface<const char *> {};

TEST_P(LiveFault, KeepsTheGoodFramesAndEndsSoon)
{
    START_SIM({"-f", GetParam(), "-n", "2"});
    std::string rec = dir + "/live.rec";
    running r = start({"-o", rec});
    timeline t = watch(r, 2, 20);
    outcome o = finish(r, 5);
    SKIP_IF_DISTURBED(o);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Cannot get data.\nDisconnecting.\n");
    EXPECT_EQ(count(o.out, "numelements adesso vale "), 2);
    ASSERT_GT(t.fault, 0) << "the scanner never failed";
    EXPECT_LT(t.exited - t.fault, 2.0) << "the run took too long to end after the fault";
    expectrecorded(rec, scans());
}

INSTANTIATE_TEST_SUITE_P(LiveScanner, LiveFault, ::testing::Values("stop", "close", "sum", "status", "garbage"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

/* Another program left the scanner streaming: it is stopped, then the run
 * goes on as usual. */
TEST_F(LiveScanner, StreamingScannerIsStoppedAndTheRunGoesOn)
{
    START_SIM({"-c"});
    double end = now() + 5;
    while (scans().size() < 2 && now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(scans().size(), 2u) << "the scanner is not streaming";
    std::string rec = dir + "/live.rec";
    outcome o = runprogram({"-l", "3", "-o", rec}, 20);
    SKIP_IF_DISTURBED(o);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Disconnecting.\n");
    std::vector<std::string> seen = commands();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "QT");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), GD), 3);
    std::vector<int> sent = scans();
    ASSERT_GE(sent.size(), 3u);
    expectrecorded(rec, std::vector<int>(sent.end() - 3, sent.end()));
}

/* A second program on the port is turned away before it says anything, and
 * the first runs on undisturbed. */
TEST_F(LiveScanner, SecondProgramOnThePortIsRefused)
{
    START_SIM({});
    std::string rec = dir + "/live.rec";
    running first = start({"-l", "-1", "-o", rec});
    ASSERT_TRUE(waitforoutput(first, "numelements adesso vale", 2, 20));
    outcome second = runprogram({"-l", "1"}, 20);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Cannot initialize URG device on port /dev/ttyACM0.\n");
    kill(first.pid, SIGINT);
    outcome o = finish(first, 3);
    SKIP_IF_DISTURBED(o);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Disconnecting.\n");
    std::vector<std::string> seen = commands();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "SCIP2.0"), 1) << "the second program spoke to the scanner";
    std::vector<int> sent = scans();
    EXPECT_EQ(count(o.out, "numelements adesso vale "), (int)sent.size());
    expectrecorded(rec, sent);
}

/* A scanner whose steps no scan command can name (the command carries
 * four digits) is refused at start-up with the viewer's own message, before
 * any scan is asked for. */
TEST_F(LiveScanner, StepsNoScanCanNameAreRefusedAtStartUp)
{
    const scanner wide = {"E2E FIXTURE", 20, 5600, 4000, 9000, 10000, 9500, 600, 10001};
    writerec(dir + "/wide.rec", wide, {frame{0, 0, 0, std::vector<long>(10001, 1000)}});
    START_SIM({"-i", dir + "/wide.rec"});
    outcome o = runprogram({"-l", "3"}, 20);
    SKIP_IF_DISTURBED(o);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Cannot initialize URG device on port /dev/ttyACM0.\n");
    EXPECT_EQ(commands(), (std::vector<std::string>{"QT", "SCIP2.0", "PP"}));
}

TEST(Live, WithoutScannerFailsAtStartUp)
{
    struct stat st;
    if (stat(PORT, &st) == 0)
        GTEST_SKIP() << "a device is attached at " << PORT;
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-l", "0", "-o", "/dev/null"}}) {
        outcome o = runprogram(args);
        if (!portfree())
            GTEST_SKIP() << "a scanner appeared at " << PORT << " during the test";
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Cannot initialize URG device on port /dev/ttyACM0.\n");
    }
}

} // namespace
