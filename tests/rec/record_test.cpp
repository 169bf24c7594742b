/*
 * record at its edges: what a terminal shows at the end, a scanner that
 * fails its first scan, a stop while connecting, an output that is there,
 * and the scanner's address on the command line.
 */
#include "rectool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

void sleepms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* The simulated scanner on a free TCP port, logging what it is asked. */
struct simscanner {
    running r;
    std::string address;

    explicit simscanner(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {SIMSCANNER_BIN, "-v", "--tcp", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        r = startcaptured(argv);
        for (int k = 0; k < 500 && address.empty(); ++k) {
            std::string log = outputsofar(r);
            if (log.find('\n') != std::string::npos)
                address = log.substr(0, log.find('\n'));
            else
                sleepms(10);
        }
        EXPECT_FALSE(address.empty()) << "the simulated scanner did not start";
    }
    std::string log() const { return outputsofar(r); }
    ~simscanner()
    {
        kill(r.pid, SIGTERM);
        finish(r, 5);
    }
};

/* A socket listening on a loopback address that never answers; -1 when the
 * address or port cannot be had here. */
int listener(int family, int port, int *bound)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage at = {};
    socklen_t length;
    if (family == AF_INET6) {
        sockaddr_in6 *a = (sockaddr_in6 *)&at;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    } else {
        sockaddr_in *a = (sockaddr_in *)&at;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    }
    if (bind(fd, (sockaddr *)&at, length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr *)&at, &length) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(family == AF_INET6 ? ((sockaddr_in6 *)&at)->sin6_port : ((sockaddr_in *)&at)->sin_port);
    return fd;
}

/* On a terminal the progress line is written over, and at the end replaced
 * by the summary; the file holds what it says. */
TEST(Record, ASummaryReplacesTheProgressOnATerminal)
{
    std::string dir = scratchdir(), out = dir + "/t.rec", shown = dir + "/shown";
    simscanner sim({"-r", "3000"});
    std::string run = "script -qec \"" + std::string(VARDELLO_REC_BIN) + " record " + out + " --tcp " + sim.address +
                      " --frames 20\" /dev/null >" + shown + " 2>&1";
    ASSERT_EQ(runshell(run).status, 0) << readfile(shown);
    std::string terminal = readfile(shown);
    static const std::regex ending("\r\033\\[Kvardello-rec: " + out + ": 20 frames, [0-9]+\\.[0-9] s\r\n$");
    EXPECT_TRUE(std::regex_search(terminal, ending)) << terminal;
    EXPECT_EQ(count(terminal, "\n"), 1) << terminal;
    EXPECT_EQ(rec({"check", out}).out, out + ": whole, 20 frames\n");
}

/* A scanner that connects but fails its first scan, in each way the
 * simulator can: the failure named, status 1, and no file, nor is one that
 * --force would replace touched. */
TEST(Record, AScannerWhoseFirstScanFailsLeavesNoFile)
{
    for (const char *fault : {"stop", "close", "sum", "status", "garbage"}) {
        SCOPED_TRACE(fault);
        std::string dir = scratchdir(), out = dir + "/t.rec", old = dir + "/old.rec";
        simscanner sim({"-f", fault, "-n", "0"});
        outcome r = rec({"record", out, "--tcp", sim.address});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("vardello-rec: the scanner on " + sim.address + " failed after 0 frames: ", 0), 0u)
            << r.err;
        EXPECT_FALSE(exists(out));
        writefile(old, "earlier\n");
        EXPECT_EQ(rec({"record", old, "--tcp", sim.address, "--force"}).status, 1);
        EXPECT_EQ(readfile(old), "earlier\n");
    }
}

/* Ctrl-C or SIGTERM while the scanner has not answered yet: a stop, status
 * 0, no message and no file. */
TEST(Record, AStopWhileConnectingIsAStop)
{
    int port = 0, silent = listener(AF_INET, 0, &port);
    ASSERT_GE(silent, 0);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        std::string dir = scratchdir(), out = dir + "/t.rec";
        running r = startcaptured({VARDELLO_REC_BIN, "record", out, "--tcp", "127.0.0.1:" + std::to_string(port)});
        sleepms(300);
        kill(r.pid, sig);
        outcome o = finish(r, 5);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_FALSE(exists(out));
    }
    close(silent);
}

/* An existing recording is refused before the scanner is woken, and
 * replaced with --force. */
TEST(Record, AnExistingOutputIsReplacedOnlyWithForce)
{
    std::string dir = scratchdir(), out = dir + "/t.rec";
    simscanner sim({"-r", "3000"});
    writefile(out, "earlier\n");
    outcome refused = rec({"record", out, "--tcp", sim.address, "--frames", "3"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vardello-rec: " + out + " exists; give --force to replace it\n");
    EXPECT_EQ(sim.log().find("command "), std::string::npos) << "the scanner was woken:\n" << sim.log();
    outcome forced = rec({"record", out, "--tcp", sim.address, "--frames", "3", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(rec({"check", out}).out, out + ": whole, 3 frames\n");
}

/* An IPv6 address alone is the host, on the scanner's port; bracketed, it
 * may carry a port. Each reaches a listener on the loopback (which hangs up
 * on it at once). */
TEST(Record, AnIpv6AddressAloneIsNotSplitAtItsLastColon)
{
    int port = 0;
    int fixed = listener(AF_INET6, 10940, &port);
    if (fixed < 0)
        GTEST_SKIP() << "[::1]:10940 cannot be had here";
    int any = listener(AF_INET6, 0, &port);
    ASSERT_GE(any, 0);
    struct {
        std::string tcp, name;
        int fd;
    } rows[] = {{"::1", "::1:10940", fixed}, {"[::1]:" + std::to_string(port), "::1:" + std::to_string(port), any}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.tcp);
        std::string dir = scratchdir();
        running r = startcaptured({VARDELLO_REC_BIN, "record", dir + "/t.rec", "--tcp", row.tcp});
        pollfd p = {row.fd, POLLIN, 0};
        bool reached = poll(&p, 1, 5000) == 1;
        EXPECT_TRUE(reached) << "no connection to " << row.name;
        if (reached)
            close(accept(row.fd, nullptr, nullptr));
        outcome o = finish(r, 10);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("vardello-rec: cannot connect to the scanner on " + row.name + ": ", 0), 0u) << o.err;
    }
    close(fixed);
    close(any);
}

} // namespace
