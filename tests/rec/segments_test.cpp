/*
 * segments: the rows are the segments the viewer's segment stages keep in
 * every frame of the bundled sample, in order, with the frame's longest
 * marked; the same whatever the number of workers, also when a frame is
 * damaged.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "Vardello.h"
#include "rectool.h"

namespace {

/* The viewer's stages, frame by frame, as its renderer runs them on the
 * same frames: the kept segments of each frame, described as rows. */
std::vector<std::string> viewerrows(const std::string &file, int maxhole, int first = 0, int last = 1 << 30)
{
    std::vector<std::string> rows;
    FILE *f = fopen(file.c_str(), "rb");
    EXPECT_TRUE(f);
    EXPECT_EQ(readheader(f), 0);
    std::vector<long> scan(data_max);
    std::vector<point> points(data_max);
    data = scan.data();
    coords = points.data();
    numelements = 0;
    for (int k = 0; k <= last && readframe(f) == 0; ++k) {
        if (k < first)
            continue;
        filterholes(maxhole, MIN_FIRST_DISTANCE);
        for (int i = params.area_min_; i <= params.area_max_; ++i)
            coords[i] = steppoint(i);
        lineslist = newscanrecord();
        pla(lineslist, SPLIT_TOLERANCE);
        lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
        lineslist = clean_list(lineslist);
        createlinesarray(lineslist);
        pelement longest = longestsegment();
        for (int s = 0; s < numelements; ++s) {
            pelement e = linesarray[s];
            point a = coords[e->firstpoint], b = coords[e->lastpoint];
            char row[200];
            snprintf(row, sizeof row, "%d,%d,%d,%d,%d,%d,%d,%.3f,%d", k, e->firstpoint, e->lastpoint, a.x, a.y, b.x,
                     b.y, (double)e->length, e == longest);
            rows.push_back(row);
        }
        destroytree(lineslist);
        lineslist = nullptr;
        free(linesarray);
        linesarray = nullptr;
    }
    fclose(f);
    closescan();
    data = nullptr;
    coords = nullptr;
    return rows;
}

const char *const headerrow = "frame,first_step,last_step,first_x_mm,first_y_mm,last_x_mm,last_y_mm,length_mm,longest";

TEST(Segments, WhatTheViewerKeepsInEveryFrameOfTheSample)
{
    struct {
        std::vector<std::string> options;
        int maxhole, first, last;
    } rows[] = {
        {{"-j", "1"}, 5, 0, 1 << 30},
        {{"-j", "3"}, 5, 0, 1 << 30},
        {{}, 5, 0, 1 << 30},
        {{"-p", "2", "-j", "16"}, 2, 0, 1 << 30},
        {{"-p9", "-j2", "--frames", "17-61"}, 9, 17, 61},
    };
    for (auto &row : rows) {
        std::vector<std::string> args = {"segments", VARDELLO_SAMPLE};
        args.insert(args.end(), row.options.begin(), row.options.end());
        outcome r = rec(args);
        std::string shown = testing::PrintToString(row.options);
        EXPECT_EQ(r.status, 0) << shown;
        EXPECT_EQ(r.err, "") << shown;
        std::vector<std::string> got = lines(r.out);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], headerrow);
        got.erase(got.begin());
        std::vector<std::string> expected = viewerrows(VARDELLO_SAMPLE, row.maxhole, row.first, row.last);
        EXPECT_GT(expected.size(), 10u * (size_t)std::min(row.last - row.first + 1, 400)) << shown;
        EXPECT_EQ(got, expected) << shown;
    }
}

TEST(Segments, OneLongestPerFrameWithSegments)
{
    outcome r = rec({"segments", VARDELLO_SAMPLE, "--frames", "0-49"});
    std::vector<int> longest(50, 0);
    std::vector<std::string> rows = lines(r.out);
    for (size_t k = 1; k < rows.size(); ++k) {
        int frame = std::stoi(rows[k]);
        ASSERT_TRUE(frame >= 0 && frame < 50) << rows[k];
        longest[frame] += rows[k].back() == '1';
    }
    for (int k = 0; k < 50; ++k)
        EXPECT_EQ(longest[k], 1) << "frame " << k;
}

TEST(Segments, ADamagedFrameEndsTheRowsWithOneMessage)
{
    std::string dir = scratchdir(), file = dir + "/bad.rec";
    std::string bytes = simulated(40, 3);
    /* Frame 25's pose line turned into text. */
    size_t at = bytes.size();
    for (int k = 40; k > 25; --k)
        at = bytes.rfind("0 0 0\n726\n", at - 1);
    bytes[at] = 'x';
    writefile(file, bytes);
    for (const char *jobs : {"1", "4"}) {
        outcome r = rec({"segments", file, "-j", jobs});
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(r.err, "Input file has an incorrect format (3)\nvardello-rec: " + file + ": frame 25 at byte " +
                             std::to_string(at) + ": not a frame record of 726 ranges\n")
            << jobs;
        std::vector<std::string> rows = lines(r.out);
        ASSERT_GT(rows.size(), 25u);
        EXPECT_EQ(std::stoi(rows[1]), 0);
        EXPECT_EQ(std::stoi(rows.back()), 24) << jobs;
    }
}

TEST(Segments, ACutTailIsLeftOutWithANote)
{
    std::string dir = scratchdir(), file = dir + "/cut.rec";
    std::string bytes = simulated(6, 1);
    writefile(file, bytes.substr(0, bytes.size() - 100));
    std::vector<std::string> expected = viewerrows(file, 5);
    for (const char *jobs : {"1", "5"}) {
        outcome r = rec({"segments", file, "-j", jobs});
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> rows = lines(r.out);
        rows.erase(rows.begin());
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(std::stoi(rows.back()), 4);
        EXPECT_NE(r.err.find(": a cut tail of "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", after frame 4, left out\n"), std::string::npos) << r.err;
    }
}

/* Arrays for the longest scan a header can declare cost only address space
 * until a frame fills them: however many workers, the answer is the same. */
TEST(Segments, TheLongestDeclaredScanWhateverTheWorkers)
{
    std::string dir = scratchdir(), file = dir + "/long.rec";
    std::string header = recording(tiny, {});
    ASSERT_EQ(header.substr(header.size() - 3), "\n4\n");
    writefile(file, header.substr(0, header.size() - 2) + "2147483647\n");
    for (const char *jobs : {"1", "2", "8"}) {
        outcome r = rec({"segments", file, "-j", jobs});
        EXPECT_EQ(r.status, 0) << jobs << r.err;
        EXPECT_EQ(r.out, "frame,first_step,last_step,first_x_mm,first_y_mm,last_x_mm,last_y_mm,length_mm,longest\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Segments, OptionsItRefuses)
{
    struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"-j", "0"}, "vardello-rec: -j: '0' is not a whole number from 1 to 1024\n"},
        {{"-j", "many"}, "vardello-rec: -j: 'many' is not a whole number from 1 to 1024\n"},
        {{"-p", "5mm"}, "vardello-rec: -p: '5mm' is not a whole number from -2147483648 to 2147483647\n"},
        {{"--frames", "400-410"}, "vardello-rec: " + std::string(VARDELLO_SAMPLE) +
                                      ": frames 400-410 asked for, but it has 400 whole frames\n"},
        {{"-q"}, "vardello-rec: unknown option '-q'\nUsage: vardello-rec segments FILE [--frames A-B] [-p N] [-j N]\n"},
        {{"-j"}, "vardello-rec: option '-j' needs a value\nUsage: vardello-rec segments FILE [--frames A-B] [-p N] [-j N]\n"},
    };
    for (auto &row : rows) {
        std::vector<std::string> args = {"segments", VARDELLO_SAMPLE};
        args.insert(args.end(), row.args.begin(), row.args.end());
        outcome r = rec(args);
        EXPECT_EQ(r.status, 1) << row.args[0];
        EXPECT_EQ(r.err, row.err);
    }
}

} // namespace

/* The workers hand their frames back in runs: every count of them, more
 * than the runs in flight and more than the cores, gives the bytes of one,
 * up to a tail cut inside a frame, and over a range that starts and ends
 * inside runs. */
/* A thread that cannot have the chain's large arrays says so once for each
 * and goes the slower way, to the same rows: on a machine short of memory,
 * as on one with room. */
TEST(Segments, WithoutRoomForTheChainsArraysTheSameRows)
{
    std::string dir = scratchdir(), file = dir + "/short.rec";
    writefile(file, simulated(200, 3));
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        outcome room = rec({"segments", file, "-j", jobs});
        ASSERT_EQ(room.status, 0) << room.err;
        ASSERT_GT(lines(room.out).size(), 200u);
        outcome shortof =
            runcommand({VARDELLO_REC_BIN, "segments", file, "-j", jobs}, 120, {{"LD_PRELOAD", NOBIGCALLOC}});
        EXPECT_EQ(shortof.status, 0) << shortof.err;
        EXPECT_TRUE(shortof.out == room.out) << "other rows without the arrays";
        /* Each of the three arrays once on each thread that runs the chain:
         * the workers, and at most the thread that starts them. */
        std::vector<std::string> said = lines(shortof.err);
        EXPECT_GE(said.size(), 3u);
        EXPECT_LE(said.size(), 3u * (size_t)(atoi(jobs) + 1)) << shortof.err;
        for (const std::string &line : said)
            EXPECT_EQ(line, "allocazione fallita!: Cannot allocate memory");
    }
}

TEST(Segments, TheSameBytesWhateverTheWorkers)
{
    std::string dir = scratchdir(), file = dir + "/many.rec";
    std::string bytes = simulated(300, 5);
    writefile(file, bytes.substr(0, bytes.size() - 1000));
    for (std::vector<std::string> range : {std::vector<std::string>{}, {"--frames", "37-250"}}) {
        std::vector<std::string> args = {"segments", file, "-j", "1"};
        args.insert(args.end(), range.begin(), range.end());
        outcome one = rec(args);
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_GT(lines(one.out).size(), 1000u);
        for (int jobs = 2; jobs <= 16; ++jobs) {
            args[3] = std::to_string(jobs);
            outcome r = rec(args);
            EXPECT_EQ(r.status, 0) << jobs;
            EXPECT_TRUE(r.out == one.out) << jobs << " workers gave other rows";
            EXPECT_EQ(r.err, one.err) << jobs;
        }
    }
}

/* The frames are found in the file's bytes while they have the form a
 * recorder writes; a frame record of another form that the viewer's reader
 * takes, or refuses, is read by that reader from there on: the rows, the
 * messages and the status are the viewer's, whatever the workers. */
TEST(Segments, FrameRecordsOfAnotherFormAreReadAsTheViewerReadsThem)
{
    struct {
        const char *what, *from, *to;
        int status;
    } rows[] = {
        {"a plus sign", "\n0 0 0\n726\n", "\n+0 0 0\n726\n", 0},
        {"more white space", "\n0 0 0\n726\n", "\n 0\t0  0\n726\n", 0},
        {"a carriage return", "\n0 0 0\n726\n", "\n0 0 0\r\n726\n", 0},
        {"a count with a leading zero", "\n0 0 0\n726\n", "\n0 0 0\n0726\n", 0},
        {"no closing newline before it", "\n0 0 0\n726\n", "0 0 0\n726\n", 0},
        {"ten digits", "\n0 0 0\n726\n", "\n0 0 2147483647\n726\n", 0},
        {"a number beyond int", "\n0 0 0\n726\n", "\n0 0 2147483648\n726\n", 1},
        {"another count", "\n0 0 0\n726\n", "\n0 0 0\n725\n", 1},
        {"a stray byte in place of the closing newline", "\n0 0 0\n726\n", "x0 0 0\n726\n", 1},
        {"a minus sign alone", "\n0 0 0\n726\n", "\n- 0 0\n726\n", 1},
    };
    std::string dir = scratchdir();
    std::string plain = simulated(120, 7);
    size_t at = plain.size();
    for (int k = 120; k > 70; --k)
        at = plain.rfind("0 0 0\n726\n", at - 1);
    --at; /* the closing newline of frame 69 */
    for (auto &row : rows) {
        std::string bytes = plain;
        ASSERT_EQ(bytes.compare(at, std::strlen(row.from), row.from), 0);
        bytes.replace(at, std::strlen(row.from), row.to);
        std::string file = dir + "/form.rec";
        writefile(file, bytes);
        std::vector<std::string> expected = viewerrows(file, 5);
        ASSERT_GT(expected.size(), 1000u) << row.what;
        outcome one;
        for (const char *jobs : {"1", "2", "7"}) {
            outcome r = rec({"segments", file, "-j", jobs});
            EXPECT_EQ(r.status, row.status) << row.what << ", -j " << jobs << ": " << r.err;
            std::vector<std::string> got = lines(r.out);
            ASSERT_FALSE(got.empty());
            got.erase(got.begin());
            EXPECT_EQ(got, expected) << row.what << ", -j " << jobs;
            if (jobs[0] == '1')
                one = r;
            else
                EXPECT_EQ(r.err, one.err) << row.what << ", -j " << jobs;
        }
        if (row.status == 1)
            EXPECT_NE(one.err.find(": frame 70 at byte "), std::string::npos) << row.what << ": " << one.err;
        else
            EXPECT_EQ(one.err, "") << row.what;
    }
}

namespace {

/* The simulated 240-degree frames: 726 ranges, each record after the
 * first its closing newline, "0 0 0\n726\n" and the ranges. */
const size_t FRAME = 2915;
const char *const plainlines = "\n0 0 0\n726\n";

/* The workers -j n starts: no more than the cores it may run on. */
int workersfor(int n)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return std::min(n, CPU_COUNT(&set));
    return n;
}

/* The bytes of each worker's range for n workers over size bytes of frame
 * records: the tool's rule, mirrored here only to put records and ends
 * where the ranges meet (at least four of the longest records, at most
 * 128 KiB, a sixteenth of a worker's share in between). Wherever the
 * ranges truly fall, the rows are held to those of -j 1. */
size_t rangebytes(size_t size, int n)
{
    n = workersfor(n);
    size_t least = 4 * (48 + 4 * 726), most = std::max<size_t>(128 << 10, least);
    return std::min(most, std::max(least, size / (16 * (size_t)n)));
}

/* Where the frame records start in a simulated recording of frames whole frames. */
size_t firstrecord(const std::string &bytes, int frames)
{
    return bytes.size() - FRAME * (size_t)frames;
}

/* A simulated recording whose second range of n workers starts at byte
 * first + at: the frames and a cut tail after them such that their bytes
 * are sixteen ranges of at for each worker. */
std::string rangeat(int n, size_t at, unsigned seed, int *frames, size_t *first)
{
    size_t total = 16 * (size_t)workersfor(n) * at;
    *frames = (int)(total / FRAME);
    std::string whole = simulated(*frames + 1, seed);
    *first = firstrecord(whole, *frames + 1);
    std::string bytes = whole.substr(0, *first + total);
    EXPECT_EQ(rangebytes(total, n), at);
    return bytes;
}

/* -j jobs gives the output, the messages and the status of -j 1. */
void sameasone(const std::string &file, const std::string &jobs, const std::vector<std::string> &more,
               const std::string &what)
{
    std::vector<std::string> args = {"segments", file, "-j", "1"};
    args.insert(args.end(), more.begin(), more.end());
    outcome one = rec(args);
    args[3] = jobs;
    outcome r = rec(args);
    EXPECT_EQ(r.status, one.status) << what << ", -j " << jobs << ": " << r.err;
    EXPECT_TRUE(r.out == one.out) << what << ", -j " << jobs << " gave other rows";
    EXPECT_EQ(r.err, one.err) << what << ", -j " << jobs;
}

} // namespace

/* A file cut anywhere in its last records, and cut so that it ends on, or
 * a few bytes after, the start of the workers' last range: the rows, the
 * note on the tail and the status of -j 1, whatever the workers. */
TEST(Segments, CutAnywhereTheRowsOfOneWorker)
{
    std::string dir = scratchdir(), file = dir + "/cut.rec";
    const int frames = 200;
    std::string whole = simulated(frames, 11);
    size_t first = firstrecord(whole, frames), last = first + FRAME * (frames - 1) - 1;
    ASSERT_EQ(whole.compare(last, 11, plainlines), 0);
    struct {
        const char *what;
        size_t end;
    } cuts[] = {
        {"whole", whole.size()},
        {"without its closing newline", whole.size() - 1},
        {"at a record's closing newline", last},
        {"after the closing newline before a record", last + 1},
        {"inside the pose line", last + 4},
        {"inside the count line", last + 9},
        {"after the count line", last + 11},
        {"inside the ranges", last + 111},
        {"a byte short of the last range", whole.size() - 2},
    };
    for (int n : {2, 3, 5, 16}) {
        std::string jobs = std::to_string(n);
        for (auto &cut : cuts) {
            writefile(file, whole.substr(0, cut.end));
            sameasone(file, jobs, {}, cut.what);
        }
        /* Ending where the last range starts, or within its first record's lines. */
        for (size_t past : {0, 1, 10, 47, 48, 49}) {
            size_t end = whole.size() - 3 * FRAME;
            while ((end - first) % rangebytes(end - first, n) != past)
                --end;
            writefile(file, whole.substr(0, end));
            sameasone(file, jobs, {}, "cut " + std::to_string(past) + " bytes into the last range");
        }
    }
}

/* Records of other forms where two ranges meet: the one on the range's
 * first byte, just before or after it, and a frame's ranges that hold the
 * lines a record starts with (in every frame, so that a worker starting
 * inside one may follow them from frame to frame to its range's end): the
 * check between the ranges puts each range's frames in their place, and
 * the rows, the messages and the status are those of -j 1, and the viewer's. */
TEST(Segments, RecordsOfOtherFormsWhereTheRangesMeet)
{
    struct {
        const char *what;
        long long at;      /* where the second range starts, from frame 5's record */
        const char *lines; /* frame 5's first lines, or null */
        size_t inranges;   /* the lines in every frame's ranges at this offset, or 0 */
        int status;
    } rows[] = {
        {"plain, the range on a record's closing newline", 0, nullptr, 0, 0},
        {"plain, the range a byte before it", -1, nullptr, 0, 0},
        {"plain, the range a byte after it", 1, nullptr, 0, 0},
        {"plain, the range on its ranges", 11, nullptr, 0, 0},
        {"a plus sign, on the range's first byte", 0, "\n+0 0 0\n726\n", 0, 0},
        {"a plus sign, a byte after it", -1, "\n+0 0 0\n726\n", 0, 0},
        {"a carriage return, inside it", 5, "\n0 0 0\r\n726\n", 0, 0},
        {"a carriage return, a byte before it", 1, "\n0 0 0\r\n726\n", 0, 0},
        {"another count, on the range's first byte", 0, "\n0 0 0\n725\n", 0, 1},
        {"another count, the range inside the count", 8, "\n0 0 0\n725\n", 0, 1},
        {"a stray byte for the closing newline, on it", 0, "x0 0 0\n726\n", 0, 1},
        {"a stray byte for the closing newline, after it", 1, "x0 0 0\n726\n", 0, 1},
        {"record lines in the ranges, the range before them", 1, nullptr, 200, 0},
        {"record lines in the ranges, the range on the ranges", 11, nullptr, 200, 0},
        {"record lines in the ranges, the range on their newline", 211, nullptr, 200, 0},
        {"record lines in the ranges, the range a byte after it", 212, nullptr, 200, 0},
        {"record lines in the ranges and a damaged record", 1, "x0 0 0\n726\n", 200, 1},
    };
    std::string dir = scratchdir(), file = dir + "/meet.rec";
    for (int n : {2, 3, 6}) {
        for (auto &row : rows) {
            int frames = 0;
            size_t first = 0;
            const size_t record5 = 5 * FRAME - 1;
            std::string bytes = rangeat(n, (size_t)((long long)record5 + row.at), 13, &frames, &first);
            ASSERT_EQ(bytes.compare(first + record5, 11, plainlines), 0) << row.what;
            if (row.inranges)
                for (int f = 1; f < frames; ++f)
                    bytes.replace(first + FRAME * (size_t)f - 1 + 11 + row.inranges, 11, plainlines);
            if (row.lines)
                bytes.replace(first + record5, 11, row.lines);
            writefile(file, bytes);
            std::string what = std::string(row.what) + ", " + std::to_string(n) + " workers";
            outcome one = rec({"segments", file, "-j", "1"});
            EXPECT_EQ(one.status, row.status) << what << ": " << one.err;
            std::vector<std::string> got = lines(one.out);
            ASSERT_FALSE(got.empty()) << what;
            got.erase(got.begin());
            EXPECT_EQ(got, viewerrows(file, 5)) << what;
            EXPECT_GT(got.size(), row.status ? 50u : 1000u) << what;
            sameasone(file, std::to_string(n), {}, what);
            sameasone(file, std::to_string(n), {"--frames", "3-7"}, what);
        }
    }
}
