/*
 * import-carmen: a small CARMEN log written here becomes the recording it
 * describes; a malformed FLASER line is named by its number and leaves no
 * output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Vardello.h"
#include "rectool.h"

namespace {

struct loaded {
    urg_parameter_t params;
    std::vector<std::vector<long>> frames;
    std::vector<int> poses;
};

/* The recording as the viewer reads it. */
loaded load(const std::string &file)
{
    readback r = readrecording(file);
    EXPECT_TRUE(r.accepted) << file;
    loaded l;
    l.params = r.params;
    for (const frame &f : r.frames) {
        l.frames.push_back(f.ranges);
        l.poses.insert(l.poses.end(), {f.x, f.y, f.phi});
    }
    return l;
}

const char *const smalllog = "# CARMEN Logfile\n"
                             "PARAM robot_front_laser_max 80.0 nebula 0.0\n"
                             "ODOM 0.0 0.0 0.0 0.0 0.0 0.0 1001.0 nebula 0.0\n"
                             "FLASER 4 1.2344 1.2346 0.0004 80.0 1.5 2.5 0.1 1.4 2.4 0.1 1001.1 nebula 0.01\n"
                             "ODOM 0.1 0.0 0.0 0.0 0.0 0.0 1001.2 nebula 0.0\r\n"
                             "FLASER 4 79.9994 inf 85 0 1.6 2.5 0.1 1.5 2.4 0.1 1001.3 nebula 0.02\r\n"
                             "\n";

TEST(ImportCarmen, FlaserLinesBecomeFrames)
{
    std::string dir = scratchdir(), log = dir + "/small.log", out = dir + "/small.rec";
    writefile(log, smalllog);
    outcome r = rec({"import-carmen", log, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    loaded l = load(out);
    EXPECT_STREQ(l.params.sensor_type, "CARMEN FLASER");
    /* Four beams 45 degrees apart over 180 degrees, beam 2 straight ahead. */
    EXPECT_EQ(l.params.area_total_, 8);
    EXPECT_EQ(l.params.area_min_, 0);
    EXPECT_EQ(l.params.area_max_, 3);
    EXPECT_EQ(l.params.area_front_, 2);
    EXPECT_EQ(l.params.distance_max_, 80000);
    EXPECT_EQ(data_max, 4);
    EXPECT_EQ(l.frames, (std::vector<std::vector<long>>{{1234, 1235, 0, 0}, {79999, 0, 0, 0}}));
    EXPECT_EQ(l.poses, std::vector<int>(6, 0));
    EXPECT_EQ(rec({"check", out}).status, 0);
}

TEST(ImportCarmen, SpanAndLargestRange)
{
    std::string dir = scratchdir(), log = dir + "/l.log", out = dir + "/l.rec";
    writefile(log, "FLASER 361 " + [] {
        std::string ranges;
        for (int k = 0; k < 361; ++k)
            ranges += std::to_string(k % 2 ? 4.9996 : 5.0) + " ";
        return ranges;
    }() + "0 0 0 0 0 0 1.0 host 1.0\n");
    outcome r = rec({"import-carmen", log, out, "--span", "180.5", "--max-range", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    loaded l = load(out);
    EXPECT_EQ(l.params.area_total_, 720); /* 361 beams 0.5 degrees apart */
    EXPECT_EQ(l.params.area_front_, 180);
    EXPECT_EQ(l.params.area_max_, 360);
    EXPECT_EQ(l.params.distance_max_, 5000);
    ASSERT_EQ(l.frames.size(), 1u);
    EXPECT_EQ(l.frames[0][0], 0);
    EXPECT_EQ(l.frames[0][1], 5000);
    /* The viewer's step angles: beam 0 at -90 degrees, the last at +90. */
    EXPECT_EQ(urg_index2deg(&urg, 0), -90);
    EXPECT_EQ(urg_index2deg(&urg, 360), 90);
}

TEST(ImportCarmen, MalformedLinesAreNamedAndLeaveNoOutput)
{
    const std::string good = "FLASER 3 1 2 3 0 0 0 0 0 0 5.5 host 5.6\n";
    struct {
        const char *name;
        std::string line; /* the third line of the log, after a good FLASER and an ODOM line */
        std::string message;
    } rows[] = {
        {"MissingField", "FLASER 3 1 2 3 0 0 0 0 0 0 5.5 host\n",
         "line 3: 3 beams need 3 ranges and 9 more fields, but 11 fields follow"},
        {"ExtraRange", "FLASER 3 1 2 3 4 0 0 0 0 0 0 5.5 host 5.6\n",
         "line 3: 3 beams need 3 ranges and 9 more fields, but 13 fields follow"},
        {"TextRange", "FLASER 3 1 x 3 0 0 0 0 0 0 5.5 host 5.6\n", "line 3: range 2, 'x', is not a distance in metres"},
        {"NegativeRange", "FLASER 3 1 2 -3 0 0 0 0 0 0 5.5 host 5.6\n",
         "line 3: range 3, '-3', is not a distance in metres"},
        {"NanRange", "FLASER 3 nan 2 3 0 0 0 0 0 0 5.5 host 5.6\n", "line 3: range 1, 'nan', is not a distance in metres"},
        {"OtherBeamCount", "FLASER 2 1 2 0 0 0 0 0 0 5.5 host 5.6\n", "line 3: 2 beams, where the first FLASER line has 3"},
        {"NoBeamCount", "FLASER\n", "line 3: the beam count is not a whole number from 1 to 16384"},
        {"ZeroBeams", "FLASER 0 0 0 0 0 0 0 5.5 host 5.6\n", "line 3: the beam count is not a whole number from 1 to 16384"},
        {"TextPose", "FLASER 3 1 2 3 0 0 north 0 0 0 5.5 host 5.6\n",
         "line 3: 'north' is not a number where a pose or a time stamp belongs"},
    };
    for (auto &row : rows) {
        std::string dir = scratchdir(), log = dir + "/bad.log", out = dir + "/bad.rec";
        writefile(log, good + "ODOM 0 0 0 0 0 0 5.7 host 5.8\n" + row.line + good);
        outcome r = rec({"import-carmen", log, out});
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.err, "vardello-rec: " + log + ": " + row.message + "\n") << row.name;
        EXPECT_FALSE(exists(out)) << row.name;
        EXPECT_EQ(readfile(log).substr(0, good.size()), good);
    }
}

/* The log's last line without its newline: whole, it is a frame like any
 * other; cut inside, the lines before it are kept and it is named. */
TEST(ImportCarmen, ALastLineCutShortIsLeftOutWithANote)
{
    const std::string good = "FLASER 3 1 2 3 0 0 0 0 0 0 5.5 host 5.6";
    struct {
        const char *name;
        std::string last;
        size_t frames;
        std::string err;
    } rows[] = {
        {"Whole", good, 3, ""},
        {"CutInAField", good.substr(0, good.size() - 1), 3, ""},
        {"CutInTheRanges", "FLASER 3 1 2", 2, "line 3: cut short at the end of the file, left out"},
        {"CutInAPose", "FLASER 3 1 2 3 0 0", 2, "line 3: cut short at the end of the file, left out"},
    };
    for (auto &row : rows) {
        std::string dir = scratchdir(), log = dir + "/cut.log", out = dir + "/cut.rec";
        writefile(log, good + "\n" + good + "\n" + row.last);
        outcome r = rec({"import-carmen", log, out});
        EXPECT_EQ(r.status, 0) << row.name;
        EXPECT_EQ(r.err, row.err.empty() ? "" : "vardello-rec: " + log + ": " + row.err + "\n") << row.name;
        EXPECT_EQ(load(out).frames.size(), row.frames) << row.name;
    }
}

/* A line without end, such as /dev/zero, is refused once it is longer than
 * any FLASER line, before it fills the memory. */
TEST(ImportCarmen, ALineWithoutEndIsRefused)
{
    std::string dir = scratchdir(), out = dir + "/zero.rec";
    outcome r = rec({"import-carmen", "/dev/zero", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vardello-rec: /dev/zero: line 1: longer than 4 MiB, which no FLASER line is\n");
    EXPECT_LT(r.peakkb, 64 * 1024);
    EXPECT_FALSE(exists(out));
}

TEST(ImportCarmen, OtherRefusals)
{
    std::string dir = scratchdir(), log = dir + "/l.log", out = dir + "/l.rec";
    writefile(log, "ODOM 0 0 0 0 0 0 5.7 host 5.8\n");
    struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"import-carmen", log, out}, "vardello-rec: " + log + ": no FLASER lines\n"},
        {{"import-carmen", log, log}, "vardello-rec: " + log + ": will not overwrite the input file\n"},
        {{"import-carmen", dir + "/none.log", out},
         "vardello-rec: " + dir + "/none.log: cannot open: No such file or directory\n"},
        {{"import-carmen", log, out, "--max-range", "101"},
         "vardello-rec: --max-range: '101' is not a number above 0 and at most 100\n"},
        {{"import-carmen", log, out, "--span", "0"}, "vardello-rec: --span: '0' is not a number above 0 and at most 360\n"},
    };
    for (auto &row : rows) {
        outcome r = rec(row.args);
        EXPECT_EQ(r.status, 1) << row.err;
        EXPECT_EQ(r.err, row.err);
        EXPECT_FALSE(exists(out));
    }
    EXPECT_EQ(readfile(log), "ODOM 0 0 0 0 0 0 5.7 host 5.8\n");
}

} // namespace
