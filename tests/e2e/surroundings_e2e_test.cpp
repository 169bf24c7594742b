/*
 * The real program in hostile surroundings: standard streams closed or shared
 * with the recording, a console that goes away mid-run, and a file-size limit.
 * Each must end the run in order, never hang, and leave a recording of whole
 * frames.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "harness.h"

namespace {

/* A 270-degree scanner in quarter degrees: its frames are above 4 KiB. */
const scanner wide = {"E2E FIXTURE", 20, 30000, 1440, 0, 1080, 540, 600, 1081};
const size_t wideheader = 5 + 1512 + 5 + 108 + 6;
const size_t wideframe = 6 + 5 + 4 * 1081 + 1; /* pose 0 0 0 */

std::vector<frame> frames(const scanner &s, int n)
{
    std::vector<frame> result;
    for (int k = 0; k < n; ++k) {
        frame f = {0, 0, 0, std::vector<long>(s.data_max, 0)};
        for (int i = s.area_min; i <= s.area_max; ++i)
            f.ranges[i] = 1000 + (i * 31 + k * 7) % 4000;
        result.push_back(f);
    }
    return result;
}

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

/* Whole frames of the input, and nothing else, from its start. */
void expectwholeframes(const std::string &copy, const std::string &in, size_t header, size_t frame,
                       size_t fewerthan)
{
    ASSERT_GE(copy.size(), header);
    EXPECT_EQ((copy.size() - header) % frame, 0u) << copy.size() << " bytes";
    EXPECT_LT((copy.size() - header) / frame, fewerthan);
    EXPECT_EQ(in.compare(0, copy.size(), copy), 0) << "the copy is not the input's start";
}

struct streamcase {
    const char *name;
    const char *redirections; /* after the program's arguments */
    int status;
    const char *err;          /* exact, when the script does not redirect it */
    bool wrotecopy;           /* whether OUT holds the whole recording */
};

void PrintTo(const streamcase &c, std::ostream *os)
{
    *os << c.name;
}

class Streams : public ::testing::TestWithParam<streamcase> {};

/* Closed streams are opened on the null device before anything else, so the
 * X connection never takes the console's place; a recording is refused where
 * it would share a console stream, but the null device may take both. */
TEST_P(Streams, AreNeverMixedWithTheRecording)
{
    const streamcase &c = GetParam();
    std::string dir = scratchdir();
    writerec(dir + "/in.rec", wide, frames(wide, 3));
    std::string script = "cd " + q(dir) + " && exec \"$V\" -i in.rec " + c.redirections;
    outcome o = runshell(script, 30);
    EXPECT_EQ(o.status, c.status);
    if (c.err) {
        EXPECT_EQ(o.err, c.err);
    }
    std::string in = readfile(dir + "/in.rec");
    if (c.wrotecopy) {
        EXPECT_TRUE(readfile(dir + "/out.rec") == in);
    } else {
        EXPECT_NE(readfile(dir + "/out.rec"), in);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Streams,
    ::testing::Values(
        streamcase{"StandardOutputClosed", "-o out.rec >&-", 0, "End of file reached.\n", true},
        streamcase{"AllThreeClosed", "-o out.rec <&- >&- 2>&-", 0, "", true},
        streamcase{"OutputIsStandardOutput", "-o /dev/stdout >out.rec", 1, "Output file is a console stream\n",
                   false},
        streamcase{"OutputIsTheFileOfStandardOutput", "-o out.rec >out.rec", 1,
                   "Output file is a console stream\n", false},
        streamcase{"OutputIsStandardError", "-o /dev/stderr 2>out.rec", 1, nullptr, false},
        streamcase{"BothOnTheNullDevice", "-o /dev/stdout >/dev/null", 0, "End of file reached.\n", false}),
    [](const ::testing::TestParamInfo<streamcase> &i) { return std::string(i.param.name); });

/* A console whose reader has gone: the frame in hand is finished and
 * recorded, then the usual shutdown, status 0. */
TEST(Console, GoingAwayEndsTheRunInOrder)
{
    std::string dir = scratchdir();
    writerec(dir + "/in.rec", wide, frames(wide, 100));
    std::string script = "cd " + q(dir) + " && { \"$V\" -i in.rec -o out.rec 2>err; echo $? >status; } | head -n 1";
    outcome o = runshell(script, 30);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "matrice 0 \n") << "the first point's watch line";
    EXPECT_EQ(readfile(dir + "/status"), "0\n");
    EXPECT_EQ(readfile(dir + "/err"), "End of file reached.\n");
    expectwholeframes(readfile(dir + "/out.rec"), readfile(dir + "/in.rec"), wideheader, wideframe, 100);
    EXPECT_GT(readfile(dir + "/out.rec").size(), wideheader) << "the frame in hand was not recorded";
}

/* A console that cannot be written for any other reason is a failure: its
 * reason, status 1, and no word of an end of file that was not met; the
 * frames up to the one in hand are recorded whole. */
TEST(Console, AFailedWriteIsReportedWithItsReason)
{
    struct {
        const char *name, *surroundings, *reason;
    } rows[] = {
        {"full", "exec \"$V\" -i in.rec -o out.rec >/dev/full", "No space left on device"},
        {"limited", "ulimit -f 40 && exec \"$V\" -i in.rec -o out.rec >console", "File too large"},
    };
    for (auto &row : rows) {
        std::string dir = scratchdir();
        writerec(dir + "/in.rec", wide, frames(wide, 100));
        outcome o = runshell("cd " + q(dir) + " && " + row.surroundings, 30);
        EXPECT_EQ(o.status, 1) << row.name;
        EXPECT_EQ(o.err, std::string("Could not write standard output: ") + row.reason + "\n") << row.name;
        std::string copy = readfile(dir + "/out.rec");
        expectwholeframes(copy, readfile(dir + "/in.rec"), wideheader, wideframe, 100);
        EXPECT_LT(copy.size(), wideheader + 100 * wideframe) << row.name << ": the run went on";
    }
}

/* SIGTERM, and the hang-up of a closed terminal, end a run like Esc: the frame
 * in hand is finished, the shutdown runs, status 0, whole frames recorded. */
class Signals : public ::testing::TestWithParam<int> {};

TEST_P(Signals, EndTheRunInOrder)
{
    std::string dir = scratchdir();
    writerec(dir + "/in.rec", wide, frames(wide, 400));
    running r = start({"-i", dir + "/in.rec", "-o", dir + "/out.rec"});
    ASSERT_TRUE(waitforoutput(r, "numelements adesso vale", 3, 20));
    kill(r.pid, GetParam());
    outcome o = finish(r, 5);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "End of file reached.\n");
    int shown = count(o.out, "numelements adesso vale ");
    std::string copy = readfile(dir + "/out.rec");
    expectwholeframes(copy, readfile(dir + "/in.rec"), wideheader, wideframe, 400);
    EXPECT_EQ((int)((copy.size() - wideheader) / wideframe), shown);
}

INSTANTIATE_TEST_SUITE_P(Replay, Signals, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGTERM ? "Term" : "HangUp");
                         });

/* A file-size limit that falls inside a frame of over 4 KiB: an ordinary
 * write failure, and the recording keeps only whole frames. */
TEST(Recording, FileSizeLimitIsAWriteFailure)
{
    std::string dir = scratchdir();
    writerec(dir + "/in.rec", wide, frames(wide, 20));
    /* ulimit counts 512-byte blocks in dash: 60 KiB, inside frame 14. The
     * console, 13 KiB of watch lines a frame, would meet the limit first in a
     * file: it goes through a pipe and only its frames are counted. */
    std::string script = "cd " + q(dir) + " && ulimit -f 120 && { \"$V\" -i in.rec -o out.rec; echo $? >status; }" +
                         " | grep -c 'numelements adesso vale '";
    outcome o = runshell(script, 30);
    EXPECT_EQ(readfile(dir + "/status"), "1\n");
    EXPECT_EQ(o.err, "Could not write output file\nEnd of file reached.\n");
    std::string copy = readfile(dir + "/out.rec");
    expectwholeframes(copy, readfile(dir + "/in.rec"), wideheader, wideframe, 20);
    EXPECT_EQ((copy.size() - wideheader) / wideframe, (120u * 512 - wideheader) / wideframe);
    /* The frame that met the limit is not drawn: every frame shown is recorded. */
    EXPECT_EQ(o.out, std::to_string((copy.size() - wideheader) / wideframe) + "\n");
}

} // namespace
