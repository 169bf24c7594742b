/*
 * The real program as a user runs it: every way it ends with its messages and
 * status, replays to the end, copies recordings byte for byte, and stops on
 * Esc after finishing the frame in hand.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "Vardello.h"
#include "harness.h"

namespace {

const std::string usagetext = "Usage:\n"
                              "       Vardello [-i <inputfile>] [-o <outputfile>] [-l <loops>] [-p <max_hole_width>]\n"
                              "\n"
                              "       Vardello -h\n"
                              "\n"
                              "Notes:\n"
                              "       Default value for l is 100\n"
                              "       l option is overridden by i option\n"
                              "\n"
                              "\n";

/* n frames of varied ranges; with poses, each frame's pose differs. */
std::vector<frame> someframes(const scanner &s, int n, bool poses = true)
{
    std::vector<frame> frames;
    for (int k = 0; k < n; ++k) {
        int p = poses ? k : 0;
        frame f = {p, -p, 3 * p, std::vector<long>(s.data_max, 0)};
        for (int i = s.area_min; i <= s.area_max; ++i)
            f.ranges[i] = 1000 + (i * 37 + k * 11) % 3000;
        frames.push_back(f);
    }
    return frames;
}

struct endcase {
    const char *name;
    /* Arguments; "GOOD" stands for a good recording, "DIR" for the test's folder. */
    std::vector<std::string> args;
    /* Damage done to the good recording's bytes before the run. */
    void (*damage)(std::string &bytes);
    bool display;
    int status;
    const char *out; /* null: the usage text */
    const char *err; /* exact standard error; null: only checked by errhas */
    const char *errhas;
};

void setint(std::string &b, size_t at, int v)
{
    for (int k = 0; k < 4; ++k)
        b[at + k] = (char)((unsigned)v >> (8 * k));
}
const size_t paramsat = 5 + 1512 + 5;
const size_t embeddedat = 5 + 1372;
const size_t headerend = paramsat + 108 + 5;

/* Steps 44 to 44 + STEP_LIMIT of a scanner of 65536 steps a turn, so that the
 * step angles stay within +-45 degrees and only the width is wrong. */
void widen(std::string &b)
{
    setint(b, paramsat + 96, 44 + STEP_LIMIT);
    setint(b, embeddedat + 88, 65536);
    setint(b, embeddedat + 100, 44 + 8192);
    b.replace(headerend - 4, 3, std::to_string(44 + STEP_LIMIT + 1));
}

const endcase endcases[] = {
    {"Help", {"-h"}, nullptr, true, 0, nullptr, "", nullptr},
    {"HelpBeforeBadOption", {"-h", "-z"}, nullptr, true, 0, nullptr, "", nullptr},
    {"HelpAfterInputFile", {"-i", "DIR/none.rec", "-h"}, nullptr, true, 0, nullptr, "", nullptr},
    {"BadOption", {"-z"}, nullptr, true, 1, nullptr, nullptr, "invalid option -- 'z'"},
    {"BadOptionBeforeHelp", {"-z", "-h"}, nullptr, true, 1, nullptr, nullptr, "invalid option -- 'z'"},
    {"MissingArgument", {"-l"}, nullptr, true, 1, nullptr, nullptr, "option requires an argument -- 'l'"},
    {"NoWindow", {"-i", "GOOD"}, nullptr, false, 1, "", "Cannot initialize SDL.\n", nullptr},
    {"InputNotFound", {"-i", "DIR/none.rec"}, nullptr, true, 1, "", "Input file not found\n", nullptr},
    {"FirstSize", {"-i", "GOOD"}, [](std::string &b) { b.replace(0, 4, "1511"); }, true, 1, "",
     "Input file has an incorrect format (1)\n", nullptr},
    {"SecondSize", {"-i", "GOOD"}, [](std::string &b) { b.replace(5 + 1512 + 1, 3, "107"); }, true, 1, "",
     "Input file has an incorrect format (2)\n", nullptr},
    {"DataMaxTooSmall", {"-i", "GOOD"}, [](std::string &b) { b.replace(headerend - 4, 3, "725"); }, true, 1, "",
     "Input file has an incorrect format (4)\n", nullptr},
    {"AreaMinAboveAreaMax", {"-i", "GOOD"}, [](std::string &b) { setint(b, paramsat + 92, 726); }, true, 1, "",
     "Input file has an incorrect format (4)\n", nullptr},
    {"StepsWiderThanTheBound", {"-i", "GOOD"}, widen, true, 1, "", "Input file has an incorrect format (4)\n",
     nullptr},
    {"HugeDistanceMax", {"-i", "GOOD"}, [](std::string &b) { setint(b, paramsat + 84, 2147483647); }, true, 1, "",
     "Input file has an incorrect format (4)\n", nullptr},
    {"OutputCannotBeOpened", {"-i", "GOOD", "-o", "DIR/no/such/dir/out.rec"}, nullptr, true, 1, "",
     "Could not open output file\n", nullptr},
    {"OutputDiskFull", {"-i", "GOOD", "-o", "/dev/full"}, nullptr, true, 1, "",
     "Could not write output file\nEnd of file reached.\n", nullptr},
    {"FrameCountWrong", {"-i", "GOOD"}, [](std::string &b) { b.replace(headerend + 6, 3, "725"); }, true, 0, "",
     "Input file has an incorrect format (3)\nCannot get data.\nEnd of file reached.\n", nullptr},
    {"CountCutByTheEnd", {"-i", "GOOD"}, [](std::string &b) { b.resize(headerend + 6 + 2); }, true, 0, "",
     "End of file reached.\n", nullptr},
    {"HeaderOnly", {"-i", "GOOD"}, [](std::string &b) { b.resize(headerend); }, true, 0, "",
     "End of file reached.\n", nullptr},
    {"HeaderWithoutLastNewline", {"-i", "GOOD"}, [](std::string &b) { b.resize(headerend - 1); }, true, 0, "",
     "End of file reached.\n", nullptr},
    {"FirstSizeAlone", {"-i", "GOOD"}, [](std::string &b) { b = "1512"; }, true, 1, "",
     "Input file has an incorrect format (2)\n", nullptr},
    {"LastFrameCut", {"-i", "GOOD", "-l", "1"}, [](std::string &b) { b.resize(b.size() - 100); }, true, 0,
     "numelements adesso vale", "End of file reached.\n", nullptr},
};

void PrintTo(const endcase &c, std::ostream *os)
{
    *os << c.name;
}

class Ends : public ::testing::TestWithParam<endcase> {};

TEST_P(Ends, WithItsMessageAndStatus)
{
    const endcase &c = GetParam();
    std::string dir = scratchdir();
    std::string good = dir + "/good.rec";
    writerec(good, urg240, someframes(urg240, 2));
    if (c.damage) {
        std::string bytes = readfile(good);
        c.damage(bytes);
        writefile(good, bytes);
    }
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (a == "GOOD")
            a = good;
        else if (a.rfind("DIR", 0) == 0)
            a = dir + a.substr(3);
        args.push_back(a);
    }
    outcome o = runprogram(args, 30, c.display);
    EXPECT_EQ(o.status, c.status);
    if (!c.out)
        EXPECT_EQ(o.out, usagetext);
    else if (std::string(c.out).empty())
        EXPECT_EQ(o.out, "");
    else
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    if (c.err) {
        EXPECT_EQ(o.err, c.err);
    }
    if (c.errhas) {
        EXPECT_NE(o.err.find(c.errhas), std::string::npos) << o.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Ends, ::testing::ValuesIn(endcases),
                         [](const ::testing::TestParamInfo<endcase> &i) { return std::string(i.param.name); });

TEST(Replay, RunsToTheEndWhateverTheBudget)
{
    std::string dir = scratchdir();
    writerec(dir + "/five.rec", urg240, someframes(urg240, 5));
    outcome o = runprogram({"-l", "2", "-i", dir + "/five.rec", "-p", "3"});
    EXPECT_EQ(o.status, 0);
    std::vector<consoleframe> frames;
    std::string rest;
    EXPECT_TRUE(readconsole(o.out, &frames, &rest)) << rest.substr(0, 200);
    EXPECT_EQ(frames.size(), 5u);
    for (const consoleframe &f : frames)
        EXPECT_EQ(f.watch, std::vector<int>(urg240.area_max - urg240.area_min + 1, 0));
    EXPECT_EQ(o.err, "End of file reached.\n");
}

TEST(Replay, RecordedAgainIsByteIdentical)
{
    std::string dir = scratchdir();
    std::vector<frame> frames = someframes(urg240, 4);
    /* Gaps the hole filter fills on screen but the copy must keep, a first
     * value that is a white-space byte, and values outside the measured steps. */
    frames[1].ranges[100] = frames[1].ranges[101] = 0;
    frames[2].ranges[0] = 10;
    frames[2].ranges[44] = 32;
    frames[3].ranges[3] = -5;
    writerec(dir + "/in.rec", urg240, frames, 0xa5);
    outcome o = runprogram({"-i", dir + "/in.rec", "-o", dir + "/out.rec"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "End of file reached.\n");
    std::string in = readfile(dir + "/in.rec"), out = readfile(dir + "/out.rec");
    EXPECT_EQ(out.size(), in.size());
    EXPECT_TRUE(out == in) << "the copy differs from the recording";
}

/* An output that names the recording being replayed, itself or through a
 * link, is refused before anything is truncated; another existing file is
 * still overwritten. */
TEST(Replay, OutputThatIsTheInputIsRefused)
{
    std::string dir = scratchdir();
    std::string in = dir + "/in.rec";
    writerec(in, urg240, someframes(urg240, 3));
    const std::string original = readfile(in);
    ASSERT_EQ(link(in.c_str(), (dir + "/hard.rec").c_str()), 0);
    ASSERT_EQ(symlink("in.rec", (dir + "/soft.rec").c_str()), 0);
    for (const char *name : {"/in.rec", "/hard.rec", "/soft.rec"}) {
        outcome o = runprogram({"-i", in, "-o", dir + name});
        EXPECT_EQ(o.status, 1) << name;
        EXPECT_EQ(o.out, "") << name;
        EXPECT_EQ(o.err, "Output file is the input file\n") << name;
        EXPECT_TRUE(readfile(in) == original) << name << ": the input was changed";
    }
    writefile(dir + "/other.rec", std::string(100000, 'x'));
    outcome o = runprogram({"-i", in, "-o", dir + "/other.rec"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readfile(dir + "/other.rec") == original);
}

/* Esc, or the window closed, at the start of a known frame (handed to the
 * program by the event shim): that frame is still read, recorded whole and
 * drawn, and no later one is. Each frame's one point stands at a degree of
 * its own, so the last picture shows which frame it was. */
struct stopcase {
    const char *name;
    const char *by;
    int frame;
};

void PrintTo(const stopcase &c, std::ostream *os)
{
    *os << c.name;
}

class StopAt : public ::testing::TestWithParam<stopcase> {};

TEST_P(StopAt, FinishesThatFrameAndNoOther)
{
    const stopcase &c = GetParam();
    std::string dir = scratchdir();
    const int frames = 8;
    std::vector<frame> rec;
    for (int k = 0; k < frames; ++k) {
        frame f = {k, -k, 2 * k, std::vector<long>(urg240.data_max, 0)};
        f.ranges[stepof(urg240, -60 + 15 * k)] = 1500;
        rec.push_back(f);
    }
    writerec(dir + "/in.rec", urg240, rec);
    launch shim;
    shim.env = {{"LD_PRELOAD", EVENTSHIM}, {"E2E_STOP_AT", std::to_string(c.frame)}, {"E2E_STOP_BY", c.by},
                {"E2E_SWAP_LOG", dir + "/swaps"}, {"E2E_PICTURE", dir + "/last.ppm"}};
    outcome o = runprogram({"-i", dir + "/in.rec", "-o", dir + "/copy.rec"}, shim, 30);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "End of file reached.\n");
    EXPECT_EQ(count(o.out, "numelements adesso vale "), c.frame);

    writerec(dir + "/expected.rec", urg240, std::vector<frame>(rec.begin(), rec.begin() + c.frame));
    EXPECT_TRUE(readfile(dir + "/copy.rec") == readfile(dir + "/expected.rec"))
        << "the copy is not the header and the first " << c.frame << " frames";

    std::string swaps;
    for (int k = 1; k <= c.frame; ++k)
        swaps += "swap " + std::to_string(k) + " in frame " + std::to_string(k) + "\n";
    EXPECT_EQ(readfile(dir + "/swaps"), swaps);
    image last = readppm(dir + "/last.ppm");
    ASSERT_EQ(last.width, 1200);
    for (int k = 0; k < frames; ++k) {
        point p = pointat(-60 + 15 * k, 1500);
        pixel at = markerpixel(p.x, p.y);
        EXPECT_EQ(last.at(at.column, at.row) == WHITE, k == c.frame - 1) << "the point of frame " << k + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Replay, StopAt,
                         ::testing::Values(stopcase{"EscapeInTheFirstFrame", "escape", 1},
                                           stopcase{"EscapeInTheThirdFrame", "escape", 3},
                                           stopcase{"CloseInTheThirdFrame", "quit", 3}),
                         [](const ::testing::TestParamInfo<stopcase> &i) { return std::string(i.param.name); });

/* Esc in the window, or Ctrl-C in the shell (SDL turns it into a quit
 * request): the frame in hand is finished and recorded, then the run ends in
 * order with status 0 and a recording of whole frames. */
class Interrupted : public ::testing::TestWithParam<bool> {};

TEST_P(Interrupted, FinishesTheFrameInHandThenEnds)
{
    bool bykey = GetParam();
    std::string dir = scratchdir();
    const int frames = 400; /* 20 s of replay: the stop must end it long before */
    writerec(dir + "/long.rec", urg240, someframes(urg240, frames, false));
    running r = start({"-i", dir + "/long.rec", "-o", dir + "/copy.rec"});
    std::string window = findwindow(20);
    ASSERT_FALSE(window.empty()) << "no window titled Tessival1 appeared";
    ASSERT_TRUE(waitforoutput(r, "numelements adesso vale", 5, 20));
    if (bykey)
        sendkey(window, "Escape");
    else
        kill(r.pid, SIGINT);
    outcome o = finish(r, 5);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "End of file reached.\n");
    int shown = count(o.out, "numelements adesso vale ");
    EXPECT_GE(shown, 5);
    EXPECT_LT(shown, 100);
    /* Every frame drawn was recorded whole, the last one included. */
    std::string copy = readfile(dir + "/copy.rec");
    std::string in = readfile(dir + "/long.rec");
    size_t framesize = (in.size() - headerend) / frames;
    ASSERT_GE(copy.size(), headerend);
    EXPECT_EQ((copy.size() - headerend) % framesize, 0u);
    EXPECT_EQ((int)((copy.size() - headerend) / framesize), shown);
    EXPECT_EQ(in.compare(0, copy.size(), copy), 0);
}

INSTANTIATE_TEST_SUITE_P(Replay, Interrupted, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "ByEscape" : "ByCtrlC");
                         });

} // namespace
