/*
 * The scan source and the recording format: the header and frames the driver
 * writes, read back by readheader and getscan, including damaged and cut files.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Vardello.h"
#include "recordings.h"

/* The replay pauses before every frame; here the pause is only counted. */
static int pauses;
static useconds_t lastpause;
extern "C" int usleep(useconds_t usec)
{
    ++pauses;
    lastpause = usec;
    return 0;
}

namespace {

/* A tiny scanner: steps 1 to 3 measured out of 4, front at step 2. */
void tinyscanner()
{
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.sensor_type, "TINY");
    params.distance_min_ = 20;
    params.distance_max_ = 5600;
    params.area_total_ = 1024;
    params.area_min_ = 1;
    params.area_max_ = 3;
    params.area_front_ = 2;
    params.scan_rpm_ = 600;
    usescanner(&params, 4);
}

/* The same scanner for the fixture writer. */
const scanner TINY = {"TINY", 20, 5600, 1024, 1, 3, 2, 600, 4};

class Recording : public ::testing::Test {
  protected:
    std::vector<long> scan;
    void SetUp() override
    {
        tinyscanner();
        scan.assign(data_max, -7);
        data = scan.data();
        currentx = currenty = currentphi = 0;
    }
    void TearDown() override
    {
        closescan();
        data = nullptr;
    }
    /* Opens bytes as a recording; the stream is closed by the caller. */
    FILE *open(const std::string &bytes)
    {
        stored = bytes;
        return fmemopen(stored.empty() ? nullptr : &stored[0], stored.size(), "rb");
    }
    std::string stored;
};

const std::vector<frame> twoframes = {
    /* First bytes 32, 10, 9, 13: white space that must be read as data. */
    {1, -2, 3, {32, 10, 9, 13}},
    {0, 0, 0, {0, 1000, -1, 2147483647}},
};

TEST_F(Recording, HeaderLayoutIsTheFixedOne)
{
    std::string bytes = recording(TINY, {});
    ASSERT_EQ(bytes.size(), 5u + 1512 + 1 + 4 + 108 + 1 + 2);
    EXPECT_EQ(bytes.substr(0, 5), "1512\n");
    EXPECT_EQ(bytes.substr(5 + 1512, 5), "\n108\n");
    EXPECT_EQ(bytes.substr(5 + 1512 + 5 + 108), "\n4\n");
    /* distance_max_ 5600 little-endian at offset 84 of the parameter block. */
    const unsigned char *p = (const unsigned char *)bytes.data() + 5 + 1512 + 5;
    EXPECT_EQ(p[84] | p[85] << 8 | p[86] << 16 | p[87] << 24, 5600);
    /* The embedded parameter record inside the connection record. */
    const unsigned char *u = (const unsigned char *)bytes.data() + 5;
    EXPECT_EQ(std::memcmp(u + 1372, p, 108), 0);
}

TEST_F(Recording, FramesRoundTripIncludingWhiteSpaceBytes)
{
    std::string bytes = recording(TINY, twoframes);
    EXPECT_NE(bytes.find(std::string("1 -2 3\n4\n") + '\x20' + '\0' + '\0' + '\0' + '\x0a'), std::string::npos);
    FILE *f = open(bytes);
    ASSERT_EQ(readheader(f), 0);
    EXPECT_EQ(data_max, 4);
    EXPECT_STREQ(params.sensor_type, "TINY");
    EXPECT_EQ(params.distance_max_, 5600);
    pauses = 0;
    for (const frame &fr : twoframes) {
        ASSERT_EQ(getscan(f), 0);
        EXPECT_EQ(std::vector<long>(data, data + 4), fr.ranges);
        EXPECT_EQ(currentx, fr.x);
        EXPECT_EQ(currenty, fr.y);
        EXPECT_EQ(currentphi, fr.phi);
    }
    EXPECT_EQ(getscan(f), 2);
    EXPECT_EQ(getscan(f), 2);
    EXPECT_EQ(pauses, 4);
    EXPECT_EQ(lastpause, 50000u);
    fclose(f);
}

TEST_F(Recording, ReadingThenWritingGivesTheSameBytes)
{
    std::string original = recording(TINY, twoframes);
    /* Stale state in the connection record must survive as it was read. */
    original[5 + 300] = '\x5a';
    original[5 + 1366] = '\x7f';
    FILE *f = open(original);
    ASSERT_EQ(readheader(f), 0);
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    ASSERT_EQ(recordheader(out), 0);
    while (getscan(f) == 0)
        ASSERT_EQ(recordframe(out), 0);
    fclose(out);
    fclose(f);
    EXPECT_EQ(std::string(buffer, size), original);
    free(buffer);
}

TEST_F(Recording, HeaderOnlyEndsAtOnce)
{
    FILE *f = open(recording(TINY, {}));
    ASSERT_EQ(readheader(f), 0);
    EXPECT_EQ(getscan(f), 2);
    fclose(f);
}

/* Every cut of a small recording either rejects the header with the message
 * its place calls for, or replays the whole frames before the cut and ends. */
TEST_F(Recording, CutAtEveryOffsetEndsCleanly)
{
    std::string whole = recording(TINY, twoframes);
    size_t headerend = 5 + 1512 + 5 + 108 + 3;
    size_t frameend[2] = {headerend + 9 + 16 + 1, 0};
    frameend[1] = whole.size();
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        tinyscanner();
        FILE *f = open(whole.substr(0, cut));
        int rejected = readheader(f);
        /* A number that runs into the end of the file is read: "1512" alone
         * is a right first size whose block is missing, and a data_max line
         * without its newline is a whole header. */
        int expected = cut < 4 ? 1 : cut < 5 + 1512 + 4 ? 2 : cut < headerend - 1 ? 4 : 0;
        ASSERT_EQ(rejected, expected);
        if (rejected == 0) {
            /* A frame counts once its raw block is whole; its closing
             * newline is white space before the next number. */
            size_t whole_frames = (cut + 1 >= frameend[0]) + (cut + 1 >= frameend[1]);
            for (size_t k = 0; k < whole_frames; ++k) {
                ASSERT_EQ(getscan(f), 0);
                EXPECT_EQ(std::vector<long>(data, data + 4), twoframes[k].ranges);
            }
            EXPECT_EQ(getscan(f), 2);
        }
        if (f)
            fclose(f);
        closescan();
    }
}

/* A count of several digits cut after its first ones is a cut tail like
 * any other, however many digits are left: only a whole count that differs
 * from data_max is a damaged frame. */
TEST_F(Recording, CountCutByTheEndIsACutTail)
{
    scanner wider = TINY;
    wider.area_max = 725;
    wider.data_max = 726;
    scan.assign(726, 1000);
    data = scan.data();
    std::string whole = recording(wider, {{0, 0, 0, scan}, {0, 0, 0, scan}});
    size_t second = whole.size() - (6 + 4 + 4 * 726 + 1);
    ASSERT_EQ(whole.substr(second, 10), "0 0 0\n726\n");
    /* Up to the raw block's last byte; the frame counts once that is there. */
    for (size_t cut = second; cut < whole.size() - 1; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        FILE *f = open(whole.substr(0, cut));
        ASSERT_EQ(readheader(f), 0);
        EXPECT_EQ(getscan(f), 0);
        EXPECT_EQ(getscan(f), 2);
        fclose(f);
        closescan();
    }
    std::string wrong = whole.substr(0, second) + "0 0 0\n725\n";
    FILE *f = open(wrong);
    ASSERT_EQ(readheader(f), 0);
    EXPECT_EQ(getscan(f), 0);
    EXPECT_EQ(getscan(f), 1);
    fclose(f);
}

struct headercase {
    const char *name;
    void (*damage)(std::string &bytes);
    int message;
};

void setint(std::string &bytes, size_t offset, int value)
{
    for (int k = 0; k < 4; ++k)
        bytes[offset + k] = (char)((unsigned)value >> (8 * k));
}
const size_t paramsat = 5 + 1512 + 5;
const size_t embeddedat = 5 + 1372;

/* Steps 1 to area_max_ of a scanner with 65536 steps a turn, front at 8192,
 * so that the step angles stay within +-90 degrees and only the width counts. */
void widen(std::string &bytes, int area_max)
{
    setint(bytes, paramsat + 96, area_max);
    setint(bytes, embeddedat + 88, 65536);
    setint(bytes, embeddedat + 100, 8192);
    bytes.replace(bytes.size() - 2, 1, std::to_string(area_max + 1));
}

const headercase headercases[] = {
    {"first size not 1512", [](std::string &b) { b.replace(0, 4, "1513"); }, 1},
    {"first size not a number", [](std::string &b) { b.replace(0, 4, "abcd"); }, 1},
    {"first size too large for int", [](std::string &b) { b.replace(0, 4, "99999999999999991512"); }, 1},
    {"second size not 108", [](std::string &b) { b.replace(5 + 1512 + 1, 3, "109"); }, 2},
    {"data_max not above area_max_", [](std::string &b) { b.replace(b.size() - 2, 1, "3"); }, 4},
    {"data_max missing", [](std::string &b) { b.replace(b.size() - 2, 1, "x"); }, 4},
    {"area_min_ negative", [](std::string &b) { setint(b, paramsat + 92, -1); }, 4},
    {"area_min_ above area_max_", [](std::string &b) { setint(b, paramsat + 92, 3 + 1); }, 4},
    {"a single step is fine", [](std::string &b) { setint(b, paramsat + 92, 3); }, 0},
    {"steps as many as the bound", [](std::string &b) { widen(b, 1 + STEP_LIMIT - 1); }, 0},
    {"steps one more than the bound", [](std::string &b) { widen(b, 1 + STEP_LIMIT); }, 4},
    {"embedded area_total_ zero", [](std::string &b) { setint(b, embeddedat + 88, 0); }, 4},
    {"embedded area_total_ negative", [](std::string &b) { setint(b, embeddedat + 88, -1024); }, 4},
    {"distance_max_ beyond 100 m", [](std::string &b) { setint(b, paramsat + 84, 100001); }, 4},
    {"steps beyond a full turn", [](std::string &b) { setint(b, embeddedat + 100, -2000); }, 4},
    {"distance_max_ at 100 m is fine", [](std::string &b) { setint(b, paramsat + 84, 100000); }, 0},
};

void PrintTo(const headercase &c, std::ostream *os)
{
    *os << c.name;
}

class HeaderCheck : public Recording, public ::testing::WithParamInterface<headercase> {};

TEST_P(HeaderCheck, GivesItsMessage)
{
    std::string bytes = recording(TINY, {});
    GetParam().damage(bytes);
    FILE *f = open(bytes);
    EXPECT_EQ(readheader(f), GetParam().message);
    fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Damaged, HeaderCheck, ::testing::ValuesIn(headercases),
                         [](const ::testing::TestParamInfo<headercase> &i) {
                             std::string n = i.param.name;
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

TEST_F(Recording, FrameCountOtherThanDataMaxIsRejectedAndLeavesData)
{
    struct {
        const char *count;
    } counts[] = {{"5"}, {"3"}, {"-4"}, {"x"}, {"99999999999"}};
    for (auto &c : counts) {
        SCOPED_TRACE(c.count);
        tinyscanner();
        std::string bytes = recording(TINY, twoframes);
        size_t at = bytes.find("1 -2 3\n4\n") + 7;
        bytes.replace(at, 1, c.count);
        FILE *f = open(bytes);
        ASSERT_EQ(readheader(f), 0);
        scan.assign(4, -7);
        testing::internal::CaptureStderr();
        EXPECT_EQ(getscan(f), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input file has an incorrect format (3)\n");
        EXPECT_EQ(scan, std::vector<long>(4, -7));
        fclose(f);
        closescan();
    }
}

TEST(SensorLayer, StepAnglesComeFromTheRecordsOwnParameters)
{
    urg_t u;
    std::memset(&u, 0, sizeof u);
    u.parameters_.area_total_ = 1024;
    u.parameters_.area_front_ = 384;
    struct {
        int step, degrees;
    } rows[] = {{44, -120}, {725, 120}, {384, 0}, {448, 23}, {320, -22}, {383, 0}, {0, -135}};
    for (auto &r : rows)
        EXPECT_EQ(urg_index2deg(&u, r.step), r.degrees) << "step " << r.step;
    u.parameters_.area_total_ = 0;
    EXPECT_EQ(urg_index2deg(&u, 725), 0);
    u.parameters_.area_max_ = 725;
    EXPECT_EQ(urg_dataMax(&u), 726);
}

/* ---- The record images, against the format's own offsets ---------------- */

void put(std::vector<unsigned char> &image, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        image[at + k] = (unsigned char)(v >> (8 * k));
}

/* A parameter record with every field distinct, and its image as the format
 * lays it out at base: sensor_type 0, then 32-bit fields at 80 to 104. */
urg_parameter_t someparameters()
{
    urg_parameter_t p;
    std::memset(&p, 0, sizeof p);
    std::memset(p.sensor_type, 'M', 79);
    p.distance_min_ = 20;
    p.distance_max_ = 0x123456789L; /* wider than the file's 32 bits: the low 32 are kept */
    p.area_total_ = 1024;
    p.area_min_ = 44;
    p.area_max_ = 725;
    p.area_front_ = -5;
    p.scan_rpm_ = 600;
    return p;
}

void parametersimage(std::vector<unsigned char> &image, size_t base)
{
    std::memset(&image[base], 'M', 79);
    image[base + 79] = 0;
    put(image, base + 80, 20);
    put(image, base + 84, 0x23456789);
    put(image, base + 88, 1024);
    put(image, base + 92, 44);
    put(image, base + 96, 725);
    put(image, base + 100, (uint32_t)-5);
    put(image, base + 104, 600);
}

TEST(SensorLayer, ParameterImageHasTheFormatsOffsets)
{
    urg_parameter_t p = someparameters();
    std::vector<unsigned char> expected(108, 0);
    parametersimage(expected, 0);
    std::vector<unsigned char> image(108, 0xee);
    urg_packParameters(&p, image.data());
    EXPECT_EQ(image, expected);

    urg_parameter_t back;
    std::memset(&back, 0x5a, sizeof back);
    urg_unpackParameters(&back, expected.data());
    EXPECT_EQ(std::string(back.sensor_type), std::string(79, 'M'));
    EXPECT_EQ(back.distance_min_, 20);
    EXPECT_EQ(back.distance_max_, 0x23456789L);
    EXPECT_EQ(back.area_total_, 1024);
    EXPECT_EQ(back.area_min_, 44);
    EXPECT_EQ(back.area_max_, 725);
    EXPECT_EQ(back.area_front_, -5);
    EXPECT_EQ(back.scan_rpm_, 600);
}

/* Every field of the connection record at its offset in the 1512 bytes:
 * the serial part (errno_ 0, error_string_ 4, fd_ 260, the 60-byte termios
 * 264, the ring 324, buffer_ 340, has_last_ch_ 1364, last_ch_ 1365), then
 * errno_ 1368, the parameters 1372, and the fields from 1480 to 1508.
 * Padding and the pointer's slot stay zero. */
TEST(SensorLayer, ConnectionImageHasTheFormatsOffsets)
{
    urg_t u;
    std::memset(&u, 0, sizeof u);
    u.serial_.errno_ = 11;
    std::memset(u.serial_.error_string_, 'e', 255);
    u.serial_.fd_ = 7;
    /* The speed lives partly in c_cflag, so it goes in first. */
    cfsetspeed(&u.serial_.sio_, B19200);
    u.serial_.sio_.c_iflag = 0x101;
    u.serial_.sio_.c_oflag = 0x202;
    u.serial_.sio_.c_cflag |= 0x300;
    u.serial_.sio_.c_lflag = 0x404;
    u.serial_.sio_.c_line = 9;
    for (int k = 0; k < 32; ++k)
        u.serial_.sio_.c_cc[k] = (cc_t)(0x40 + k);
    const tcflag_t cflag = u.serial_.sio_.c_cflag;
    u.serial_.ring_.buffer = u.serial_.buffer_;
    u.serial_.ring_.buffer_size = 1024;
    u.serial_.ring_.first = 3;
    u.serial_.ring_.last = 17;
    for (int k = 0; k < 1024; ++k)
        u.serial_.buffer_[k] = (char)(k * 7 + 1);
    u.serial_.has_last_ch_ = 1;
    u.serial_.last_ch_ = 'Z';
    u.errno_ = -22;
    u.parameters_ = someparameters();
    u.skip_lines_ = 31;
    u.skip_frames_ = 32;
    u.capture_times_ = 33;
    u.is_laser_on_ = UrgLaserOn;
    u.last_timestamp_ = 16000000;
    u.remain_times_ = 34;
    std::memcpy(u.remain_data_, "abc", 3);
    u.remain_byte_ = 2;

    std::vector<unsigned char> expected(1512, 0);
    put(expected, 0, 11);
    std::memset(&expected[4], 'e', 255);
    put(expected, 260, 7);
    put(expected, 264, 0x101);
    put(expected, 268, 0x202);
    put(expected, 272, cflag);
    put(expected, 276, 0x404);
    expected[280] = 9;
    for (int k = 0; k < 32; ++k)
        expected[281 + k] = (unsigned char)(0x40 + k);
    put(expected, 316, B19200);
    put(expected, 320, B19200);
    put(expected, 328, 1024);
    put(expected, 332, 3);
    put(expected, 336, 17);
    for (int k = 0; k < 1024; ++k)
        expected[340 + k] = (unsigned char)(k * 7 + 1);
    expected[1364] = 1;
    expected[1365] = 'Z';
    put(expected, 1368, (uint32_t)-22);
    parametersimage(expected, 1372);
    put(expected, 1480, 31);
    put(expected, 1484, 32);
    put(expected, 1488, 33);
    put(expected, 1492, 1);
    put(expected, 1496, 16000000);
    put(expected, 1500, 34);
    std::memcpy(&expected[1504], "abc", 3);
    put(expected, 1508, 2);

    std::vector<unsigned char> image(1512, 0xee);
    urg_packConnection(&u, image.data());
    for (size_t k = 0; k < image.size(); ++k)
        ASSERT_EQ(image[k], expected[k]) << "byte " << k;

    urg_t back;
    std::memset(&back, 0x5a, sizeof back);
    urg_unpackConnection(&back, expected.data());
    EXPECT_EQ(back.serial_.errno_, 11);
    EXPECT_EQ(std::string(back.serial_.error_string_), std::string(255, 'e'));
    EXPECT_EQ(back.serial_.fd_, -1); /* a loaded record has no device behind it */
    EXPECT_EQ(back.serial_.sio_.c_iflag, 0x101u);
    EXPECT_EQ(back.serial_.sio_.c_oflag, 0x202u);
    EXPECT_EQ(back.serial_.sio_.c_cflag, cflag);
    EXPECT_EQ(back.serial_.sio_.c_lflag, 0x404u);
    EXPECT_EQ(back.serial_.sio_.c_line, 9);
    EXPECT_EQ(std::memcmp(back.serial_.sio_.c_cc, u.serial_.sio_.c_cc, 32), 0);
    EXPECT_EQ(cfgetispeed(&back.serial_.sio_), (speed_t)B19200);
    EXPECT_EQ(cfgetospeed(&back.serial_.sio_), (speed_t)B19200);
    EXPECT_EQ(back.serial_.ring_.buffer, nullptr);
    EXPECT_EQ(back.serial_.ring_.buffer_size, 1024);
    EXPECT_EQ(back.serial_.ring_.first, 3);
    EXPECT_EQ(back.serial_.ring_.last, 17);
    EXPECT_EQ(std::memcmp(back.serial_.buffer_, u.serial_.buffer_, 1024), 0);
    EXPECT_EQ(back.serial_.has_last_ch_, 1);
    EXPECT_EQ(back.serial_.last_ch_, 'Z');
    EXPECT_EQ(back.errno_, -22);
    EXPECT_EQ(std::string(back.parameters_.sensor_type), std::string(79, 'M'));
    EXPECT_EQ(back.parameters_.distance_min_, 20);
    EXPECT_EQ(back.parameters_.distance_max_, 0x23456789L);
    EXPECT_EQ(back.parameters_.area_total_, 1024);
    EXPECT_EQ(back.parameters_.area_min_, 44);
    EXPECT_EQ(back.parameters_.area_max_, 725);
    EXPECT_EQ(back.parameters_.area_front_, -5);
    EXPECT_EQ(back.parameters_.scan_rpm_, 600);
    EXPECT_EQ(back.skip_lines_, 31);
    EXPECT_EQ(back.skip_frames_, 32);
    EXPECT_EQ(back.capture_times_, 33);
    EXPECT_EQ(back.is_laser_on_, UrgLaserOn);
    EXPECT_EQ(back.last_timestamp_, 16000000);
    EXPECT_EQ(back.remain_times_, 34);
    EXPECT_EQ(std::memcmp(back.remain_data_, "abc", 3), 0);
    EXPECT_EQ(back.remain_byte_, 2);
}

} // namespace
