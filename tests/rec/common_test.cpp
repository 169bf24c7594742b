/*
 * What every subcommand shares: the command line, files it cannot read, and
 * progress that shows on a terminal only.
 */
#include <gtest/gtest.h>

#include "rectool.h"

namespace {

// Help that was asked for goes to standard output with status 0; usage shown because of a mistake
// goes to standard error with status 1 and leaves standard output empty.
TEST(Common, UsageAndUnknownSubcommands)
{
    outcome help = rec({"-h"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(help.out.rfind("Usage:\n       vardello-rec info FILE\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    struct {
        std::vector<std::string> args;
        // Only the start is compared, so the rest of the usage text can grow without changing
        // these rows.
        std::string errstart;
    } rows[] = {
        {{}, "Usage:\n"},
        {{"play", "x.rec"}, "vardello-rec: no subcommand 'play'\nUsage:\n"},
        {{"info"}, "vardello-rec: too few arguments\nUsage: vardello-rec info FILE\n"},
        {{"info", "a", "b"}, "vardello-rec: too many arguments\nUsage: vardello-rec info FILE\n"},
        {{"check", "--frames", "1-2", "a"}, "vardello-rec: unknown option '--frames'\nUsage: vardello-rec check FILE\n"},
    };
    for (auto &row : rows) {
        outcome r = rec(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(row.errstart, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    outcome sub = rec({"segments", "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_EQ(sub.out, "Usage: vardello-rec segments FILE [--frames A-B] [-p N] [-j N]\n");
}

/* Every subcommand that reads a recording, with what else it needs. */
std::vector<std::vector<std::string>> readers(const std::string &file, const std::string &dir)
{
    // The first word is the subcommand, which the tests also use to label failures. Both
    // subcommands that write use the same out.rec, so one check finds output from either, and
    // cut's range needs a recording of at least two frames.
    return {{"info", file},
            {"check", file},
            {"csv", file},
            {"cut", file, dir + "/out.rec", "--frames", "0-1"},
            {"segments", file, "-j", "2"},
            {"to-mcap", file, dir + "/out.rec"}};
}

TEST(Common, FilesThatAreNoRecording)
{
    std::string dir = scratchdir();
    writefile(dir + "/empty.rec", "");
    writefile(dir + "/text.rec", "FLASER 3 1 2 3\n");
    struct {
        const char *name;
        // DIR stands for the scratch folder, known only at run time. Each row must contain it,
        // since replacing at a position that was not found throws.
        std::string err;
    } rows[] = {
        {"none.rec", "vardello-rec: DIR/none.rec: cannot open: No such file or directory\n"},
        {"", "vardello-rec: DIR/: not a regular file\n"},
        {"empty.rec",
         "Input file has an incorrect format (1)\nvardello-rec: DIR/empty.rec: the header is refused at byte 0: the "
         "file is empty\n"},
        {"text.rec", "Input file has an incorrect format (1)\nvardello-rec: DIR/text.rec: the header is refused at "
                     "byte 0: it does not start with the connection record's size, 1512\n"},
    };
    for (auto &row : rows) {
        // The row with an empty name gives the path of the folder itself, ending in a slash.
        std::string file = dir + "/" + row.name, err = row.err;
        err.replace(err.find("DIR"), 3, dir);
        for (const std::vector<std::string> &args : readers(file, dir)) {
            outcome r = rec(args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << row.name;
            EXPECT_EQ(r.err, err) << args[0] << " " << row.name;
            // Checked after every subcommand: a refused input must not leave even an empty output
            // file.
            EXPECT_FALSE(exists(dir + "/out.rec"));
        }
    }
}

/* The standard error stream on a terminal (through script's pseudo-terminal)
 * and in a file. */
TEST(Common, ProgressOnATerminalOnly)
{
    std::string dir = scratchdir(), file = dir + "/sim.rec";
    writefile(file, simulated(30, 2));
    for (const std::vector<std::string> &args : readers(file, dir)) {
        std::string command = std::string(VARDELLO_REC_BIN);
        for (const std::string &a : args)
            command += " '" + a + "'";
        std::string shown = dir + "/shown";
        // The inner redirection drops the tool's standard output, so the terminal gets its error
        // stream alone. script passes on the command's exit status (-e), writes its own log to
        // /dev/null and copies what the terminal showed to the shown file.
        std::string run = "script -qec \"" + command + " >/dev/null\" /dev/null >'" + shown + "' 2>&1";
        ASSERT_EQ(system(run.c_str()), 0) << run;
        std::string terminal = readfile(shown);
        // The leading carriage return is what lets each progress line be drawn over the one
        // before.
        size_t at = terminal.find("\rvardello-rec: " + file + ": ");
        EXPECT_NE(at, std::string::npos) << args[0] << terminal;
        EXPECT_NE(terminal.find("%, frame ", at), std::string::npos) << args[0] << terminal;
        // Return to the line's start and erase to its end: the progress line is wiped, not left on
        // the screen.
        EXPECT_NE(terminal.find("\r\033[K"), std::string::npos) << args[0];
        // The same command again, now off the terminal. For cut and to-mcap the output of the
        // first run is still there, so this also shows that an existing output file is accepted.
        outcome quiet = rec(args);
        EXPECT_EQ(quiet.status, 0) << args[0];
        EXPECT_EQ(quiet.err, "") << args[0];
        // Removes what cut or to-mcap wrote, so the next subcommand starts without it; for the
        // others there is nothing to remove and the failure is ignored.
        unlink((dir + "/out.rec").c_str());
    }
}

} // namespace
