/*
 * The scan source and the recording format: the header and frames the driver
 * writes, read back by readheader and getscan, including damaged and cut files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Vardello.h"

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

struct frame {
    int x, y, phi;
    std::vector<long> ranges;
};

/* A tiny scanner: steps 1 to 3 measured out of 4, front at step 2. */
void tinyscanner()
{
    std::memset(&urg, 0, sizeof urg);
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.sensor_type, "TINY");
    params.distance_min_ = 20;
    params.distance_max_ = 5600;
    params.area_total_ = 1024;
    params.area_min_ = 1;
    params.area_max_ = 3;
    params.area_front_ = 2;
    params.scan_rpm_ = 600;
    urg.parameters_ = params;
    urg.serial_.fd_ = -1;
    data_max = 4;
}

std::string writerecording(const std::vector<frame> &frames)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    std::vector<long> scan(data_max);
    long *saved = data;
    data = scan.data();
    EXPECT_EQ(writeheader(f), 0);
    for (const frame &fr : frames) {
        currentx = fr.x;
        currenty = fr.y;
        currentphi = fr.phi;
        std::copy(fr.ranges.begin(), fr.ranges.end(), scan.begin());
        EXPECT_EQ(writeframe(f), 0);
    }
    fclose(f);
    data = saved;
    std::string bytes(buffer, size);
    free(buffer);
    return bytes;
}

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
    std::string bytes = writerecording({});
    ASSERT_EQ(bytes.size(), 5u + 1512 + 1 + 4 + 108 + 1 + 2);
    EXPECT_EQ(bytes.substr(0, 5), "1512\n");
    EXPECT_EQ(bytes.substr(5 + 1512, 5), "\n108\n");
    EXPECT_EQ(bytes.substr(5 + 1512 + 5 + 108), "\n4\n");
    /* distance_max_ 5600 little-endian at offset 84 of the parameter block. */
    const unsigned char *p = (const unsigned char *)bytes.data() + 5 + 1512 + 5;
    EXPECT_EQ(p[84] | p[85] << 8 | p[86] << 16 | p[87] << 24, 5600);
    /* The embedded parameter record inside the connection record. */
    const unsigned char *u = (const unsigned char *)bytes.data() + 5;
    EXPECT_EQ(std::memcmp(u + URG_T_PARAMETERS_OFFSET, p, 108), 0);
}

TEST_F(Recording, FramesRoundTripIncludingWhiteSpaceBytes)
{
    std::string bytes = writerecording(twoframes);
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
    std::string original = writerecording(twoframes);
    /* Stale state in the connection record must survive as it was read. */
    original[5 + 300] = '\x5a';
    original[5 + 1366] = '\x7f';
    FILE *f = open(original);
    ASSERT_EQ(readheader(f), 0);
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    ASSERT_EQ(writeheader(out), 0);
    while (getscan(f) == 0)
        ASSERT_EQ(writeframe(out), 0);
    fclose(out);
    fclose(f);
    EXPECT_EQ(std::string(buffer, size), original);
    free(buffer);
}

TEST_F(Recording, HeaderOnlyEndsAtOnce)
{
    FILE *f = open(writerecording({}));
    ASSERT_EQ(readheader(f), 0);
    EXPECT_EQ(getscan(f), 2);
    fclose(f);
}

/* Every cut of a small recording either rejects the header with the message
 * its place calls for, or replays the whole frames before the cut and ends. */
TEST_F(Recording, CutAtEveryOffsetEndsCleanly)
{
    std::string whole = writerecording(twoframes);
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
const size_t embeddedat = 5 + URG_T_PARAMETERS_OFFSET;

const headercase headercases[] = {
    {"first size not 1512", [](std::string &b) { b.replace(0, 4, "1513"); }, 1},
    {"first size not a number", [](std::string &b) { b.replace(0, 4, "abcd"); }, 1},
    {"first size too large for int", [](std::string &b) { b.replace(0, 4, "99999999999999991512"); }, 1},
    {"second size not 108", [](std::string &b) { b.replace(5 + 1512 + 1, 3, "109"); }, 2},
    {"data_max not above area_max_", [](std::string &b) { b.replace(b.size() - 2, 1, "3"); }, 4},
    {"data_max missing", [](std::string &b) { b.replace(b.size() - 2, 1, "x"); }, 4},
    {"area_min_ negative", [](std::string &b) { setint(b, paramsat + 92, -1); }, 4},
    {"area_min_ above area_max_", [](std::string &b) { setint(b, paramsat + 92, 3 + 1); }, 4},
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
    std::string bytes = writerecording({});
    GetParam().damage(bytes);
    FILE *f = open(bytes);
    EXPECT_EQ(readheader(f), GetParam().message);
    fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Damaged, HeaderCheck, ::testing::ValuesIn(headercases),
                         [](const ::testing::TestParamInfo<headercase> &info) {
                             std::string n = info.param.name;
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
        std::string bytes = writerecording(twoframes);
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

TEST(SensorLayer, ImagesKeepThirtyTwoBitFieldsAtTheirOffsets)
{
    urg_t u;
    std::memset(&u, 0, sizeof u);
    u.parameters_.distance_max_ = 0x123456789L; /* wider than the file's 32 bits */
    u.parameters_.area_front_ = -5;
    u.is_laser_on_ = UrgLaserOn;
    u.remain_byte_ = 77;
    unsigned char image[URG_T_IMAGE_SIZE];
    urg_packConnection(&u, image);
    const unsigned char *p = image + URG_T_PARAMETERS_OFFSET;
    EXPECT_EQ(p[84] | p[85] << 8 | p[86] << 16 | p[87] << 24, 0x23456789);
    EXPECT_EQ(p[100], 0xfb);
    EXPECT_EQ(p[103], 0xff);
    EXPECT_EQ(image[1492], 1);
    EXPECT_EQ(image[1508], 77);
    urg_t back;
    urg_unpackConnection(&back, image);
    EXPECT_EQ(back.parameters_.distance_max_, 0x23456789L);
    EXPECT_EQ(back.parameters_.area_front_, -5);
    EXPECT_EQ(back.is_laser_on_, UrgLaserOn);
    EXPECT_EQ(back.remain_byte_, 77);
    EXPECT_EQ(back.serial_.fd_, -1);
}

} // namespace
