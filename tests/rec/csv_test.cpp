/*
 * csv: one row per frame and measured step, with the range as recorded and
 * the point the viewer's conversion makes of it, checked against points
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "rectool.h"

namespace {

/* One step per whole degree, step 180 straight ahead, steps 135 (-45
 * degrees) to 300 (+120 degrees) measured. */
const scanner degrees = {"DEGREES", 20, 5600, 360, 135, 300, 180, 600, 301};

// With one step per degree and step 180 ahead, the angle is step - 180: step 135 gives -45 and
// step 300 gives 120.
std::string row(int frame, int step, long range, int x, int y)
{
    return std::to_string(frame) + "," + std::to_string(step) + "," + std::to_string(step - 180) + "," +
           std::to_string(range) + "," + std::to_string(x) + "," + std::to_string(y);
}

TEST(Csv, HandWorkedPointsFromTheRecordedRanges)
{
    std::string file = scratchdir() + "/d.rec";
    // The step is the index into ranges, so 301 entries reach exactly to step 300, the last one
    // measured.
    frame f = {0, 0, 0, std::vector<long>(301, 0)};
    f.ranges[180] = f.ranges[210] = f.ranges[270] = f.ranges[135] = f.ranges[300] = 1000;
    /* A gap the viewer would fill stays as recorded. */
    f.ranges[200] = 2000;
    f.ranges[202] = 2400;
    // Frame 1 differs from frame 0 at step 180 only, so its rows show both a changed range and an
    // unchanged one.
    frame g = f;
    g.ranges[180] = 2500;
    writefile(file, recording(degrees, {f, g}));
    outcome r = rec({"csv", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> rows = lines(r.out);
    // A title row, then 300 - 135 + 1 = 166 rows for each of the two frames. The check stops the
    // test here if rows are missing, as the indexes below would run past the end.
    ASSERT_EQ(rows.size(), 1u + 2 * 166);
    EXPECT_EQ(rows[0], "frame,step,degrees,range_mm,x_mm,y_mm");
    struct {
        size_t at;
        std::string expected;
    } expected[] = {
        {1, row(0, 135, 1000, 707, -707)},        {1 + 45, row(0, 180, 1000, 1000, 0)},
        {1 + 75, row(0, 210, 1000, 866, 499)},    {1 + 135, row(0, 270, 1000, 0, 1000)},
        {1 + 165, row(0, 300, 1000, -499, 866)},  {1 + 65, row(0, 200, 2000, 1879, 684)},
        {1 + 66, row(0, 201, 0, 0, 0)},           {1 + 67, row(0, 202, 2400, 2225, 899)},
        {1 + 166 + 45, row(1, 180, 2500, 2500, 0)}, {1 + 166 + 165, row(1, 300, 1000, -499, 866)},
    };
    for (auto &e : expected)
        EXPECT_EQ(rows[e.at], e.expected);
}

/* Enough rows for many blocks of output, in order and whole, with ranges
 * of every digit count on the steps whose points are the range itself. */
TEST(Csv, ManyFramesEveryNumberAsPrintfWritesIt)
{
    std::string file = scratchdir() + "/many.rec";
    // The last value is the largest a 32-bit int holds, since the expected x is the range cast to
    // int. No value here has three digits; those come from the frame number used as a range at
    // step 270.
    const long ranges[] = {0, 7, 10, 99, 9999, 10000, 12345, 99999, 100000, 9999999, 99999999, 100000000, 2147483647};
    const size_t count = sizeof ranges / sizeof ranges[0];
    std::vector<frame> frames;
    std::string expected = "frame,step,degrees,range_mm,x_mm,y_mm\n";
    for (int k = 0; k < 400; ++k) {
        frame f = {0, 0, 0, std::vector<long>(301, 0)};
        f.ranges[180] = ranges[(size_t)k % count];
        f.ranges[270] = k;
        frames.push_back(f);
        // At step 180 the point is (range, 0) and at step 270 it is (0, range), so no rounding
        // enters the expected text. All other steps have range 0 and the point (0, 0).
        for (int step = 135; step <= 300; ++step) {
            long r = f.ranges[(size_t)step];
            expected += row(k, step, r, step == 180 ? (int)r : 0, step == 270 ? (int)r : 0) + "\n";
        }
    }
    writefile(file, recording(degrees, frames));
    outcome r = rec({"csv", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Finds the first differing byte, so that a failure prints 60 characters and not the whole
    // text of 66400 rows. Both sides must reach their ends, or one is merely the start of the
    // other.
    auto differ = std::mismatch(expected.begin(), expected.end(), r.out.begin(), r.out.end());
    EXPECT_TRUE(differ.first == expected.end() && differ.second == r.out.end())
        << "from byte " << differ.first - expected.begin() << " of " << expected.size() << ": \""
        << std::string(differ.second, r.out.end()).substr(0, 60) << "\"";
}

TEST(Csv, FramesAreChosenByRange)
{
    std::string file = scratchdir() + "/t.rec";
    std::vector<frame> frames;
    // The ranges carry the frame number, so a row from the wrong frame shows: frame 3 has 203 at
    // step 2.
    for (int k = 0; k < 5; ++k)
        frames.push_back({0, 0, 0, {0, 100 + k, 200 + k, 300 + k}});
    writefile(file, recording(tiny, frames));
    struct {
        const char *range;
        std::vector<int> frames;
    } rows[] = {{"1-3", {1, 2, 3}}, {"4", {4}}, {"3-", {3, 4}}, {"0-0", {0}}};
    for (auto &row : rows) {
        outcome r = rec({"csv", file, "--frames", row.range});
        EXPECT_EQ(r.status, 0) << row.range;
        std::vector<std::string> got = lines(r.out);
        // Three rows for each frame, one per measured step of tiny, after the title row.
        ASSERT_EQ(got.size(), 1 + 3 * row.frames.size()) << row.range;
        for (size_t k = 0; k < row.frames.size(); ++k) {
            int n = row.frames[k];
            std::string range = std::to_string(200 + n);
            // The middle row of the k-th chosen frame, step 2, straight ahead, so x is the range
            // and y is 0. For 1-3 and k = 2 it is got[8], "3,2,0,203,203,0": frames keep their
            // number in the input and are not counted anew.
            EXPECT_EQ(got[2 + 3 * k], std::to_string(n) + ",2,0," + range + "," + range + ",0") << row.range;
        }
    }
}

TEST(Csv, RangesItCannotServe)
{
    std::string file = scratchdir() + "/t.rec";
    writefile(file, recording(tiny, {{0, 0, 0, {0, 1, 2, 3}}, {0, 0, 0, {0, 1, 2, 3}}}));
    struct {
        const char *range;
        std::string err;
    } rows[] = {
        {"1-5", "vardello-rec: " + file + ": frames 1-5 asked for, but it has 2 whole frames\n"},
        {"2-", "vardello-rec: " + file + ": frames 2- asked for, but it has 2 whole frames\n"},
        {"3-1", "vardello-rec: --frames: '3-1' is not a range of frames such as 10-20 (counted from 0, both "
                "included)\n"},
        {"-1", "vardello-rec: --frames: '-1' is not a range of frames such as 10-20 (counted from 0, both "
               "included)\n"},
        {"a-b", "vardello-rec: --frames: 'a-b' is not a range of frames such as 10-20 (counted from 0, both "
                "included)\n"},
    };
    for (auto &row : rows) {
        // The range is joined to the option with an equals sign here, while the test above passes
        // it as a separate argument, so both spellings are covered.
        outcome r = rec({"csv", file, "--frames=" + std::string(row.range)});
        EXPECT_EQ(r.status, 1) << row.range;
        EXPECT_EQ(r.err, row.err) << row.range;
    }
}

} // namespace
