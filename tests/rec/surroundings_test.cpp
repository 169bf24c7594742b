/*
 * The tool in hostile surroundings: a closed or failing standard output, a
 * FIFO where a recording belongs, a file-size limit, a name near the file
 * system's limit, and recordings cut inside a frame's count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include "rectool.h"

namespace {

// Runs the tool where its input or output misbehaves and holds it to an exact status and, mostly,
// an exact message. Plain runs go through rec; those needing a redirection or a limit go through
// runshell, with a shell line that command builds. Where a run could leave files behind, the
// scratch folder is listed afterwards and compared whole, so a forgotten partial or temporary file
// fails the test. A folder that cannot be opened lists as empty, which no caller expects.
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    // readdir promises no order, and the callers compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
}

/* Twelve ranges, so that a frame's count has two digits to cut between. */
const scanner wide = {"WIDE", 20, 5600, 360, 1, 10, 5, 600, 12};

TEST(Surroundings, ACountCutByTheEndIsACutTail)
{
    std::string dir = scratchdir(), one = dir + "/one.rec", none = dir + "/none.rec";
    std::string whole = recording(wide, {{0, 0, 0, std::vector<long>(12, 1000)}});
    // The tail is 7 bytes: six of pose line with its newline, then the 1 of a count of 12. Read to
    // the end of the file, that 1 is a whole number, so it must pass for a cut count and not for a
    // wrong one.
    writefile(one, whole + "0 0 0\n1");
    // Only the header is kept, so the tail starts at headerbytes(wide) and there is no frame for
    // the note to name.
    writefile(none, whole.substr(0, headerbytes(wide)) + "0 0 0\n1");
    std::string after = ": a cut tail of 7 bytes at byte " + std::to_string(whole.size()) + ", after frame 0, left out\n";
    std::string before =
        ": a cut tail of 7 bytes at byte " + std::to_string(headerbytes(wide)) + ", before the first frame, left out\n";
    struct {
        std::string file;
        std::vector<std::string> options;
        std::string note;
    } rows[] = {
        {one, {"csv"}, after},
        {one, {"segments", "-j", "1"}, after},
        {one, {"segments", "-j", "2"}, after},
        {none, {"csv"}, before},
        {none, {"segments", "-j", "2"}, before},
    };
    for (auto &row : rows) {
        // The subcommand comes first and the file second, so {"segments", "-j", "2"} runs as
        // segments FILE -j 2.
        std::vector<std::string> args = {row.options[0], row.file};
        args.insert(args.end(), row.options.begin() + 1, row.options.end());
        outcome r = rec(args);
        EXPECT_EQ(r.status, 0) << row.options[0] << " " << row.file;
        EXPECT_EQ(r.err, "vardello-rec: " + row.file + row.note);
    }
    outcome info = rec({"info", one});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("frames: 1\ncut tail: at byte " + std::to_string(whole.size()) + " (7 bytes)\n"),
              std::string::npos)
        << info.out;
    // What the readers above only note is an error to check. The tail counts as frame 1, since the
    // whole one is frame 0.
    outcome check = rec({"check", one});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "vardello-rec: " + one + ": frame 1 at byte " + std::to_string(whole.size()) +
                             ": a cut tail of 7 bytes after the last whole frame\n");
}

/* The subcommands whose work is what they print. */
const std::vector<std::string> printers[] = {{"csv", VARDELLO_SAMPLE}, {"segments", VARDELLO_SAMPLE, "-j", "2"},
                                             {"info", VARDELLO_SAMPLE}};

// exec puts the tool in the shell's place, so the status is its own and an appended redirection
// applies to it. Single quotes keep spaces in an argument; an argument must not itself hold a
// single quote.
std::string command(const std::vector<std::string> &args)
{
    std::string text = "exec \"$REC\"";
    for (const std::string &a : args)
        text += " '" + a + "'";
    return text;
}

TEST(Surroundings, AClosedOrFullStandardOutputIsAnError)
{
    for (const auto &args : printers) {
        // With descriptor 1 closed, the next file opened would get that number, so the tool has to
        // notice the closure before rows can go into some other file.
        outcome closed = runshell(command(args) + " >&-");
        EXPECT_EQ(closed.status, 1) << args[0];
        EXPECT_EQ(closed.err, "vardello-rec: standard output: cannot write: it was closed\n") << args[0];
        outcome full = runshell(command(args) + " >/dev/full");
        EXPECT_EQ(full.status, 1) << args[0];
        EXPECT_EQ(full.err, "vardello-rec: standard output: cannot write: No space left on device\n") << args[0];
    }
}

// Opening a FIFO for reading normally blocks until a writer opens it, and none ever does here.
TEST(Surroundings, AFifoIsRefusedWithoutWaitingForAWriter)
{
    std::string dir = scratchdir(), fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> readers[] = {{"info", fifo},
                                                {"check", fifo},
                                                {"csv", fifo},
                                                {"cut", fifo, dir + "/out.rec", "--frames", "0-"},
                                                {"segments", fifo},
                                                {"to-rosbag", fifo, dir + "/out.bag"},
                                                {"from-rosbag", fifo, dir + "/out.rec"},
                                                {"to-mcap", fifo, dir + "/out.mcap"},
                                                {"from-mcap", fifo, dir + "/out.rec"}};
    for (const auto &args : readers) {
        outcome r = runshell(command(args), 20);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find(fifo + ": "), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("not a regular file\n"), std::string::npos) << args[0] << ": " << r.err;
    }
    // Several of these subcommands name an output in the same folder; none may have created it.
    EXPECT_EQ(listing(dir), std::vector<std::string>{"fifo"});
}

TEST(Surroundings, AFileSizeLimitIsAWriteFailure)
{
    std::string dir = scratchdir(), log = dir + "/long.log";
    std::string line = "FLASER 361";
    for (int k = 0; k < 361; ++k)
        line += " 1.5";
    line += " 0 0 0 0 0 0 5.5 host 5.6\n";
    std::string text;
    for (int k = 0; k < 300; ++k)
        text += line;
    writefile(log, text);
    std::string mcap = dir + ".mcap"; /* beside the folder, which must hold only the log */
    unlink(mcap.c_str());
    ASSERT_EQ(rec({"to-mcap", VARDELLO_SAMPLE, mcap}).status, 0);
    const std::vector<std::string> writers[] = {{"cut", VARDELLO_SAMPLE, dir + "/out.rec", "--frames", "0-"},
                                                {"import-carmen", log, dir + "/out.rec"},
                                                {"to-mcap", VARDELLO_SAMPLE, dir + "/out.rec", "--compression", "none"},
                                                {"from-mcap", mcap, dir + "/out.rec"}};
    for (const auto &args : writers) {
        outcome r = runshell("ulimit -f 100; " + command(args));
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "vardello-rec: " + dir + "/out.rec: cannot write: File too large\n") << args[0];
        EXPECT_EQ(listing(dir), std::vector<std::string>{"long.log"}) << args[0];
    }
}

TEST(Surroundings, AnOutputNameNearTheFileSystemsLimit)
{
    // 254 characters, one short of the usual limit of 255: a temporary name made by adding even
    // two characters to it would be refused.
    std::string dir = scratchdir(), name = std::string(250, 'n') + ".rec";
    outcome r = rec({"cut", VARDELLO_SAMPLE, dir + "/" + name, "--frames", "0-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(dir), std::vector<std::string>{name});
    EXPECT_EQ(rec({"check", dir + "/" + name}).status, 0);
}

} // namespace
