/*
 * Tests of the serial side of the sensor library layer. A fake scanner on the
 * master side of a pseudo-terminal answers each command with a scripted reply,
 * so the version switch, the parameters, scans and their failures run over a
 * real descriptor, replies cut into chunks as a USB port may deliver them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "run.h"
#include "urg_sensor.h"
#include "urg_timing.h"

namespace {

/* ---- Building replies ------------------------------------------------------ */

std::string sum(const std::string &payload)
{
    // Adds up the bytes, keeps the low six bits and moves them up by 0x30, so the sum character
    // lies between '0' and 'o'. For "00" the total is 0x60, its low six bits are 0x20, and the
    // character is 0x50, 'P'.
    unsigned int s = 0;
    for (unsigned char c : payload)
        s += c;
    return std::string(1, (char)((s & 0x3f) + 0x30));
}

std::string status(const std::string &code)
{
    return code + sum(code) + "\n";
}

// The sum covers the tag, the colon and the value, but not the semicolon. For DMIN and 20 the
// bytes add up to 452, which is 4 modulo 64, so the line ends in '4'; with the semicolon counted
// it would end in 'o'.
std::string parameter(const std::string &tag, const std::string &value)
{
    return tag + ":" + value + ";" + sum(tag + ":" + value) + "\n";
}

// Six bits go into each character, the highest first. 5432 is 1 * 4096 + 20 * 64 + 56, which gives
// '1', 'D' and 'h'. A value needing more than 6 * width bits loses its upper ones.
std::string encode(long value, int width)
{
    std::string s;
    for (int k = width - 1; k >= 0; --k)
        s += (char)(0x30 + ((value >> (6 * k)) & 0x3f));
    return s;
}

/* The character stream cut into lines of 64, each with its sum. */
std::string data_lines(const std::string &stream)
{
    std::string out;
    // The last line may be shorter than 64 and still gets its own sum. An empty stream gives no
    // line at all.
    for (size_t k = 0; k < stream.size(); k += 64) {
        std::string part = stream.substr(k, 64);
        out += part + sum(part) + "\n";
    }
    return out;
}

std::string stream_reply(const std::string &echo, const std::string &stream, long stamp)
{
    std::string ts = encode(stamp, 4);
    return echo + "\n" + status("00") + ts + sum(ts) + "\n" + data_lines(stream) + "\n";
}

// Values follow each other without a separator, so a value may begin on one data line and end on
// the next once data_lines() has cut the stream.
std::string scan_stream(const std::vector<long> &values, int width)
{
    std::string stream;
    for (long v : values)
        stream += encode(v, width);
    return stream;
}

std::string scan_reply(const std::string &echo, const std::vector<long> &values, int width = 3, long stamp = 0)
{
    return stream_reply(echo, scan_stream(values, width), stamp);
}

// Takes the line feeds off and keeps empty lines, so the reply's closing empty line becomes a
// last, empty element and join_lines() restores the same text. Characters after the last line feed
// would be dropped.
std::vector<std::string> split_lines(const std::string &reply)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t k = 0; k < reply.size(); ++k)
        if (reply[k] == '\n') {
            out.push_back(reply.substr(start, k - start));
            start = k + 1;
        }
    return out;
}

std::string join_lines(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

/* Steps 44..725 of the doc's scanner; the values run through the error
 * codes, a large range and the largest 3-character value. */
const int FIRST = 44, LAST = 725, COUNT = LAST - FIRST + 1;
// Holds FIRST and LAST as the four-digit numbers 0044 and 0725, so it has to change together with
// them. The line feed is added where it is sent or echoed.
const char *const FULL_GD = "GD0044072501";

// The modulus 262144 is 2 to the 18th, so each value fits three characters. Different seeds give
// different scans, which lets a test tell a second scan from the first. The fixed entries below
// need a count of at least 22.
std::vector<long> scan_values(int count, long seed)
{
    std::vector<long> v(count);
    for (int k = 0; k < count; ++k)
        v[k] = (k * 7919L + seed) % 262144;
    v[0] = 0;
    v[1] = 19;
    v[21] = 5432; /* characters 63..65: the value straddles lines 1 and 2 */
    v[count - 1] = 262143;
    return v;
}

// The old command set answers with a bare 0 that has no sum character, unlike the two-character
// status lines built by status().
const std::string SWITCH_OLD = "SCIP2.0\n0\n\n";
const std::string QT_OK = "QT\n00P\n\n";
const std::string BM_OK = "BM\n" + status("00") + "\n";
/* The doc's checked lines, literally. */
const std::string PP_DOC = "PP\n00P\n" + parameter("MODL", "URG-04LX") +
                           "DMIN:20;4\nDMAX:5600;_\nARES:1024;\\\nAMIN:44;7\nAMAX:725;o\nAFRT:384;6\nSCAN:600;e\n\n";

/* ---- The fake scanner -------------------------------------------------------- */

/* The layer's waits in these tests: long enough for a reply on a busy
 * machine, short enough that a silent scanner costs little. The stop's
 * quiet stays as long as a real one's: the stop cases send late parts 100 ms
 * apart. */
const int TEST_REPLY_MS = 300;
urg_timeouts_t test_timeouts()
{
    urg_timeouts_t t;
    urg_defaultTimeouts(&t);
    t.reply_ms = TEST_REPLY_MS;
    t.laser_off_ms = TEST_REPLY_MS;
    t.connect_ms = TEST_REPLY_MS;
    t.stop_limit_ms = 400;
    return t;
}

struct Exchange {
    std::string command; /* what the scanner waits for, LF included */
    std::string reply;   /* empty: it stays silent */
    size_t chunk = 0;    /* 0: the reply in one write */
    std::string late{};  /* more of the reply, after late_ms */
    // Counted from the end of the reply. The scanner thread sleeps through it, so it takes up the
    // next command only after the late part has been written.
    int late_ms = 0;
};

// open() hands out the lowest free descriptor number, so the same result before and after a call
// shows that the call left no descriptor open at that number.
int lowest_free_fd()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

class UrgSerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&urg_, 0, sizeof urg_);
        urg_timeouts_t t = test_timeouts();
        urg_setTimeouts(&t);
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        /* So that a reply nobody reads any more cannot block the scanner. */
        fcntl(master_, F_SETFL, O_NONBLOCK);
        char name[128];
        ASSERT_EQ(ttyname_r(slave_, name, sizeof name), 0);
        path_ = name;
    }

    void TearDown() override
    {
        urg_disconnect(&urg_);
        finish();
        close(master_);
        close(slave_);
        if (listener_ >= 0)
            close(listener_);
        urg_setTimeouts(nullptr);
    }

    /* The scanner on TCP instead, at 127.0.0.1:port_, or at the address
     * given; the script starts once a client is taken. */
    void listen_tcp(const char *address = "127.0.0.1")
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        struct sockaddr_in at;
        std::memset(&at, 0, sizeof at);
        at.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, address, &at.sin_addr), 1);
        socklen_t length = sizeof at;
        ASSERT_EQ(bind(listener_, (struct sockaddr *)&at, sizeof at), 0) << strerror(errno);
        ASSERT_EQ(listen(listener_, 4), 0);
        ASSERT_EQ(getsockname(listener_, (struct sockaddr *)&at, &length), 0);
        port_ = ntohs(at.sin_port);
    }

    void play(std::vector<Exchange> script)
    {
        thread_ = std::thread([this, script] {
            if (listener_ >= 0) {
                struct pollfd p = {listener_, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0)
                    return;
                close(master_);
                master_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            }
            serve(script);
        });
    }

    /* The commands the scanner saw, once it is done. */
    std::vector<std::string> finish()
    {
        // Joining first makes the thread's writes to received_ visible here. A second call, such
        // as the one in TearDown(), finds nothing to join and returns the same list.
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

    /* Connected through the stop and the old-set switch, the rest of the
     * script to follow; on TCP once listen_tcp has been called. */
    void connect(std::vector<Exchange> rest)
    {
        rest.insert(rest.begin(), {Exchange{"QT\n", QT_OK, 0}, Exchange{"SCIP2.0\n", SWITCH_OLD, 0}});
        play(rest);
        int rc = listener_ >= 0 ? urg_connectTcp(&urg_, "127.0.0.1", port_) : urg_connect(&urg_, path_.c_str(), 115200);
        ASSERT_EQ(rc, 0) << urg_.serial_.error_string_;
    }

    /* Parameters of the doc's scanner, without a PP exchange. */
    void set_steps()
    {
        // Requests for URG_FIRST to URG_LAST are expected to go out as FULL_GD after this, so
        // these two must match the numbers in it.
        urg_.parameters_.area_min_ = FIRST;
        urg_.parameters_.area_max_ = LAST;
    }

    urg_t urg_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;
    int listener_ = -1;
    int port_ = 0;

private:
    /* All of bytes, or false once the client has stopped reading. */
    bool put(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // The master side does not block, so a write may take just a part of the bytes or fail
            // with EAGAIN when the buffer is full.
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            // Waits up to 200 ms for room. If none appears, the client is taken to have stopped
            // reading and the script ends there, so a long reply cannot hold up finish().
            struct pollfd p = {master_, POLLOUT, 0};
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || poll(&p, 1, 200) <= 0)
                return false;
        }
        return true;
    }

    void serve(const std::vector<Exchange> &script)
    {
        std::string pending;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (const Exchange &e : script) {
            size_t end;
            while ((end = pending.find('\n')) == std::string::npos) {
                struct pollfd p = {master_, POLLIN, 0};
                if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 50) < 0)
                    return;
                char buf[256];
                ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? read(master_, buf, sizeof buf) : -1;
                if (n > 0)
                    pending.append(buf, (size_t)n);
                else if (n == 0 && listener_ >= 0)
                    return; /* the client has closed its connection */
            }
            received_.push_back(pending.substr(0, end + 1));
            pending.erase(0, end + 1);
            size_t step = e.chunk ? e.chunk : e.reply.size();
            for (size_t k = 0; k < e.reply.size(); k += step) {
                std::string part = e.reply.substr(k, step);
                if (!put(part))
                    return;
                if (e.chunk)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (!e.late.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(e.late_ms));
                if (!put(e.late))
                    return;
            }
        }
    }

    std::thread thread_;
    std::vector<std::string> received_;
};

/* Every built reply below rests on these agreeing with the doc. */
TEST(UrgSerialReplies, BuildersMatchTheDocExamples)
{
    EXPECT_EQ(status("00"), "00P\n");
    EXPECT_EQ(status("99"), "99b\n");
    EXPECT_EQ(parameter("DMIN", "20"), "DMIN:20;4\n");
    EXPECT_EQ(parameter("ARES", "1024"), "ARES:1024;\\\n");
    EXPECT_EQ(parameter("SCAN", "600"), "SCAN:600;e\n");
    EXPECT_EQ(encode(5432, 3), "1Dh");
    // 1234 is 19 * 64 + 18, which gives 'C' and 'B'.
    EXPECT_EQ(encode(1234, 2), "CB");
    // 16000000 splits into 61, 2, 16 and 0, which gives 'm', '2', '@' and '0'. The scan tests use
    // the same number as their time stamp.
    EXPECT_EQ(encode(16000000, 4), "m2@0");
}

/* ---- Connecting -------------------------------------------------------------- */

struct SwitchCase {
    const char *name;
    std::string reply;
    size_t chunk;
    long baudrate;
    speed_t speed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct, so it has to stay in the struct's namespace.
void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class UrgSerialSwitch : public UrgSerial, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(UrgSerialSwitch, AnyCompleteReplyConnectsOnARawPort)
{
    const SwitchCase &c = GetParam();
    play({{"QT\n", QT_OK, c.chunk}, {"SCIP2.0\n", c.reply, c.chunk}});
    ASSERT_EQ(urg_connect(&urg_, path_.c_str(), c.baudrate), 0) << urg_.serial_.error_string_;
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n"}));
    EXPECT_GT(urg_.serial_.fd_, 2);
    EXPECT_EQ(urg_.is_laser_on_, UrgLaserUnknown);

    // The settings are read back from the open port, so this checks what the terminal took and not
    // just what the record says.
    struct termios t;
    ASSERT_EQ(tcgetattr(urg_.serial_.fd_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&urg_.serial_.sio_), c.speed);
    // With ECHO on, the scanner's replies would be sent back to it as commands; ICANON would hold
    // input back until a line end. The input and output flags below would change, swallow or act
    // on bytes of a reply.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), (tcflag_t)CS8);
    // The record's copy of the settings must agree with the port itself.
    EXPECT_EQ(urg_.serial_.sio_.c_cflag, t.c_cflag);
}

// The replies carry a bare 0, a status with a sum, and no status at all: the echo and the closing
// empty line are what they share. The last case also uses another bit rate, so the speed check
// does not rest on a single value.
INSTANTIATE_TEST_SUITE_P(
    UrgSerial, UrgSerialSwitch,
    ::testing::Values(SwitchCase{"OldSetZero", SWITCH_OLD, 0, 115200, B115200},
                      SwitchCase{"UnknownCommandStatus", "SCIP2.0\n" + status("0E") + "\n", 0, 115200, B115200},
                      SwitchCase{"EchoOnlyByteByByte", "SCIP2.0\n\n", 1, 19200, B19200}),
    [](const ::testing::TestParamInfo<SwitchCase> &i) { return std::string(i.param.name); });

struct ConnectFailure {
    const char *name;
    const char *device; /* nullptr: the pseudo-terminal */
    long baudrate;
    bool answers;       /* whether the scanner gets a command at all */
    std::string reply;
    std::string why;    /* the error text */
};

void PrintTo(const ConnectFailure &c, std::ostream *os) { *os << c.name; }

class UrgSerialConnectFailure : public UrgSerial, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(UrgSerialConnectFailure, FailsSoonAndLeavesNoDescriptor)
{
    const ConnectFailure &c = GetParam();
    if (c.answers)
        play({{"QT\n", QT_OK, 0}, {"SCIP2.0\n", c.reply, 0}});
    int free_before = lowest_free_fd();
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(urg_connect(&urg_, c.device ? c.device : path_.c_str(), c.baudrate), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(urg_.serial_.fd_, -1);
    EXPECT_EQ(lowest_free_fd(), free_before);
    EXPECT_EQ(urg_.serial_.error_string_, c.why);
    if (c.answers) {
        EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n"}));
    }
}

std::vector<ConnectFailure> connect_failures()
{
    std::string endless = "SCIP2.0\n";
    for (int k = 0; k < 20; ++k)
        endless += "0\n";
    const std::string late = "no complete reply in time";
    return {
        {"Silence", nullptr, 115200, true, "", late},
        {"ReplyWithoutEnd", nullptr, 115200, true, "SCIP2.0\n0\n", late},
        {"WrongEcho", nullptr, 115200, true, "SCIP1.1\n0\n\n", "reply echoes another command"},
        {"GarbageWithoutLineEnds", nullptr, 115200, true, std::string(4000, 'x'), late},
        {"LinesThatNeverEnd", nullptr, 115200, true, endless, "version switch reply too long"},
        {"UnsupportedBitRate", nullptr, 12345, false, "", "unsupported bit rate"},
        /* The reason is the system's: the tools show it to the user. */
        {"MissingDevice", "/nonexistent/ttyACM9", 115200, false, "",
         std::string("cannot open the port: ") + std::strerror(ENOENT)},
        {"NotATerminal", "/dev/null", 115200, false, "", "device is not a serial port"},
    };
}

INSTANTIATE_TEST_SUITE_P(UrgSerial, UrgSerialConnectFailure, ::testing::ValuesIn(connect_failures()),
                         [](const ::testing::TestParamInfo<ConnectFailure> &i) { return std::string(i.param.name); });

/* A port its user may not open (the service's user outside dialout): the
 * reason is in the text. Root opens anything, so the child gives it up. */
TEST_F(UrgSerial, PortWithoutPermissionSaysSo)
{
    std::string path = ::testing::TempDir() + "urg-serial-forbidden-" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    childresult r = runchild(
        [&](std::string *text) {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                return 2;
            int rc = urg_connect(&urg_, path.c_str(), 115200);
            *text = urg_.serial_.error_string_;
            return rc < 0 ? 0 : 1;
        },
        3.0);
    unlink(path.c_str());
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, std::string("cannot open the port: ") + std::strerror(EACCES));
}

/* A scanner another program left scanning continuously: what it sends
 * around its reply to QT is dropped, however it is cut. */
struct StopCase {
    const char *name;
    std::string reply; /* to QT */
    size_t chunk;
    std::string late; /* 100 ms later */
    bool connects;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class UrgSerialStop : public UrgSerial, public ::testing::WithParamInterface<StopCase> {};

TEST_P(UrgSerialStop, StopsAStreamWithinTheConnectTime)
{
    const StopCase &c = GetParam();
    play({{"QT\n", c.reply, c.chunk, c.late, 100}, {"SCIP2.0\n", SWITCH_OLD, 0}});
    auto start = std::chrono::steady_clock::now();
    int rc = urg_connect(&urg_, path_.c_str(), 115200);
    auto took = std::chrono::steady_clock::now() - start;
    // Giving up on a stream that does not stop has the tighter limit of 1.5 seconds; a successful
    // connect may take 2.
    EXPECT_LT(took, std::chrono::milliseconds(c.connects ? 2000 : 1500));
    if (c.connects) {
        EXPECT_EQ(rc, 0) << urg_.serial_.error_string_;
        EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n"}));
    } else {
        EXPECT_LT(rc, 0);
        EXPECT_EQ(urg_.serial_.fd_, -1);
        // Disconnecting after a failed connect must be harmless. The scanner's thread ends once
        // put() finds no more room, so finish() sees just the QT: the switch is not to be sent
        // into a running stream.
        urg_disconnect(&urg_);
        EXPECT_EQ(finish(), std::vector<std::string>{"QT\n"});
    }
}

std::vector<StopCase> stop_cases()
{
    const std::string md = "MD0044072501000";
    const std::string scan = stream_reply(md, scan_stream(scan_values(COUNT, 2), 3), 77);
    /* A streamed scan has status 99, not 00. */
    std::string streamed = scan;
    // Skips the echo and its line feed and overwrites four characters, "00P" and its line feed,
    // with "99b" and its own, so the rest of the scan stays in place.
    streamed.replace(md.size() + 1, 4, status("99"));
    // In chunks of 65 bytes with a pause of 200 microseconds after each, some 9200 chunks take at
    // least 1.8 seconds, longer than the 1.5 the test allows for giving up.
    std::string endless;
    while (endless.size() < 600000)
        endless += data_lines(std::string(64, 'Q'));
    // Byte 900 lies inside the fourteenth data line, as 26 bytes come before the data and each
    // full line takes 66, so the first case starts in the middle of a line.
    return {
        {"TailOfAScanThenReply", streamed.substr(900) + QT_OK, 7, "", true},
        /* Its first scan ends in an empty line, but the stream goes on. */
        {"ScansBeforeAndAfterAnEmptyLine", streamed, 0, streamed + QT_OK, true},
        {"NoAnswer", "", 0, "", true},
        {"NeverStops", endless, 65, "", false},
    };
}

INSTANTIATE_TEST_SUITE_P(UrgSerial, UrgSerialStop, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

/* A bridge that joins the line to the scanner only once we have opened it
 * (socat's wait-slave) brings the answer to QT after the line seemed quiet:
 * it is dropped, and the switch's own reply read after it. */
TEST_F(UrgSerial, AnswerToTheStopAfterTheQuietIsDropped)
{
    // The late answer goes out before the scanner takes up the next command, so it reaches the
    // client ahead of the switch's echo even if SCIP2.0 was sent earlier.
    play({{"QT\n", "", 0, QT_OK, 400}, {"SCIP2.0\n", SWITCH_OLD, 0}});
    ASSERT_EQ(urg_connect(&urg_, path_.c_str(), 115200), 0) << urg_.serial_.error_string_;
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n"}));
}

/* Another client on the same device, also by another name, is refused before
 * it sends anything; once we let go, the port can be had again. */
TEST_F(UrgSerial, PortIsOursAloneWhileConnected)
{
    connect({});
    std::string dir = ::testing::TempDir() + "urg-serial-link";
    // The directory may be left from an earlier run, so the result is not checked. The old link
    // has to go, because symlink() fails on a name that exists.
    mkdir(dir.c_str(), 0700);
    std::string link = dir + "/ttyACM9";
    unlink(link.c_str());
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    int excl = 0;
    // Exclusive mode belongs to the terminal and not to one descriptor, so slave_ can see what the
    // library set through its own.
    ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);

    // Left unset on purpose of the check below: urg_connect() has to store -1 in fd_ itself when
    // it fails.
    urg_t other;
    for (const std::string &name : {path_, link}) {
        EXPECT_LT(urg_connect(&other, name.c_str(), 115200), 0) << name;
        EXPECT_EQ(other.serial_.fd_, -1);
    }
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n"}));

    urg_disconnect(&urg_);
    // Since slave_ keeps the terminal alive, the exclusive mode would outlast the library's
    // descriptor if urg_disconnect() did not end it.
    ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    play({{"QT\n", QT_OK, 0}, {"SCIP2.0\n", SWITCH_OLD, 0}});
    EXPECT_EQ(urg_connect(&other, link.c_str(), 115200), 0) << other.serial_.error_string_;
    urg_disconnect(&other);
    unlink(link.c_str());
    rmdir(dir.c_str());
}

/* ---- Parameters -------------------------------------------------------------- */

TEST_F(UrgSerial, ParametersFromTheDocLinesInChunks)
{
    connect({{"PP\n", PP_DOC, 5}});
    urg_parameter_t p;
    ASSERT_EQ(urg_parameters(&urg_, &p), 0) << urg_.serial_.error_string_;
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n", "PP\n"}));
    EXPECT_STREQ(p.sensor_type, "URG-04LX");
    EXPECT_EQ(p.distance_min_, 20);
    EXPECT_EQ(p.distance_max_, 5600);
    EXPECT_EQ(p.area_total_, 1024);
    EXPECT_EQ(p.area_min_, 44);
    EXPECT_EQ(p.area_max_, 725);
    EXPECT_EQ(p.area_front_, 384);
    EXPECT_EQ(p.scan_rpm_, 600);
    // The caller's copy and the one kept in urg_ must be the same, byte for byte.
    EXPECT_EQ(std::memcmp(&p, &urg_.parameters_, sizeof p), 0);
    // Data are indexed by step number from 0, so a last step of 725 needs 726 entries.
    EXPECT_EQ(urg_dataMax(&urg_), 726);
}

TEST_F(UrgSerial, ParametersTakeOddButValidLines)
{
    /* A model text holding ':' and ';', longer than the record, whose sum
     * character is itself a ';'; an unknown tag; the tags out of order. */
    std::string model = "Scanner;rev:2 " + std::string(70, 'x') + "7";
    std::string model_line = parameter("MODL", model);
    // The final 7 in the model brings the total to 10059, which is 11 modulo 64 and so gives ';'.
    // The value therefore ends at the semicolon before the sum, and neither the first nor the last
    // one in the line marks its end.
    ASSERT_EQ(model_line.substr(model_line.size() - 3), ";;\n");
    std::string reply = "PP\n00P\n" + parameter("SCAN", "600") + parameter("PROT", "SCIP 2.0") + model_line +
                        parameter("AFRT", "384") + parameter("AMAX", "725") + parameter("AMIN", "44") +
                        parameter("ARES", "1024") + parameter("DMAX", "5600") + parameter("DMIN", "20") + "\n";
    connect({{"PP\n", reply, 0}});
    urg_parameter_t p;
    ASSERT_EQ(urg_parameters(&urg_, &p), 0) << urg_.serial_.error_string_;
    // The 85 characters are cut to what fits, with one byte left for the terminating zero.
    EXPECT_EQ(std::string(p.sensor_type), model.substr(0, sizeof p.sensor_type - 1));
    EXPECT_EQ(p.scan_rpm_, 600);
    EXPECT_EQ(p.distance_min_, 20);
    EXPECT_EQ(p.area_max_, 725);
}

/* The rest of a reply we gave up on turns up later: it must not be taken
 * for the reply to the next command. */
TEST_F(UrgSerial, LateRestOfAnAbandonedReplyIsDropped)
{
    size_t half = PP_DOC.size() / 2;
    connect({{"PP\n", PP_DOC.substr(0, half), 0, PP_DOC.substr(half), TEST_REPLY_MS + 100}, {"PP\n", PP_DOC, 0}});
    urg_parameter_t p;
    EXPECT_LT(urg_parameters(&urg_, &p), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_EQ(urg_parameters(&urg_, &p), 0) << urg_.serial_.error_string_;
    EXPECT_EQ(p.area_max_, 725);
}

struct ParameterFailure {
    const char *name;
    std::string reply;
    std::string why; /* the error text */
};

void PrintTo(const ParameterFailure &c, std::ostream *os) { *os << c.name; }

class UrgSerialParameterFailure : public UrgSerial, public ::testing::WithParamInterface<ParameterFailure> {};

TEST_P(UrgSerialParameterFailure, FailsAndKeepsTheRecords)
{
    connect({{"PP\n", GetParam().reply, 0}});
    urg_parameter_t p;
    std::memset(&p, 0x5a, sizeof p);
    urg_parameter_t before = p;
    EXPECT_LT(urg_parameters(&urg_, &p), 0);
    EXPECT_EQ(urg_.serial_.error_string_, GetParam().why);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
    EXPECT_EQ(urg_.parameters_.area_max_, 0);
    EXPECT_EQ(urg_.parameters_.sensor_type[0], '\0');
}

std::vector<ParameterFailure> parameter_failures()
{
    auto replace = [](std::string s, const std::string &from, const std::string &to) {
        return s.replace(s.find(from), from.size(), to);
    };
    const std::string broken = "broken parameter line";
    const std::string amax = "AMAX:725;o\n";
    return {
        {"BadSum", replace(PP_DOC, "DMIN:20;4", "DMIN:20;5"), broken},
        {"MissingTag", replace(PP_DOC, "SCAN:600;e\n", ""), "parameter SCAN missing"},
        {"NotANumber", replace(PP_DOC, "DMAX:5600;_\n", parameter("DMAX", "56x0")), "parameter DMAX is not a number"},
        {"NoSemicolon", replace(PP_DOC, "AMIN:44;7", "AMIN:447"), broken},
        {"NoColon", replace(PP_DOC, "AFRT:384;6\n", "AFRT384;" + sum("AFRT384") + "\n"), broken},
        {"ErrorStatus", replace(PP_DOC, "00P", status("01").substr(0, 3)), "parameters refused"},
        {"BrokenStatusSum", replace(PP_DOC, "00P", "00Q"), "broken status line"},
        {"WrongEcho", replace(PP_DOC, "PP\n", "VV\n"), "reply echoes another command"},
        {"CutOff", PP_DOC.substr(0, PP_DOC.size() - 12), "no complete reply in time"},
        /* Parameters that pass every other check but that no scan command
         * can ask for: refused here, not at every scan. */
        {"LastStepAboveWhatAScanNames", replace(PP_DOC, amax, parameter("AMAX", "10000")),
         "parameter AMAX 10000 is above 9999, the last step a scan can ask for"},
        {"DataMaxOfNineDigits", replace(PP_DOC, amax, parameter("AMAX", "999001000")),
         "parameter AMAX 999001000 is above 9999, the last step a scan can ask for"},
        {"FirstStepAfterTheLast", replace(PP_DOC, "AMIN:44;7\n", parameter("AMIN", "726")),
         "parameter AMIN 726 lies after AMAX 725: no scan can ask for those steps"},
    };
}

INSTANTIATE_TEST_SUITE_P(UrgSerial, UrgSerialParameterFailure, ::testing::ValuesIn(parameter_failures()),
                         [](const ::testing::TestParamInfo<ParameterFailure> &i) { return std::string(i.param.name); });

/* ---- Scans ------------------------------------------------------------------- */

TEST_F(UrgSerial, FullScansSwitchTheLaserOnOnce)
{
    std::vector<long> first = scan_values(COUNT, 11), second = scan_values(COUNT, 5);
    std::string reply = scan_reply(FULL_GD, first, 3, 16000000);
    /* The shape the doc gives: 2046 characters, 31 full lines and one of 62. */
    std::vector<std::string> lines = split_lines(reply);
    // Echo, status and time stamp make 3 lines, the data 32, and the closing empty line is the
    // last.
    ASSERT_EQ(lines.size(), 3u + 32u + 1u);
    EXPECT_EQ(lines[3 + 30].size(), 65u);
    EXPECT_EQ(lines[3 + 31].size(), 63u);

    connect({{"PP\n", PP_DOC, 0}, {"BM\n", BM_OK, 0}, {std::string(FULL_GD) + "\n", reply, 7},
             {std::string(FULL_GD) + "\n", scan_reply(FULL_GD, second), 0}});
    urg_parameter_t p;
    ASSERT_EQ(urg_parameters(&urg_, &p), 0);
    const int data_max = urg_dataMax(&urg_);
    // Four entries more than the library is told about, and a filling that no scan value has, so
    // that a write outside the scan shows.
    std::vector<long> data(data_max + 4, -7);

    ASSERT_EQ(urg_requestData(&urg_, URG_GD, URG_FIRST, URG_LAST), 0) << urg_.serial_.error_string_;
    ASSERT_EQ(urg_receiveData(&urg_, data.data(), data_max), COUNT) << urg_.serial_.error_string_;
    // The value of a step is stored at the step's own number, so the scan starts at index 44 and
    // the entries before it stay untouched.
    EXPECT_EQ(std::vector<long>(data.begin() + FIRST, data.begin() + LAST + 1), first);
    EXPECT_EQ(data[FIRST + 21], 5432);
    EXPECT_EQ(data[FIRST + 1], 19);
    EXPECT_EQ(data[FIRST - 1], -7);
    EXPECT_EQ(data[data_max], -7);
    EXPECT_EQ(urg_.last_timestamp_, 16000000);
    EXPECT_EQ(urg_.is_laser_on_, UrgLaserOn);

    ASSERT_EQ(urg_requestData(&urg_, URG_GD, URG_FIRST, URG_LAST), 0);
    ASSERT_EQ(urg_receiveData(&urg_, data.data(), data_max), COUNT);
    EXPECT_EQ(std::vector<long>(data.begin() + FIRST, data.begin() + LAST + 1), second);

    /* A third read has no request behind it: it must fail at once. */
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(urg_receiveData(&urg_, data.data(), data_max), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // One BM for two scans: the second request relies on the laser being known to be on.
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n", "PP\n", "BM\n", std::string(FULL_GD) + "\n",
                                                  std::string(FULL_GD) + "\n"}));
}

struct LiteralScan {
    const char *name;
    int kind, first, last;
    std::string command, reply;
    std::vector<long> values;
};

void PrintTo(const LiteralScan &c, std::ostream *os) { *os << c.name; }

class UrgSerialLiteralScan : public UrgSerial, public ::testing::WithParamInterface<LiteralScan> {};

TEST_P(UrgSerialLiteralScan, DecodesTheDocExamples)
{
    const LiteralScan &c = GetParam();
    /* "Already on" counts as switched on. */
    connect({{"BM\n", "BM\n02R\n\n", 0}, {c.command, c.reply, 0}});
    // Sized to end with the last step, which is the least that urg_receiveData() needs here. The
    // result it returns is the number of values, not the highest index.
    std::vector<long> data(c.last + 1, -1);
    ASSERT_EQ(urg_requestData(&urg_, c.kind, c.first, c.last), 0) << urg_.serial_.error_string_;
    ASSERT_EQ(urg_receiveData(&urg_, data.data(), (int)data.size()), (int)c.values.size())
        << urg_.serial_.error_string_;
    EXPECT_EQ(std::vector<long>(data.begin() + c.first, data.end()), c.values);
    EXPECT_EQ(data[c.first - 1], -1);
    EXPECT_EQ(urg_.last_timestamp_, 16000000);
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n", "BM\n", c.command}));
}

// GD uses three characters a value and GS two. In "1DhM" the value is "1Dh" and 'M' is the sum;
// "CBCB:" holds 1234 twice, followed by its sum ':'.
INSTANTIATE_TEST_SUITE_P(
    UrgSerial, UrgSerialLiteralScan,
    ::testing::Values(LiteralScan{"GD", URG_GD, 384, 384, "GD0384038401\n", "GD0384038401\n00P\nm2@0?\n1DhM\n\n", {5432}},
                      LiteralScan{"GS", URG_GS, 384, 385, "GS0384038501\n", "GS0384038501\n00P\nm2@0?\nCBCB:\n\n",
                                  {1234, 1234}}),
    [](const ::testing::TestParamInfo<LiteralScan> &i) { return std::string(i.param.name); });

struct ScanFailure {
    const char *name;
    std::string reply;
    // The size the library is told. The test's array is larger, and the entries from this index on
    // must stay as they were.
    int data_max;
};

void PrintTo(const ScanFailure &c, std::ostream *os) { *os << c.name; }

class UrgSerialScanFailure : public UrgSerial, public ::testing::WithParamInterface<ScanFailure> {};

TEST_P(UrgSerialScanFailure, FailsWithoutWritingPastTheData)
{
    const ScanFailure &c = GetParam();
    connect({{"BM\n", BM_OK, 0}, {std::string(FULL_GD) + "\n", c.reply, 0}});
    set_steps();
    std::vector<long> data(LAST + 10, -7);
    ASSERT_EQ(urg_requestData(&urg_, URG_GD, URG_FIRST, URG_LAST), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(urg_receiveData(&urg_, data.data(), c.data_max), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Entries below data_max are left out, as a failing read may have stored some values before it
    // met the error.
    for (size_t k = (size_t)c.data_max; k < data.size(); ++k)
        ASSERT_EQ(data[k], -7) << "step " << k;
}

std::vector<ScanFailure> scan_failures()
{
    const std::string good = scan_reply(FULL_GD, scan_values(COUNT, 3));
    // Each copy is spoiled in one place. The copies are taken from bad_sum while it is still good,
    // so its change has to come after this line.
    std::vector<std::string> bad_sum = split_lines(good), bad_char = bad_sum, bad_stamp = bad_sum, long_line = bad_sum;
    // Picks a character that differs from the right sum whatever that is.
    bad_sum[10].back() = bad_sum[10].back() == '0' ? '1' : '0';
    std::string payload = bad_char[4].substr(0, 64);
    // The highest character encode() makes is 0x6f, and '~' is 0x7e. The sum is worked out anew,
    // so the range check alone can find the fault.
    payload[5] = '~';
    bad_char[4] = payload + sum(payload);
    // One character short, but with a right sum.
    bad_stamp[2] = "m2@" + sum("m2@");
    /* The same stream, but the first data line takes the next one's first
     * character: 65 payload bytes, each line with a right sum. */
    std::string first = long_line[3].substr(0, 64) + long_line[4][0];
    std::string second = long_line[4].substr(1, 63);
    long_line[3] = first + sum(first);
    long_line[4] = second + sum(second);
    std::string noise;
    // Because 131 is odd, each run of 256 bytes holds every byte value once, zero and line feed
    // included, and the noise is the same in each run.
    for (int k = 0; k < 3000; ++k)
        noise += (char)((k * 131 + 17) % 256);
    // The two extra characters of HalfAValueLeft bring the stream to 2048, exactly 32 full lines,
    // so the length of the lines gives no hint. CutOff loses the last data line, the closing empty
    // line and part of the line before.
    return {
        {"BadDataSum", join_lines(bad_sum), LAST + 1},
        {"CharacterOutOfRange", join_lines(bad_char), LAST + 1},
        {"BrokenTimeStamp", join_lines(bad_stamp), LAST + 1},
        {"LaserOff", std::string(FULL_GD) + "\n" + status("10") + "\n", LAST + 1},
        {"WrongEcho", scan_reply("GD0044072502", scan_values(COUNT, 3)), LAST + 1},
        {"OneValueShort", scan_reply(FULL_GD, scan_values(COUNT - 1, 3)), LAST + 1},
        {"OneValueTooMany", scan_reply(FULL_GD, scan_values(COUNT + 1, 3)), LAST + 1},
        {"HalfAValueLeft", stream_reply(FULL_GD, scan_stream(scan_values(COUNT, 3), 3) + "00", 0), LAST + 1},
        {"Silence", "", LAST + 1},
        {"CutOff", good.substr(0, good.size() - 100), LAST + 1},
        {"Noise", noise, LAST + 1},
        {"DataLineTooLong", join_lines(long_line), LAST + 1},
        /* The last step needs data_max = LAST + 1 entries. */
        {"DataOneEntryShort", good, LAST},
    };
}

INSTANTIATE_TEST_SUITE_P(UrgSerial, UrgSerialScanFailure, ::testing::ValuesIn(scan_failures()),
                         [](const ::testing::TestParamInfo<ScanFailure> &i) { return std::string(i.param.name); });

TEST_F(UrgSerial, LaserOffStatusMakesTheNextRequestSwitchItOn)
{
    std::string gd = std::string(FULL_GD) + "\n";
    connect({{"BM\n", BM_OK, 0}, {gd, std::string(FULL_GD) + "\n" + status("10") + "\n", 0}, {"BM\n", BM_OK, 0},
             {gd, scan_reply(FULL_GD, scan_values(COUNT, 1)), 0}});
    set_steps();
    std::vector<long> data(LAST + 1);
    ASSERT_EQ(urg_requestData(&urg_, URG_GD, URG_FIRST, URG_LAST), 0);
    EXPECT_LT(urg_receiveData(&urg_, data.data(), LAST + 1), 0);
    // The scanner's status corrects the record, which is what makes the next request send BM again
    // before its GD.
    EXPECT_EQ(urg_.is_laser_on_, UrgLaserOff);
    ASSERT_EQ(urg_requestData(&urg_, URG_GD, URG_FIRST, URG_LAST), 0);
    EXPECT_EQ(urg_receiveData(&urg_, data.data(), LAST + 1), COUNT);
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n", "BM\n", gd, "BM\n", gd}));
}

TEST_F(UrgSerial, LaserFaultStopsTheRequest)
{
    connect({{"BM\n", "BM\n" + status("01") + "\n", 0}});
    set_steps();
    EXPECT_LT(urg_requestData(&urg_, URG_GD, URG_FIRST, URG_LAST), 0);
    // The exact state is left open. It must not be on, since a later request would then skip BM.
    EXPECT_NE(urg_.is_laser_on_, UrgLaserOn);
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n", "BM\n"}));
}

/* ---- Laser off and disconnecting ------------------------------------------------ */

TEST_F(UrgSerial, LaserOffThenDisconnectTwice)
{
    connect({{"QT\n", "QT\n00P\n\n", 0}});
    urg_.is_laser_on_ = UrgLaserOn;
    EXPECT_EQ(urg_laserOff(&urg_), 0) << urg_.serial_.error_string_;
    EXPECT_EQ(urg_.is_laser_on_, UrgLaserOff);
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n", "QT\n"}));

    // Remembered because the record forgets it; fcntl() failing on the old number shows that the
    // descriptor was really closed and not just overwritten.
    int fd = urg_.serial_.fd_;
    urg_disconnect(&urg_);
    EXPECT_EQ(urg_.serial_.fd_, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    urg_disconnect(&urg_);
    EXPECT_EQ(urg_.serial_.fd_, -1);
    // With the steps known, the request below has the closed port as its reason to fail.
    set_steps();
    EXPECT_LT(urg_laserOff(&urg_), 0);
    EXPECT_LT(urg_requestData(&urg_, URG_GD, URG_FIRST, URG_LAST), 0);
}

/* ---- Either line: serial port and TCP ------------------------------------------ */

/* The doc's parameters with another last step, and so another reply. */
std::string pp_with_last_step(int last)
{
    std::string reply = PP_DOC;
    return reply.replace(reply.find("AMAX:725;o\n"), 11, parameter("AMAX", std::to_string(last)));
}

struct LineCase {
    const char *name;
    bool tcp;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class UrgSerialLine : public UrgSerial, public ::testing::WithParamInterface<LineCase> {
protected:
    void SetUp() override
    {
        UrgSerial::SetUp();
        if (GetParam().tcp)
            listen_tcp();
    }
};

/* A whole reply that came after we gave up on it carries the echo of the
 * same command asked again: only draining the line before asking keeps it
 * from being taken for the new answer. */
TEST_P(UrgSerialLine, WholeReplyThatCameTooLateIsNotTakenForTheNext)
{
    connect({{"PP\n", "", 0, pp_with_last_step(700), TEST_REPLY_MS + 50}, {"PP\n", PP_DOC, 0}});
    urg_parameter_t p;
    EXPECT_LT(urg_parameters(&urg_, &p), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(urg_parameters(&urg_, &p), 0) << urg_.serial_.error_string_;
    EXPECT_EQ(p.area_max_, 725) << "the late reply was taken for the second";
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n", "PP\n", "PP\n"}));
}

/* A scanner another program left streaming: stopped and switched before
 * the first command of ours, whatever the line. */
TEST_P(UrgSerialLine, GreetingStopsAStreamAndSwitchesFirst)
{
    const std::string md = "MD0044072501000";
    std::string streamed = stream_reply(md, scan_stream(scan_values(COUNT, 2), 3), 77);
    streamed.replace(md.size() + 1, 4, status("99"));
    play({{"QT\n", streamed.substr(700) + QT_OK, 7}, {"SCIP2.0\n", SWITCH_OLD, 0}, {"PP\n", PP_DOC, 0}});
    int rc = GetParam().tcp ? urg_connectTcp(&urg_, "127.0.0.1", port_) : urg_connect(&urg_, path_.c_str(), 115200);
    ASSERT_EQ(rc, 0) << urg_.serial_.error_string_;
    urg_parameter_t p;
    EXPECT_EQ(urg_parameters(&urg_, &p), 0) << urg_.serial_.error_string_;
    urg_disconnect(&urg_); /* a scanner on TCP that waits for more sees the end */
    EXPECT_EQ(finish(), (std::vector<std::string>{"QT\n", "SCIP2.0\n", "PP\n"}));
}

INSTANTIATE_TEST_SUITE_P(UrgSerial, UrgSerialLine, ::testing::Values(LineCase{"Serial", false}, LineCase{"Tcp", true}),
                         [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

/* A listener whose queue is full takes no more connections: the next one's
 * first packet goes unanswered, as with a scanner switched off. */
struct BlackHole {
    int listener = -1;
    std::vector<int> queued;
    int port = 0;

    BlackHole()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at;
        std::memset(&at, 0, sizeof at);
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (bind(listener, (struct sockaddr *)&at, sizeof at) != 0 || listen(listener, 0) != 0 ||
            getsockname(listener, (struct sockaddr *)&at, &length) != 0)
            return;
        port = ntohs(at.sin_port);
        for (int k = 0; k < 4; ++k) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, (struct sockaddr *)&at, sizeof at);
            queued.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    ~BlackHole()
    {
        for (int c : queued)
            close(c);
        close(listener);
    }
};

TEST_F(UrgSerial, TcpConnectionNobodyTakesEndsAtItsTimeout)
{
    BlackHole hole;
    ASSERT_GT(hole.port, 0);
    childresult r = runchild(
        [&](std::string *text) {
            int rc = urg_connectTcp(&urg_, "127.0.0.1", hole.port);
            *text = urg_.serial_.error_string_;
            return rc < 0 ? 0 : 1;
        },
        3.0);
    ASSERT_TRUE(r.ended) << "the connection attempt was still waiting after 3 s";
    EXPECT_EQ(r.status, 0) << "connected to a listener that takes nobody";
    EXPECT_EQ(r.text, std::strerror(ETIMEDOUT));
    EXPECT_GE(r.seconds, TEST_REPLY_MS / 1000.0 * 0.9);
    EXPECT_LT(r.seconds, 1.5);
}

/* A name with two addresses, the first of which nothing listens on: the
 * second is tried. The name is made in a private copy of /etc/hosts, which
 * needs root. */
TEST_F(UrgSerial, TcpTriesEveryAddressOfAName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a name two addresses";
    const char *name = "vardello-two-addresses";
    childresult r = runchild(
        [&](std::string *text) {
            std::string hosts = ::testing::TempDir() + "urg-serial-hosts-" + std::to_string(getpid());
            FILE *f = fopen(hosts.c_str(), "w");
            if (!f)
                return 2;
            fprintf(f, "127.0.0.2 %s\n127.0.0.1 %s\n", name, name);
            fclose(f);
            bool made = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
            int error = errno;
            unlink(hosts.c_str()); /* the mount keeps it while this process lives */
            if (!made) {
                *text = std::string("no private /etc/hosts: ") + strerror(error);
                return 3;
            }
            struct addrinfo hints, *found = nullptr;
            std::memset(&hints, 0, sizeof hints);
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found || !found->ai_next) {
                *text = "the name does not have two addresses";
                return 4;
            }
            /* The scanner on the last address, so that the first refuses. */
            struct addrinfo *last = found;
            while (last->ai_next)
                last = last->ai_next;
            char address[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &((struct sockaddr_in *)last->ai_addr)->sin_addr, address, sizeof address);
            freeaddrinfo(found);
            listen_tcp(address);
            play({{"QT\n", QT_OK, 0}, {"SCIP2.0\n", SWITCH_OLD, 0}});
            if (urg_connectTcp(&urg_, name, port_) < 0) {
                *text = urg_.serial_.error_string_;
                return 1; /* the scanner's thread ends with the process */
            }
            urg_disconnect(&urg_);
            finish();
            return 0;
        },
        5.0);
    ASSERT_TRUE(r.ended);
    if (r.status == 3)
        GTEST_SKIP() << r.text;
    EXPECT_EQ(r.status, 0) << r.text;
}

/* ---- Signals ---------------------------------------------------------------------- */

/* A signal with a handler that does nothing and, like the tools' stop
 * handlers, no automatic restart. */
class UrgSerialSignal : public UrgSerial {
protected:
    void SetUp() override
    {
        UrgSerial::SetUp();
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &saved_);
    }

    void TearDown() override
    {
        if (signaller_.joinable())
            signaller_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
        UrgSerial::TearDown();
    }

    /* SIGUSR1 to this thread after ms. */
    void signal_after(int ms)
    {
        pthread_t self = pthread_self();
        signaller_ = std::thread([self, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            pthread_kill(self, SIGUSR1);
        });
    }

    /* Waits long enough that only the signal can end them. */
    void long_waits()
    {
        urg_timeouts_t t = test_timeouts();
        t.reply_ms = t.connect_ms = t.stop_quiet_ms = t.stop_limit_ms = 2000;
        t.signal_ends_connect = 1;
        urg_setTimeouts(&t);
    }

    struct sigaction saved_;
    std::thread signaller_;
};

struct SignalCase {
    const char *name;
    std::vector<Exchange> script; /* empty: a TCP scanner that takes no connection */
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class UrgSerialConnectSignal : public UrgSerialSignal, public ::testing::WithParamInterface<SignalCase> {};

/* Ctrl-C while connecting: every wait of it ends at once, saying why, so
 * that a caller that asked for a stop can end quietly. */
TEST_P(UrgSerialConnectSignal, EndsTheWaitAndSaysInterrupted)
{
    const SignalCase &c = GetParam();
    long_waits();
    BlackHole hole;
    if (!c.script.empty())
        play(c.script);
    signal_after(150);
    auto start = std::chrono::steady_clock::now();
    int rc = c.script.empty() ? urg_connectTcp(&urg_, "127.0.0.1", hole.port) : urg_connect(&urg_, path_.c_str(), 115200);
    if (rc == 0)
        rc = urg_parameters(&urg_, &urg_.parameters_);
    EXPECT_LT(rc, 0);
    EXPECT_STREQ(urg_.serial_.error_string_, "interrupted");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

std::vector<SignalCase> signal_cases()
{
    /* A signal is seen while the layer waits, not while it reads a stream
     * that never pauses; that is bounded by the stop's own limit. */
    return {
        {"StopUnanswered", {{"QT\n", "", 0}}},
        {"Switching", {{"QT\n", QT_OK, 0}, {"SCIP2.0\n", "", 0}}},
        {"Parameters", {{"QT\n", QT_OK, 0}, {"SCIP2.0\n", SWITCH_OLD, 0}, {"PP\n", "", 0}}},
        {"TcpConnection", {}},
    };
}

INSTANTIATE_TEST_SUITE_P(UrgSerial, UrgSerialConnectSignal, ::testing::ValuesIn(signal_cases()),
                         [](const ::testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.name); });

/* Once connected, a signal does not cost the scan in hand (the viewer's
 * Ctrl-C finishes its frame) nor laser off at the end. */
TEST_F(UrgSerialSignal, ScanAndLaserOffOutlastASignal)
{
    std::string gd = std::string(FULL_GD) + "\n";
    std::vector<long> values = scan_values(COUNT, 4);
    connect({{"BM\n", BM_OK, 0}, {gd, "", 0, scan_reply(FULL_GD, values), 200}, {"QT\n", "", 0, QT_OK, 200}});
    set_steps();
    std::vector<long> data(LAST + 1);
    ASSERT_EQ(urg_requestData(&urg_, URG_GD, URG_FIRST, URG_LAST), 0);
    signal_after(50);
    ASSERT_EQ(urg_receiveData(&urg_, data.data(), LAST + 1), COUNT) << urg_.serial_.error_string_;
    EXPECT_EQ(std::vector<long>(data.begin() + FIRST, data.end()), values);
    signaller_.join();
    signal_after(50);
    EXPECT_EQ(urg_laserOff(&urg_), 0) << urg_.serial_.error_string_;
}

/* The program's record starts zeroed: its fd_ 0 must be neither written to
 * nor closed. Standard input is swapped for a pipe to see both. */
TEST(UrgSerialZeroedRecord, NeverTouchesDescriptorZero)
{
    int saved = dup(0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The write end takes the place of descriptor 0, so bytes written there can be read back from
    // pipefd[0].
    ASSERT_EQ(dup2(pipefd[1], 0), 0);

    urg_t urg;
    std::memset(&urg, 0, sizeof urg);
    urg_parameter_t p;
    long data[8];
    EXPECT_LT(urg_parameters(&urg, &p), 0);
    EXPECT_LT(urg_requestData(&urg, URG_GD, 0, 7), 0);
    EXPECT_LT(urg_receiveData(&urg, data, 8), 0);
    EXPECT_LT(urg_laserOff(&urg), 0);
    urg_disconnect(&urg);
    EXPECT_NE(fcntl(0, F_GETFD), -1);

    // An empty pipe with a writer still open then gives -1 at once instead of blocking. pipefd[1]
    // stays open until after the read, so the result cannot be the 0 of an end of file.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_EQ(read(pipefd[0], &c, 1), -1) << "something was written to descriptor 0";

    // The other tests may run in the same process, so descriptor 0 goes back to what it was, and
    // is closed if there was nothing to save.
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    } else {
        close(0);
    }
    close(pipefd[0]);
    close(pipefd[1]);
}

} // namespace
