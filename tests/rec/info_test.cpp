/*
 * info: the parameter record, the frames, a cut tail, the readings of the
 * measured steps and the duration, on recordings whose figures are worked
 * out by hand.
 */
#include <gtest/gtest.h>

#include "rectool.h"

namespace {

/* Step 0 is not measured: its 9999 must count nowhere. */
const std::vector<frame> threeframes = {
    {0, 0, 0, {9999, 0, 1000, 3000}},
    {1, 2, 3, {9999, 500, 0, 2000}},
    {0, 0, 0, {9999, 1500, 4000, 0}},
};

const char *const threeframesinfo = "sensor_type: TINY\n"
                                    "distance_min_: 20\n"
                                    "distance_max_: 5600\n"
                                    "area_total_: 360\n"
                                    "area_min_: 1\n"
                                    "area_max_: 3\n"
                                    "area_front_: 2\n"
                                    "scan_rpm_: 600\n"
                                    "data_max: 4\n"
                                    "frames: 3\n"
                                    "cut tail: none\n"
                                    "zero readings: 33.33% (3 of 9)\n"
                                    "range min: 500 mm\n"
                                    "range median: 1750 mm\n"
                                    "range max: 4000 mm\n"
                                    "duration: 0.300 s at 600 rpm\n";

TEST(Info, EveryFieldAndTheReadingsOfTheMeasuredSteps)
{
    std::string dir = scratchdir(), file = dir + "/three.rec";
    writefile(file, recording(tiny, threeframes));
    outcome r = rec({"info", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "file: " + file + "\n" + threeframesinfo);
    EXPECT_EQ(r.err, "");
}

TEST(Info, OddMedianNoReadingsAndNoRate)
{
    std::string dir = scratchdir();
    struct {
        const char *name;
        scanner s;
        std::vector<frame> frames;
        std::vector<std::string> expected;
    } rows[] = {
        {"half", tiny, {{0, 0, 0, {0, 1000, 1001, 0}}}, {"range median: 1000.5 mm\n", "zero readings: 33.33% (1 of 3)\n"}},
        {"zeros", tiny, {{0, 0, 0, {7, 0, 0, 0}}}, {"range min, median, max: no readings other than 0\n"}},
        {"empty", tiny, {}, {"frames: 0\n", "zero readings: no readings\n", "duration: 0.000 s at 600 rpm\n"}},
        {"norate", {"TINY", 20, 5600, 360, 1, 3, 2, 0, 4}, {{0, 0, 0, {0, 5, 5, 5}}}, {"duration: unknown (scan_rpm_ is 0)\n"}},
    };
    for (auto &row : rows) {
        std::string file = dir + "/" + row.name + ".rec";
        writefile(file, recording(row.s, row.frames));
        outcome r = rec({"info", file});
        EXPECT_EQ(r.status, 0) << row.name;
        for (const std::string &line : row.expected)
            EXPECT_NE(r.out.find(line), std::string::npos) << row.name << ": " << line << "in\n" << r.out;
    }
}

TEST(Info, ACutTailIsReportedWithItsOffset)
{
    std::string dir = scratchdir(), file = dir + "/cut.rec";
    std::string bytes = recording(tiny, threeframes);
    writefile(file, bytes.substr(0, bytes.size() - 10));
    outcome r = rec({"info", file});
    EXPECT_EQ(r.status, 0);
    size_t end = headerbytes(tiny) + framebytes(tiny, threeframes[0]) + framebytes(tiny, threeframes[1]);
    EXPECT_NE(r.out.find("frames: 2\ncut tail: at byte " + std::to_string(end) + " (" +
                         std::to_string(bytes.size() - 10 - end) + " bytes)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");

    writefile(file, bytes.substr(0, bytes.size() - 1));
    r = rec({"info", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("frames: 3\ncut tail: the last frame's closing newline is missing, at byte " +
                         std::to_string(bytes.size() - 1) + "\n"),
              std::string::npos)
        << r.out;
}

TEST(Info, ADamagedFrameEndsTheSummaryWithAnError)
{
    std::string dir = scratchdir(), file = dir + "/bad.rec";
    std::string bytes = recording(tiny, threeframes);
    size_t second = headerbytes(tiny) + framebytes(tiny, threeframes[0]);
    bytes.replace(second + 6, 1, "5"); /* the count line of frame 1: "1 2 3\n4\n" */
    writefile(file, bytes);
    outcome r = rec({"info", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("frames: 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Input file has an incorrect format (3)\nvardello-rec: " + file + ": frame 1 at byte " +
                         std::to_string(second) + ": not a frame record of 4 ranges\n");
}

/* Readings outside the table of small ranges (negative ones, and ranges of
 * a million millimetres and more) give exact figures too, with no memory
 * that grows with their number. */
TEST(Info, FiguresOfReadingsOutsideTheTable)
{
    std::string dir = scratchdir(), file = dir + "/odd.rec";
    struct {
        std::vector<long> readings; /* steps 1..3 of each frame, in turn */
        std::string figures;
    } rows[] = {
        {{-1, -7, -1, 5, -2147483647 - 1, 2147483647},
         "range min: -2147483648 mm\nrange median: -1 mm\nrange max: 2147483647 mm\n"},
        {{3000000, 3000001, 3000003, 3000002, 1048575, 1048576},
         "range min: 1048575 mm\nrange median: 3000000.5 mm\nrange max: 3000003 mm\n"},
        {{-65537, -65536, -65535, 0, 0, 0}, "range min: -65537 mm\nrange median: -65536 mm\nrange max: -65535 mm\n"},
    };
    for (auto &row : rows) {
        std::vector<frame> frames;
        for (size_t k = 0; k + 2 < row.readings.size(); k += 3)
            frames.push_back({0, 0, 0, {0, row.readings[k], row.readings[k + 1], row.readings[k + 2]}});
        writefile(file, recording(tiny, frames));
        outcome r = rec({"info", file});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(row.figures), std::string::npos) << r.out;
    }
    /* Eight million readings of -1 kept one by one would take 64 MB. */
    scanner longscan = {"LONG", 20, 5600, 65536, 0, 15999, 8000, 600, 16000};
    {
        /* Freed before the run: a child's peak counts its parent's pages. */
        std::vector<frame> frames(500, frame{0, 0, 0, std::vector<long>(16000, -1)});
        writefile(file, recording(longscan, frames));
    }
    outcome r = rec({"info", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("range min: -1 mm\nrange median: -1 mm\nrange max: -1 mm\n"), std::string::npos) << r.out;
    EXPECT_LT(r.peakkb, 40 * 1024);
}

} // namespace
