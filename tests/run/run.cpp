/*
 * The runner of the programs under test.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a program in a forked child with its output streams in files of a temporary folder, then
// gathers what it left. startcaptured makes the folder and the child; finish waits, reads the
// files back and deletes the folder, so outputsofar is of use only between the two. runcommand
// joins both steps, and runshell passes a script through it.
double now()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so a deadline built on it holds.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Nothing can be escaped inside single quotes, so each quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text still gives one shell
// word.
std::string quote(const std::string &text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// The status is -1 if no pipe could be opened, else the raw wait status: a command that exits with
// 1 gives 256, not 1.
std::string capture(const std::string &command, int *status)
{
    std::string result;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return result;
    }
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        result.append(buffer, n);
    int rc = pclose(p);
    if (status)
        *status = rc;
    return result;
}

std::string scratchdir()
{
    // Null outside a running test, so scratchdir may be called only from within one.
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    // Parameterised tests have slashes in their names, which would nest folders: Table/Options
    // becomes Table_Options.
    for (char &c : name)
        if (c == '/')
            c = '_';
    std::string dir = std::string(TESTS_SCRATCH) + "/" + name;
    capture("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir));
    return dir;
}

running startcaptured(const std::vector<std::string> &argv, const environment &env)
{
    running r;
    char templ[] = "/tmp/vardello-test-XXXXXX";
    std::string base = mkdtemp(templ);
    r.outpath = base + "/stdout";
    r.errpath = base + "/stderr";
    /* The child's peak memory counts the pages it shares with the test at
     * the fork: what the test freed goes back to the system first. */
    malloc_trim(0);
    r.pid = fork();
    if (r.pid == 0) {
        int out = open(r.outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(r.errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(out, 1);
        dup2(err, 2);
        dup2(null, 0);
        for (const auto &variable : env) {
            if (variable.second)
                setenv(variable.first.c_str(), variable.second, 1);
            else
                unsetenv(variable.first.c_str());
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // No PATH search is made: the first element must be a path.
        execv(args[0], args.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers inherited
        // from the test, which would otherwise run or be written twice.
        _exit(127);
    }
    return r;
}

outcome finish(running &r, double seconds)
{
    outcome o = {-1, "", "", 0};
    double end = now() + seconds;
    int status = 0;
    struct rusage usage = {};
    pid_t done = 0;
    // wait4 gives 0 while the child runs. It is asked before the clock, so even a limit of 0 looks
    // once.
    while ((done = wait4(r.pid, &status, WNOHANG, &usage)) == 0 && now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(r.pid, SIGKILL);
        // Blocks until the killed child is reaped, which also fills in status and usage; the
        // outcome then reads 128 + 9 = 137.
        wait4(r.pid, &status, 0, &usage);
        ADD_FAILURE() << "the program did not end within " << seconds << " s";
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = readfile(r.outpath);
    o.err = readfile(r.errpath);
    o.peakkb = usage.ru_maxrss;
    // Cutting at the last slash leaves the folder that holds both files, which must have been read
    // by now.
    capture("rm -rf " + quote(r.outpath.substr(0, r.outpath.rfind('/'))));
    return o;
}

outcome runcommand(const std::vector<std::string> &argv, double seconds, const environment &env)
{
    running r = startcaptured(argv, env);
    return finish(r, seconds);
}

outcome runshell(const std::string &script, double seconds)
{
    environment env;
#ifdef VARDELLO_BIN
    env.push_back({"V", VARDELLO_BIN});
#endif
#ifdef VARDELLO_REC_BIN
    env.push_back({"REC", VARDELLO_REC_BIN});
#endif
    return runcommand({"/bin/sh", "-c", script}, seconds, env);
}

std::string outputsofar(const running &r)
{
    return readfile(r.outpath);
}

// A file that cannot be opened reads as an empty string, with no failure reported.
std::string readfile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writefile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    // Resumes after the whole match, so overlaps are not counted: "aa" occurs once in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}
