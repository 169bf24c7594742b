/*
 * The simulated scanner against the project's own serial layer: what it
 * serves decodes to the scenes and recordings it was given, at the head's
 * pace; its faults fail the layer as a broken scanner would; a scanner left
 * streaming is stopped at connect; and its link never touches what it did
 * not make.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Vardello.h"
#include "scene.h"
#include "simscanner.h"
#include "urg_timing.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string readall(FILE *f)
{
    std::string out;
    rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    return out;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/* A scanner of four steps, 1 to 3 measured, written with the program's writer. */
std::string tinyrecording(const std::string &dir, const std::vector<std::vector<long>> &frames, bool cutlast)
{
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.sensor_type, "TINY\nSCANNER");
    params.distance_min_ = 20;
    params.distance_max_ = 5600;
    params.area_total_ = 8;
    params.area_min_ = 1;
    params.area_max_ = 3;
    params.area_front_ = 2;
    params.scan_rpm_ = 600;
    usescanner(&params, 4);
    std::string path = dir + "/tiny.rec";
    FILE *f = fopen(path.c_str(), "wb");
    std::vector<long> scan(4);
    data = scan.data();
    recordheader(f);
    for (const std::vector<long> &fr : frames) {
        scan = fr;
        data = scan.data();
        recordframe(f);
    }
    fclose(f);
    data = nullptr;
    if (cutlast) {
        f = fopen(path.c_str(), "ab");
        fputs("0 0 0\n4\n\x01\x02", f);
        fclose(f);
    }
    return path;
}

class SimScanner : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::memset(&urg_, 0, sizeof urg_);
        urg_.serial_.fd_ = -1;
        /* A scan waits at most a turn (100 ms) and comes in a few ms: a
         * broken or silent scanner need not cost the layer's full seconds. */
        urg_timeouts_t t;
        urg_defaultTimeouts(&t);
        t.reply_ms = 400;
        t.laser_off_ms = 300;
        urg_setTimeouts(&t);
        char templ[] = "/tmp/simscanner-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        dir_ = templ;
        log_ = tmpfile();
        ASSERT_TRUE(log_);
    }

    void TearDown() override
    {
        urg_disconnect(&urg_);
        halt();
        if (ready_) {
            scanner_free(&sim_);
            port_close(&port_);
            source_close(&source_);
        }
        fclose(log_);
        urg_setTimeouts(nullptr);
        std::error_code failed;
        std::filesystem::remove_all(dir_, failed);
        EXPECT_FALSE(failed) << dir_;
    }

    /* The synthetic room, or the recording at path. */
    void open(const std::string &recording = "")
    {
        std::string why;
        if (recording.empty())
            ASSERT_EQ(source_scene(&source_, 240, 7), 0);
        else
            ASSERT_EQ(source_recording(&source_, recording.c_str(), &why), 0) << why;
        ASSERT_EQ(port_open(&port_, &why), 0) << why;
        ASSERT_EQ(scanner_init(&sim_, &source_, &port_), 0);
        sim_.log = log_;
        ready_ = true;
    }

    void serve()
    {
        thread_ = std::thread([this] { scanner_run(&sim_, &stop_); });
    }

    /* The log so far, read beside the scanner's own writes, without moving
     * its position. */
    std::string logsofar()
    {
        std::string out;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(log_), buffer, sizeof buffer, at)) > 0; at += n)
            out.append(buffer, (size_t)n);
        return out;
    }

    /* Whether the log holds n lines of text within seconds. */
    bool waitforlog(const std::string &text, int n, double seconds)
    {
        auto start = clock_type::now();
        while (count(logsofar(), text) < n) {
            if (seconds_since(start) > seconds)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    /* Stops the scanner; afterwards its log may be read. */
    std::string halt()
    {
        stop_.store(true);
        if (thread_.joinable()) {
            /* An empty line wakes the scanner to see the stop at once,
             * rather than at the end of its longest wait. */
            int fd = urg_.serial_.fd_ >= 0 ? -1 : ::open(port_.path, O_WRONLY | O_NOCTTY | O_NONBLOCK);
            if (write(fd >= 0 ? fd : urg_.serial_.fd_, "\n", 1) < 0) {
                /* it ends at its wait's end instead */
            }
            if (fd >= 0)
                close(fd);
            thread_.join();
        }
        return readall(log_);
    }

    void connect()
    {
        ASSERT_EQ(urg_connect(&urg_, port_.path, 115200), 0) << urg_.serial_.error_string_;
        ASSERT_EQ(urg_parameters(&urg_, &params_), 0) << urg_.serial_.error_string_;
    }

    /* One scan through the layer; its number from its time stamp. */
    int scan(std::vector<long> *out, int kind = URG_GD)
    {
        out->assign((size_t)urg_dataMax(&urg_), -7);
        if (urg_requestData(&urg_, kind, URG_FIRST, URG_LAST) < 0 ||
            urg_receiveData(&urg_, out->data(), (int)out->size()) < 0)
            return -1;
        return (int)(urg_.last_timestamp_ / sim_.period_ms) - 1;
    }

    std::string dir_;
    FILE *log_ = nullptr;
    simsource source_;
    simport port_;
    simscanner sim_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    urg_t urg_;
    urg_parameter_t params_;
};

TEST_F(SimScanner, ServesTheRoomAtTheHeadsPace)
{
    open();
    serve();
    connect();
    urg_parameter_t room;
    ASSERT_EQ(scene_preset(240, &room), 0);
    EXPECT_EQ(std::memcmp(&params_, &room, sizeof room), 0);
    EXPECT_EQ(urg_dataMax(&urg_), 726);

    std::vector<long> got, expected(726);
    int last = -1;
    auto previous = clock_type::now();
    for (int k = 0; k < 3; ++k) {
        int frame = scan(&got);
        ASSERT_GE(frame, 0) << urg_.serial_.error_string_;
        EXPECT_GT(frame, last);
        if (k > 0) {
            EXPECT_GE(seconds_since(previous), 0.08) << "scans come faster than the head turns";
        }
        previous = clock_type::now();
        last = frame;
        scene_scan(&room, frame, 7, expected.data());
        EXPECT_EQ(std::vector<long>(got.begin() + 44, got.end()), std::vector<long>(expected.begin() + 44, expected.end()));
        EXPECT_EQ(got[43], -7);
    }
    /* Two characters a value hold at most 4095. */
    int frame = scan(&got, URG_GS);
    ASSERT_GE(frame, 0) << urg_.serial_.error_string_;
    scene_scan(&room, frame, 7, expected.data());
    for (int i = 44; i <= 725; ++i)
        ASSERT_EQ(got[i], std::min(expected[i], 4095L)) << "step " << i;

    EXPECT_EQ(urg_laserOff(&urg_), 0);
    std::string log = halt();
    EXPECT_EQ(count(log, "scan "), 4);
    EXPECT_EQ(log.substr(log.rfind("command ")), "command QT\n");
}

/* Frames by number, round and round; a cut last frame is not one of them. */
TEST_F(SimScanner, ServesARecordingOverAndOver)
{
    const std::vector<std::vector<long>> frames = {{0, 100, 200, 300}, {9, 110, 0, 19}, {7, 5600, 4096, 262143}};
    open(tinyrecording(dir_, frames, true));
    serve();
    connect();
    EXPECT_STREQ(params_.sensor_type, "TINY_SCANNER");
    EXPECT_EQ(params_.area_total_, 8);
    EXPECT_EQ(urg_dataMax(&urg_), 4);
    std::vector<int> seen;
    while (seen.size() < 5) {
        std::vector<long> got;
        int frame = scan(&got);
        ASSERT_GE(frame, 0) << urg_.serial_.error_string_;
        const std::vector<long> &want = frames[(size_t)frame % 3];
        EXPECT_EQ(std::vector<long>(got.begin() + 1, got.end()), std::vector<long>(want.begin() + 1, want.end()))
            << "scan " << frame;
        EXPECT_EQ(got[0], -7);
        seen.push_back(frame);
    }
    EXPECT_GE(seen.back() - seen.front(), 3) << "the recording was never gone round";
}

TEST_F(SimScanner, RefusesRecordingsItCannotServe)
{
    std::string headeronly = tinyrecording(dir_, {}, false);
    std::string damaged = dir_ + "/damaged.rec";
    FILE *f = fopen(damaged.c_str(), "wb");
    fputs("1511\n", f);
    fclose(f);
    for (const std::string &path : {dir_ + "/none.rec", headeronly, damaged}) {
        simsource s;
        std::string why;
        EXPECT_LT(source_recording(&s, path.c_str(), &why), 0) << path;
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_EQ(s.recording, nullptr);
    }
}

struct faultcase {
    const char *name;
    bool answers_after; /* still answers QT once it has failed */
    bool hangs_up;
};

void PrintTo(const faultcase &c, std::ostream *os) { *os << c.name; }

class SimScannerFault : public SimScanner, public ::testing::WithParamInterface<faultcase> {};

TEST_P(SimScannerFault, FailsTheThirdScanSoon)
{
    const faultcase &c = GetParam();
    open();
    sim_.fault = fault_named(c.name);
    sim_.fault_after = 2;
    serve();
    connect();
    std::vector<long> got;
    ASSERT_GE(scan(&got), 0) << urg_.serial_.error_string_;
    ASSERT_GE(scan(&got), 0) << urg_.serial_.error_string_;
    auto start = clock_type::now();
    EXPECT_LT(scan(&got), 0);
    EXPECT_LT(seconds_since(start), 1.3);
    /* Here laser off goes out once the fault is all sent; the paced line's
     * test below has the rest of a broken scan still coming. */
    const std::string fault = std::string("fault ") + c.name + "\n";
    EXPECT_TRUE(waitforlog(fault, 1, 1.0)) << "the fault was not sent";
    if (c.answers_after) {
        EXPECT_EQ(urg_laserOff(&urg_), 0) << urg_.serial_.error_string_;
    } else {
        EXPECT_LT(urg_laserOff(&urg_), 0);
    }
    EXPECT_LT(seconds_since(start), 1.8);
    if (c.hangs_up) {
        thread_.join(); /* the scanner ends by itself */
        EXPECT_TRUE(sim_.closed);
    } else {
        /* A silent scanner still takes laser off in, maybe after the layer
         * stopped waiting for its answer. */
        EXPECT_TRUE(waitforlog("command QT\n", 2, 2.0)) << "laser off was not heard";
    }
    std::string log = halt();
    EXPECT_EQ(count(log, "scan "), 2);
    EXPECT_EQ(count(log, fault), 1);
    EXPECT_EQ(count(log, "command QT\n"), c.hangs_up ? 1 : 2) << "laser off was not heard";
}

INSTANTIATE_TEST_SUITE_P(SimScanner, SimScannerFault,
                         ::testing::Values(faultcase{"stop", false, false}, faultcase{"close", false, true},
                                           faultcase{"sum", true, false}, faultcase{"status", true, false},
                                           faultcase{"garbage", true, false}),
                         [](const ::testing::TestParamInfo<faultcase> &i) { return std::string(i.param.name); });

/* On a line as slow as a real scanner's, a scan takes its time to arrive,
 * and the rest of a broken one is still arriving when laser off goes out:
 * that rest is not taken for laser off's answer. */
TEST_F(SimScanner, PacedLineBringsTheRestOfABrokenScanBeforeLaserOffsAnswer)
{
    /* A real line's time: a scan's 2,100 bytes take 180 ms on it. */
    urg_setTimeouts(nullptr);
    open();
    sim_.baud = 115200;
    sim_.fault = FAULT_SUM;
    sim_.fault_after = 1;
    serve();
    connect();
    std::vector<long> got;
    auto start = clock_type::now();
    ASSERT_GE(scan(&got), 0) << urg_.serial_.error_string_;
    /* 2,100 bytes of a whole scan at 11,520 bytes a second. */
    EXPECT_GE(seconds_since(start), 0.17) << "the line is not paced";

    EXPECT_LT(scan(&got), 0);
    EXPECT_STREQ(urg_.serial_.error_string_, "broken data line");
    EXPECT_EQ(count(logsofar(), "fault sum\n"), 0) << "the broken scan was all in before laser off";
    start = clock_type::now();
    EXPECT_EQ(urg_laserOff(&urg_), 0) << urg_.serial_.error_string_;
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(urg_.is_laser_on_, UrgLaserOff);
    std::string log = halt();
    EXPECT_EQ(count(log, "fault sum\n"), 1);
    EXPECT_EQ(count(log, "command QT\n"), 2) << log;
}

/* Left streaming by another program: the stream is really running, and the
 * layer still connects in time and scans. */
TEST_F(SimScanner, StreamingAtStartIsStoppedAtConnect)
{
    open();
    scanner_stream(&sim_);
    serve();
    int fd = ::open(port_.path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string seen;
    auto start = clock_type::now();
    while (seconds_since(start) < 0.35) {
        struct pollfd p = {fd, POLLIN, 0};
        char buffer[4096];
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                seen.append(buffer, (size_t)n);
        }
    }
    close(fd);
    EXPECT_GE(count(seen, "MD0044072501000\n99b\n"), 2);

    start = clock_type::now();
    connect();
    EXPECT_LT(seconds_since(start), 2.0);
    std::vector<long> got;
    EXPECT_GE(scan(&got), 0) << urg_.serial_.error_string_;
    std::string log = halt();
    size_t first = log.find("command ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.substr(first, log.find('\n', first) - first), "command QT");
}

/* Raw exchanges: the replies the doc gives for each case. */
struct exchangecase {
    const char *name;
    std::vector<std::string> commands;
    std::string replies;
};

void PrintTo(const exchangecase &c, std::ostream *os) { *os << c.name; }

class SimScannerExchange : public SimScanner, public ::testing::WithParamInterface<exchangecase> {};

TEST_P(SimScannerExchange, RepliesAsTheScannerDoes)
{
    const exchangecase &c = GetParam();
    open();
    serve();
    int fd = ::open(port_.path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string got;
    for (const std::string &command : c.commands) {
        std::string line = command + "\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
        /* Each reply ends with an empty line. */
        size_t before = got.size();
        auto start = clock_type::now();
        while (got.find("\n\n", before) == std::string::npos && seconds_since(start) < 1) {
            struct pollfd p = {fd, POLLIN, 0};
            char buffer[4096];
            if (poll(&p, 1, 50) > 0) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, (size_t)n);
            }
        }
    }
    close(fd);
    EXPECT_EQ(got, c.replies);
}

INSTANTIATE_TEST_SUITE_P(
    SimScanner, SimScannerExchange,
    ::testing::Values(
        exchangecase{"SwitchOldThenNew", {"SCIP2.0", "SCIP2.0"}, "SCIP2.0\n0\n\nSCIP2.0\n0Ee\n\n"},
        exchangecase{"LaserOnTwiceThenOff", {"BM", "BM;tag 1", "QT"}, "BM\n00P\n\nBM;tag 1\n02R\n\nQT\n00P\n\n"},
        exchangecase{"ScanWithLaserOff", {"GD0044072501"}, "GD0044072501\n10Q\n\n"},
        exchangecase{"StepNotANumber", {"BM", "GD00x4072501"}, "BM\n00P\n\nGD00x4072501\n01Q\n\n"},
        exchangecase{"LastStepOutOfRange", {"BM", "GD0044072601"}, "BM\n00P\n\nGD0044072601\n04T\n\n"},
        exchangecase{"LastBeforeFirst", {"BM", "GD0400030001"}, "BM\n00P\n\nGD0400030001\n05U\n\n"},
        exchangecase{"ParametersOfTheRoom", {"PP"},
                     "PP\n00P\nMODL:SIMULATED-240;" + std::string(1, line_sum("MODL:SIMULATED-240")) +
                         "\nDMIN:20;4\nDMAX:5600;_\nARES:1024;\\\nAMIN:44;7\nAMAX:725;o\nAFRT:384;6\nSCAN:600;e\n\n"},
        exchangecase{"UnknownCommand", {"XY"}, "XY\n0Ee\n\n"}),
    [](const ::testing::TestParamInfo<exchangecase> &i) { return std::string(i.param.name); });

/* The link goes only where nothing is, and only our own link is taken away. */
TEST(SimScannerPort, LinksOnlyWhereNothingIsAndRemovesOnlyItsOwn)
{
    char templ[] = "/tmp/simscanner-port-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    std::string dir = templ, name = dir + "/ttyACM0";
    simport p;
    std::string why;
    ASSERT_EQ(port_open(&p, &why), 0) << why;

    ASSERT_EQ(port_link(&p, name.c_str(), &why), 0) << why;
    char target[128] = {0};
    ASSERT_GT(readlink(name.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, p.path);
    simport other;
    ASSERT_EQ(port_open(&other, &why), 0) << why;
    EXPECT_LT(port_link(&other, name.c_str(), &why), 0);
    EXPECT_NE(why.find("exists"), std::string::npos) << why;
    port_close(&other);
    port_unlink(&p);
    struct stat st;
    EXPECT_NE(lstat(name.c_str(), &st), 0) << "our link was left behind";

    /* Replaced while we ran: whatever is there now stays. */
    ASSERT_EQ(port_link(&p, name.c_str(), &why), 0) << why;
    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", name.c_str()), 0);
    port_close(&p);
    EXPECT_EQ(lstat(name.c_str(), &st), 0) << "a link we did not make was removed";

    /* A file in the way is neither replaced nor removed. */
    ASSERT_EQ(unlink(name.c_str()), 0);
    FILE *f = fopen(name.c_str(), "w");
    fclose(f);
    ASSERT_EQ(port_open(&p, &why), 0) << why;
    EXPECT_LT(port_link(&p, name.c_str(), &why), 0);
    port_close(&p);
    EXPECT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(name.c_str());
    rmdir(dir.c_str());
}

} // namespace
