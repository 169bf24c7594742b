/*
 * A scanner on Ethernet, reached by the viewer through socat's
 * pseudo-terminal at the fixed port and by vardello-rec record directly and
 * through that port: the simulated scanner on TCP, serving one scan over and
 * over, so that every run records the same bytes. Needs root and a free
 * /dev/ttyACM0, like the other live tests, and runs one at a time with them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

/* A helper in the background, with its output and errors in one file. */
running spawn(const std::vector<std::string> &args, const std::string &outpath)
{
    startup how;
    how.outpath = how.errpath = outpath;
    how.search = true;
    return startcaptured(args, how);
}

/* Ends it as a user would, and at once after 3 s. */
void halt(running &r)
{
    stop(r, SIGTERM, 3);
}

/* The connection record keeps the port's descriptor number, which is the
 * process's own (the viewer's X connection takes several before it), and the
 * serial line's settings, which a TCP connection has none of: those bytes
 * of the header are blanked, everything else must be the same. */
enum { IMAGE_AT = 5, DESCRIPTOR_AT = IMAGE_AT + 260, LINE_AT = IMAGE_AT + 264, LINE_END = IMAGE_AT + 328 };
std::string blanked(std::string rec, bool line)
{
    if (rec.size() < (size_t)LINE_END)
        return rec;
    rec.replace(DESCRIPTOR_AT, 4, 4, '\0');
    if (line)
        rec.replace(LINE_AT, LINE_END - LINE_AT, LINE_END - LINE_AT, '\0');
    return rec;
}

class Ethernet : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make " << PORT;
        if (!portfree())
            GTEST_SKIP() << PORT << " exists: a scanner, or another simulated one, is attached";
        if (capture("command -v socat").empty())
            GTEST_SKIP() << "socat is not installed (scripts/deps test installs it)";
        dir = scratchdir();
        /* One scan of the room, served over and over: any run gets the same scans. */
        urg_parameter_t p;
        scene_preset(240, &p);
        frame f = {0, 0, 0, std::vector<long>(urg240.data_max, 0)};
        scene_scan(&p, 5, 1, f.ranges.data());
        writerec(dir + "/still.rec", urg240, {f, f});
        sim = spawn({SIMSCANNER_BIN, "--tcp", "0", "-i", dir + "/still.rec"}, dir + "/sim.out");
        double end = now() + 5;
        while (readfile(dir + "/sim.out").find('\n') == std::string::npos && now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string first = readfile(dir + "/sim.out");
        ASSERT_NE(first.find('\n'), std::string::npos) << "the simulated scanner did not start";
        address = first.substr(0, first.find('\n'));
    }

    void TearDown() override
    {
        halt(socat);
        halt(sim);
        EXPECT_TRUE(portfree()) << "socat's link was left at " << PORT;
    }

    /* socat's pseudo-terminal at the port, joined to the scanner once a
     * program opens it; it ends with that program's session. */
    void startsocat()
    {
        halt(socat);
        socat = spawn({"socat", std::string("PTY,link=") + PORT + ",rawer,wait-slave", "TCP:" + address},
                      dir + "/socat.out");
        double end = now() + 5;
        while (portfree() && now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(portfree()) << readfile(dir + "/socat.out");
    }

    std::string dir, address;
    running sim, socat;
};

TEST_F(Ethernet, RecordEqualsTheViewersLiveRecordingByteForByte)
{
    startsocat();
    outcome viewer = runprogram({"-l", "12", "-o", dir + "/viewer.rec"}, 30);
    ASSERT_EQ(viewer.status, 0) << viewer.err;
    EXPECT_EQ(viewer.err, "Disconnecting.\n");
    std::string expected = readfile(dir + "/viewer.rec");
    ASSERT_EQ(expected.size(), 5 + 1512 + 1 + 4 + 108 + 1 + 4 + 12 * (6 + 4 + 4 * 726 + 1));

    int status = -1;
    capture(std::string("'") + VARDELLO_REC_BIN + "' record '" + dir + "/tcp.rec' --tcp " + address +
                " --frames 12 2>&1",
            &status);
    EXPECT_EQ(status, 0);
    std::string tcp = readfile(dir + "/tcp.rec");
    EXPECT_EQ(tcp.size(), expected.size());
    EXPECT_TRUE(blanked(tcp, true) == blanked(expected, true)) << "record over TCP differs from the viewer's recording";

    halt(socat);
    startsocat();
    capture(std::string("'") + VARDELLO_REC_BIN + "' record '" + dir + "/port.rec' --port " + PORT +
                " --frames 12 2>&1",
            &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(blanked(readfile(dir + "/port.rec"), false) == blanked(expected, false))
        << "record through socat differs from the viewer's";
}

/* A scanner whose steps no scan command can name (the command carries four
 * digits) is refused at connect, naming the field, instead of being taken
 * and failing every scan. Needs neither root nor socat. */
TEST(EthernetScanner, StepsNoScanCanNameAreRefusedAtConnect)
{
    std::string dir = scratchdir();
    const scanner wide = {"E2E FIXTURE", 20, 5600, 4000, 9000, 10000, 9500, 600, 10001};
    writerec(dir + "/wide.rec", wide, {frame{0, 0, 0, std::vector<long>(10001, 1000)}});
    running sim = spawn({SIMSCANNER_BIN, "--tcp", "0", "-v", "-i", dir + "/wide.rec"}, dir + "/sim.out");
    double end = now() + 5;
    while (readfile(dir + "/sim.out").find('\n') == std::string::npos && now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string first = readfile(dir + "/sim.out");
    std::string address = first.substr(0, first.find('\n'));
    ASSERT_FALSE(address.empty()) << "the simulated scanner did not start";
    int status = -1;
    std::string err = capture(std::string("'") + VARDELLO_REC_BIN + "' record '" + dir + "/wide-out.rec' --tcp " +
                                  address + " --frames 2 2>&1",
                              &status);
    halt(sim);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(": parameter AMAX 10000 is above 9999, the last step a scan can ask for\n"), std::string::npos)
        << err;
    std::string log = readfile(dir + "/sim.out");
    EXPECT_EQ(log.find("command GD"), std::string::npos) << "a scan was asked for: " << log;
    EXPECT_EQ(log.find("command BM"), std::string::npos) << "the laser was switched on: " << log;
}

} // namespace
