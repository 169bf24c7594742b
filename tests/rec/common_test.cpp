/*
 * What every subcommand shares: the command line and its help, files it
 * cannot read, the rule for outputs, a want of memory, and progress that
 * shows on a terminal only.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <dirent.h>
#include <set>
#include <unistd.h>

#include "rectool.h"

namespace {

TEST(Common, UsageAndUnknownSubcommands)
{
    outcome help = rec({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vardello-rec SUBCOMMAND ARGUMENTS [options]\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    for (const char *name : {"info", "check", "csv", "cut", "segments", "import-carmen", "to-mcap", "from-mcap",
                             "to-rosbag", "from-rosbag", "record", "watch", "serve"})
        EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    /* Each subcommand as its usage line has it, what is optional left out
     * (nested brackets too), under its group, the summaries in one column. */
    EXPECT_EQ(help.out, "Usage: vardello-rec SUBCOMMAND ARGUMENTS [options]\n"
                        "       vardello-rec SUBCOMMAND --help    (its options)\n"
                        "       vardello-rec --version\n"
                        "\n"
                        "Recordings:\n"
                        "  info FILE                    the scanner, frames, readings and duration of a recording\n"
                        "  check FILE                   whether a recording is whole, or where it is damaged\n"
                        "  csv FILE                     every measured step of every frame, as CSV\n"
                        "  cut FILE OUT --frames A-B    those frames as a recording of their own\n"
                        "  segments FILE                the straight segments the viewer keeps in each frame, as CSV\n"
                        "Conversions:\n"
                        "  import-carmen LOG OUT        the FLASER lines of a CARMEN log as a recording\n"
                        "  to-mcap FILE OUT.mcap        a recording as ROS 2 LaserScan messages in an MCAP file\n"
                        "  from-mcap IN.mcap OUT        the LaserScan messages of an MCAP file as a recording\n"
                        "  to-rosbag FILE OUT.bag       a recording as a ROS 1 bag (the package vardello-rosbag)\n"
                        "  from-rosbag IN.bag OUT       the LaserScan messages of a ROS 1 bag as a recording\n"
                        "The scanner:\n"
                        "  record OUT                   the scanner's scans into a new recording\n"
                        "  watch ZONES (FILE | --live)  zones watched for what enters them, as JSON events\n"
                        "  serve (FILE | --live)        the scans for Foxglove and a browser page, live\n"
                        "\n"
                        "Frames are counted from 0; A-B includes both ends, A- runs to the end.\n"
                        "An output that is there already is refused unless --force is given.\n");
    EXPECT_EQ(rec({"help"}).out, help.out);
    EXPECT_EQ(rec({}).err, help.out);
    EXPECT_EQ(rec({"play"}).err, "vardello-rec: no subcommand 'play'\n" + help.out);
    outcome version = rec({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vardello-rec " VARDELLO_VERSION "\n");
    struct {
        std::vector<std::string> args;
        std::string errstart;
    } rows[] = {
        {{}, "Usage: vardello-rec SUBCOMMAND"},
        {{"play", "x.rec"}, "vardello-rec: no subcommand 'play'\nUsage: vardello-rec SUBCOMMAND"},
        {{"info"}, "vardello-rec: too few arguments\nUsage: vardello-rec info FILE\n"},
        {{"info", "a", "b"}, "vardello-rec: too many arguments\nUsage: vardello-rec info FILE\n"},
        {{"check", "--frames", "1-2", "a"}, "vardello-rec: unknown option '--frames'\nUsage: vardello-rec check FILE\n"},
        {{"cut", "a", "b", "--force=yes"}, "vardello-rec: option '--force=yes' takes no value\nUsage: vardello-rec cut "},
    };
    for (auto &row : rows) {
        outcome r = rec(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(row.errstart, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

/* The options a synopsis names: "--frames" of "[--frames A-B]", "-p" of "[-p N]". */
std::vector<std::string> optionsof(const std::string &synopsis)
{
    std::vector<std::string> out;
    for (size_t at = 0; (at = synopsis.find('-', at)) != std::string::npos;) {
        bool starts = at == 0 || synopsis[at - 1] == ' ' || synopsis[at - 1] == '[' || synopsis[at - 1] == '(' ||
                      synopsis[at - 1] == '|';
        size_t end = synopsis.find_first_of(" ]|)", at);
        std::string word = synopsis.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (starts && word.size() > 1 && word != "--" && isalpha((unsigned char)word.back()))
            out.push_back(word);
        at = end == std::string::npos ? synopsis.size() : end;
    }
    return out;
}

/* Every subcommand's -h and --help: the synopsis, then each option it names
 * on a line of its own, its text at column 24 (continued under it); a
 * mistake shows the synopsis alone; --version the project's version. */
TEST(Common, EverySubcommandDescribesItsOptions)
{
    const char *const names[] = {"info",      "check",     "csv",         "cut",    "segments", "import-carmen",
                                 "to-mcap",   "from-mcap", "to-rosbag",   "from-rosbag", "record", "watch", "serve"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
#ifndef REC_HAS_ROSBAG
        if (std::string(name).find("rosbag") != std::string::npos)
            continue;
#endif
        outcome help = rec({name, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(rec({name, "-h"}).out, help.out);
        outcome version = rec({name, "--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "vardello-rec " VARDELLO_VERSION "\n");
        std::vector<std::string> text = lines(help.out);
        ASSERT_FALSE(text.empty());
        std::string usage = "Usage: vardello-rec " + std::string(name) + " ";
        ASSERT_EQ(text[0].rfind(usage, 0), 0u) << text[0];
        /* watch and serve refuse before watching with status 2, which a
         * service does not restart on; serve speaks as itself. */
        bool watches = !strcmp(name, "watch") || !strcmp(name, "serve");
        outcome wrong = rec({name, "--no-such-option"});
        EXPECT_EQ(wrong.status, watches ? 2 : 1);
        std::string prefix = !strcmp(name, "serve") ? "vardello-rec serve: " : "vardello-rec: ";
        EXPECT_EQ(wrong.err, prefix + "unknown option '--no-such-option'\n" + text[0] + "\n");
        std::set<std::string> described;
        for (size_t k = 1; k < text.size(); ++k) {
            const std::string &l = text[k];
            if (l.rfind("  ", 0) != 0)
                continue; /* a sentence of its own */
            ASSERT_GT(l.size(), 24u) << l;
            /* The text at column 24, or two spaces after an option too long for it. */
            size_t gap = l.find("  ", 2), column = l.find_first_not_of(' ', 2);
            if (l[2] == '-')
                column = l.find_first_not_of(' ', gap);
            EXPECT_TRUE(column == 24 || (l[2] == '-' && gap >= 22 && column == gap + 2)) << l;
            if (l[2] == '-') {
                described.insert(l.substr(2, l.find(' ', 2) - 2));
            } else {
                EXPECT_EQ(l.substr(0, 24), std::string(24, ' ')) << "neither an option nor its continuation: " << l;
            }
        }
        for (const std::string &option : optionsof(text[0].substr(usage.size())))
            EXPECT_TRUE(described.count(option)) << option << " is not described:\n" << help.out;
    }
    outcome sim = runcommand({SIMSCANNER_BIN, "--help"});
    EXPECT_EQ(sim.status, 0);
    EXPECT_EQ(sim.out.rfind("Usage: simscanner ", 0), 0u) << sim.out;
    EXPECT_EQ(runcommand({SIMSCANNER_BIN, "-h"}).out, sim.out);
    outcome simversion = runcommand({SIMSCANNER_BIN, "--version"});
    EXPECT_EQ(simversion.status, 0);
    EXPECT_EQ(simversion.out, "simscanner " VARDELLO_VERSION "\n");
}

/* Limits in messages are whole numbers as such; a port that cannot be
 * opened says why. */
TEST(Common, MessagesGiveTheirNumbersAndReasons)
{
    std::string dir = scratchdir(), in = dir + "/in.rec";
    writefile(in, simulated(3, 1));
    struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"to-mcap", in, dir + "/o.mcap", "--start", "-5"},
         "vardello-rec: --start: '-5' is not a number from 0 to 2147483647\n"},
        {{"record", dir + "/o.rec", "--seconds", "2e9"},
         "vardello-rec: --seconds: '2e9' is not a number above 0 and at most 1000000000\n"},
        {{"record", dir + "/o.rec", "--frames", "0"},
         "vardello-rec: --frames: '0' is not a whole number from 1 to 2147483647\n"},
        {{"import-carmen", in, dir + "/o.rec", "--span", "0.5e3"},
         "vardello-rec: --span: '0.5e3' is not a number above 0 and at most 360\n"},
        {{"import-carmen", in, dir + "/o.rec", "--max-range", "101"},
         "vardello-rec: --max-range: '101' is not a number above 0 and at most 100\n"},
    };
    for (auto &row : rows) {
        outcome r = rec(row.args);
        EXPECT_EQ(r.status, 1) << row.args[0];
        EXPECT_EQ(r.err, row.err);
    }
    outcome port = rec({"record", dir + "/o.rec", "--port", dir + "/ttyS99"});
    EXPECT_EQ(port.status, 1);
    EXPECT_EQ(port.err.rfind("vardello-rec: cannot connect to the scanner on " + dir + "/ttyS99: ", 0), 0u) << port.err;
    EXPECT_NE(port.err.find("No such file or directory"), std::string::npos) << port.err;
    EXPECT_EQ(count(port.err, "\n"), 1) << port.err;
    EXPECT_FALSE(exists(dir + "/o.rec"));
}

/* The files of a folder that a writer may leave behind: its temporary names. */
std::vector<std::string> temporaries(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (!strncmp(e->d_name, ".vardello-rec-", 14))
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

/* Every writer on the same inputs, its output last but --frames. */
struct writer {
    const char *name;
    std::vector<std::string> args; /* OUT stands for the output */
};
std::vector<std::string> withoutput(const writer &w, const std::string &out)
{
    std::vector<std::string> args = w.args;
    for (std::string &a : args)
        if (a == "OUT")
            a = out;
    return args;
}

/* One rule for every writer: an output that is there is refused, and kept
 * as it was, unless --force is given; record refuses it before it wakes the
 * scanner (there is none here). */
TEST(Common, EveryWriterRefusesAnExistingOutputUnlessForced)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", log = dir + "/in.log";
    writefile(in, simulated(4, 3));
    writefile(log, "FLASER 3 1.0 2.0 3.0 0 0 0 0 0 0 1.0 host 1.0\n");
    ASSERT_EQ(rec({"to-mcap", in, dir + "/in.mcap"}).status, 0);
    std::vector<writer> writers = {
        {"cut", {"cut", in, "OUT", "--frames", "0-1"}},
        {"import-carmen", {"import-carmen", log, "OUT"}},
        {"to-mcap", {"to-mcap", in, "OUT"}},
        {"from-mcap", {"from-mcap", dir + "/in.mcap", "OUT"}},
        {"record", {"record", "OUT", "--tcp", "127.0.0.1:1"}},
    };
#ifdef REC_HAS_ROSBAG
    ASSERT_EQ(rec({"to-rosbag", in, dir + "/in.bag"}).status, 0);
    writers.push_back({"to-rosbag", {"to-rosbag", in, "OUT"}});
    writers.push_back({"from-rosbag", {"from-rosbag", dir + "/in.bag", "OUT"}});
#endif
    for (const writer &w : writers) {
        SCOPED_TRACE(w.name);
        std::string out = dir + "/out";
        writefile(out, "earlier\n");
        outcome refused = rec(withoutput(w, out));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "vardello-rec: " + out + " exists; give --force to replace it\n");
        EXPECT_EQ(readfile(out), "earlier\n");
        std::vector<std::string> forced = withoutput(w, out);
        forced.push_back("--force");
        outcome replaced = rec(forced);
        if (!strcmp(w.name, "record")) {
            /* Forced, it goes on to the scanner, which is not there. */
            EXPECT_EQ(replaced.status, 1);
            EXPECT_EQ(replaced.err.rfind("vardello-rec: cannot connect to the scanner on 127.0.0.1:1: ", 0), 0u)
                << replaced.err;
            EXPECT_EQ(readfile(out), "earlier\n");
        } else {
            EXPECT_EQ(replaced.status, 0) << replaced.err;
            EXPECT_EQ(replaced.err, "");
            EXPECT_NE(readfile(out), "earlier\n");
        }
        /* Never the input, forced or not. */
        std::vector<std::string> onto = forced;
        for (std::string &a : onto)
            if (a == out)
                a = onto[1] == out ? in : onto[1];
        if (strcmp(w.name, "record") != 0) {
            std::string input = onto[1], before = readfile(input);
            outcome self = rec(onto);
            EXPECT_EQ(self.status, 1);
            EXPECT_EQ(self.err, "vardello-rec: " + input + ": will not overwrite the input file\n");
            EXPECT_EQ(readfile(input), before);
        }
        EXPECT_TRUE(temporaries(dir).empty());
        unlink(out.c_str());
    }
}

/* import-carmen started on a FIFO made at log, a frame written to it and
 * its temporary output waited for (up to 5 s): the FIFO's writing end,
 * still open, or -1 when the FIFO could not be made or was never opened. */
int importfromfifo(const std::string &dir, const std::string &log, const std::vector<std::string> &args,
                   running *r)
{
    if (mkfifo(log.c_str(), 0600) != 0)
        return -1;
    *r = startcaptured(args);
    int fd = -1;
    for (int k = 0; k < 500 && fd < 0; ++k)
        if ((fd = open(log.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
            usleep(10000);
    if (fd < 0)
        return -1;
    const char line[] = "FLASER 3 1.0 2.0 3.0 0 0 0 0 0 0 1.0 host 1.0\n";
    EXPECT_EQ(write(fd, line, sizeof line - 1), (ssize_t)(sizeof line - 1));
    for (int k = 0; k < 500 && temporaries(dir).empty(); ++k)
        usleep(10000);
    return fd;
}

/* A writer stopped, or crashing, while it writes dies of its signal and
 * leaves no temporary file: import-carmen reading a log from a FIFO that
 * stays open, its output open from the start. */
TEST(Common, ASignalLeavesNoTemporaryFile)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        std::string dir = scratchdir(), log = dir + "/in.log", out = dir + "/out.rec";
        running r;
        int fd = importfromfifo(dir, log, {VARDELLO_REC_BIN, "import-carmen", log, out}, &r);
        ASSERT_GE(fd, 0) << "import-carmen did not open its log";
        EXPECT_FALSE(temporaries(dir).empty());
        kill(r.pid, sig);
        outcome o = finish(r, 5);
        close(fd);
        EXPECT_EQ(o.status, 128 + sig) << o.err;
        EXPECT_TRUE(temporaries(dir).empty());
        EXPECT_FALSE(exists(out));
    }
}

/* A file that appears under the output's name while a writer works is not
 * replaced without --force, and is with it: import-carmen reads its log from
 * a FIFO, which the test closes once the file is there. */
TEST(Common, AnOutputThatAppearsMeanwhileIsKeptUnlessForced)
{
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "without --force");
        std::string dir = scratchdir(), log = dir + "/in.log", out = dir + "/out.rec";
        std::vector<std::string> args = {VARDELLO_REC_BIN, "import-carmen", log, out};
        if (force)
            args.push_back("--force");
        running r;
        int fd = importfromfifo(dir, log, args, &r);
        ASSERT_GE(fd, 0) << "import-carmen did not open its log";
        writefile(out, "meanwhile\n");
        close(fd);
        outcome o = finish(r, 10);
        if (force) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(rec({"check", out}).out, out + ": whole, 1 frames\n");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "vardello-rec: " + out +
                                 " appeared while it was written; left as it is (give --force to replace it)\n");
            EXPECT_EQ(readfile(out), "meanwhile\n");
        }
        EXPECT_TRUE(temporaries(dir).empty());
    }
}

/* The smallest address-space limit, in KiB, under which the tool starts at all. */
long startinglimit()
{
    long lo = 1 << 16, hi = 1 << 23;
    while (hi - lo > 1024) {
        long mid = (lo + hi) / 2;
        outcome r = runshell("ulimit -v " + std::to_string(mid) + " && exec \"$REC\" --version");
        (r.status == 0 ? hi : lo) = mid;
    }
    return hi;
}

/* Under every address-space limit from where the tool starts upwards, each
 * writer ends in order: done, or status 1 with its own message ("out of
 * memory" where an allocation failed), never an abort, and no temporary
 * file or partial output left. A FLASER line of two million fields is
 * what makes import-carmen want memory after its output is open. */
TEST(Common, OutOfMemoryIsAMessageAndLeavesNoTemporaryFile)
{
    std::string dir = scratchdir(), in = dir + "/in.rec", log = dir + "/in.log";
    writefile(in, simulated(400, 3));
    std::string huge = "FLASER 3 1.0 2.0 3.0 0 0 0 0 0 0 1.0 host 1.0\nFLASER 3";
    for (int k = 0; k < 2000000; ++k)
        huge += " 1";
    writefile(log, huge + "\n");
    ASSERT_EQ(rec({"to-mcap", in, dir + "/in.mcap"}).status, 0);
    const writer writers[] = {
        {"import-carmen", {"import-carmen", log, "OUT"}},
        {"to-mcap", {"to-mcap", in, "OUT"}},
        {"from-mcap", {"from-mcap", dir + "/in.mcap", "OUT"}},
        {"cut", {"cut", in, "OUT", "--frames", "0-"}},
    };
    long base = startinglimit();
    for (const writer &w : writers) {
        SCOPED_TRACE(w.name);
        int outofmemory = 0;
        for (long limit = base; limit < base + 48 * 1024; limit += 2048) {
            std::string out = dir + "/out", script = "ulimit -v " + std::to_string(limit) + " && exec \"$REC\"";
            for (const std::string &a : withoutput(w, out))
                script += " " + quote(a);
            outcome r = runshell(script);
            ASSERT_TRUE(r.status == 0 || r.status == 1) << limit << " KiB: status " << r.status << "\n" << r.err;
            for (const std::string &l : lines(r.err))
                EXPECT_EQ(l.rfind("vardello-rec: ", 0), 0u) << limit << " KiB: " << l;
            outofmemory += r.err == "vardello-rec: out of memory\n";
            EXPECT_TRUE(temporaries(dir).empty()) << limit << " KiB";
            if (r.status != 0) {
                EXPECT_FALSE(exists(out)) << limit << " KiB";
            }
            unlink(out.c_str());
        }
        if (!strcmp(w.name, "import-carmen")) {
            EXPECT_GT(outofmemory, 0);
        }
    }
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
        std::string err;
    } rows[] = {
        {"none.rec", "vardello-rec: DIR/none.rec: cannot open: No such file or directory\n"},
        {"", "vardello-rec: DIR/: not a regular file\n"},
        {"empty.rec",
         "vardello-rec: DIR/empty.rec: the header is refused at byte 0: the "
         "file is empty\n"},
        {"text.rec", "vardello-rec: DIR/text.rec: the header is refused at "
                     "byte 0: it does not start with the connection record's size, 1512\n"},
    };
    for (auto &row : rows) {
        std::string file = dir + "/" + row.name, err = row.err;
        err.replace(err.find("DIR"), 3, dir);
        for (const std::vector<std::string> &args : readers(file, dir)) {
            outcome r = rec(args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << row.name;
            EXPECT_EQ(r.err, err) << args[0] << " " << row.name;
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
        std::string run = "script -qec \"" + command + " >/dev/null\" /dev/null >'" + shown + "' 2>&1";
        ASSERT_EQ(runshell(run).status, 0) << run;
        std::string terminal = readfile(shown);
        size_t at = terminal.find("\rvardello-rec: " + file + ": ");
        EXPECT_NE(at, std::string::npos) << args[0] << terminal;
        EXPECT_NE(terminal.find("%, frame ", at), std::string::npos) << args[0] << terminal;
        EXPECT_NE(terminal.find("\r\033[K"), std::string::npos) << args[0];
        unlink((dir + "/out.rec").c_str());
        outcome quiet = rec(args);
        EXPECT_EQ(quiet.status, 0) << args[0];
        EXPECT_EQ(quiet.err, "") << args[0];
        unlink((dir + "/out.rec").c_str());
    }
}

} // namespace
