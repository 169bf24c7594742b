/*
 * The runner of the programs under test.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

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

std::string capture(const std::string &command, int *status)
{
    outcome o = runcommand({"/bin/sh", "-c", command}, 120);
    fputs(o.err.c_str(), stderr);
    if (status)
        *status = o.status;
    return o.out;
}

std::string scratchdir()
{
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    /* One folder of them for each test program. */
    std::string dir = std::string(TESTS_SCRATCH) + "/" + program_invocation_short_name + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

running startcaptured(const std::vector<std::string> &argv, const environment &env)
{
    startup how;
    how.env = env;
    return startcaptured(argv, how);
}

running startcaptured(const std::vector<std::string> &argv, const startup &how)
{
    running r;
    if (how.outpath.empty() || how.errpath.empty()) {
        char templ[] = "/tmp/vardello-test-XXXXXX";
        r.tempdir = mkdtemp(templ);
    }
    r.outpath = how.outpath.empty() ? r.tempdir + "/stdout" : how.outpath;
    r.errpath = how.errpath.empty() ? r.tempdir + "/stderr" : how.errpath;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    /* The child's peak memory counts the pages it shares with the test at
     * the fork: what the test freed goes back to the system first. */
    malloc_trim(0);
    r.pid = fork();
    if (r.pid == 0) {
        int out = open(r.outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = r.errpath == r.outpath ? out : open(r.errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(out, 1);
        dup2(err, 2);
        dup2(null, 0);
        if (how.descriptor3 >= 0)
            dup2(how.descriptor3, 3);
        for (const auto &variable : how.env) {
            if (variable.second)
                setenv(variable.first.c_str(), variable.second, 1);
            else
                unsetenv(variable.first.c_str());
        }
        if (how.search)
            execvp(args[0], args.data());
        else
            execv(args[0], args.data());
        _exit(127);
    }
    if (r.pid < 0)
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(errno);
    return r;
}

namespace {

void reaped(running &r, int status, const struct rusage &usage)
{
    r.ended = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakkb = usage.ru_maxrss;
}

} // namespace

bool stillrunning(running &r)
{
    if (r.ended || r.pid <= 0)
        return false;
    int status = 0;
    struct rusage usage = {};
    if (wait4(r.pid, &status, WNOHANG, &usage) != r.pid)
        return true;
    reaped(r, status, usage);
    return false;
}

bool endswithin(running &r, double seconds)
{
    double end = now() + seconds;
    while (stillrunning(r) && now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return r.ended;
}

int stop(running &r, int signal, double seconds)
{
    if (r.pid <= 0)
        return -1;
    if (!r.ended)
        kill(r.pid, signal);
    double end = now() + seconds;
    while (stillrunning(r) && now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!r.ended) {
        kill(r.pid, SIGKILL);
        int status = 0;
        struct rusage usage = {};
        wait4(r.pid, &status, 0, &usage);
        reaped(r, status, usage);
        return -1;
    }
    return r.status;
}

outcome finish(running &r, double seconds)
{
    outcome o = {-1, "", "", 0};
    double end = now() + seconds;
    while (stillrunning(r) && now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!r.ended && r.pid > 0) {
        kill(r.pid, SIGKILL);
        int status = 0;
        struct rusage usage = {};
        wait4(r.pid, &status, 0, &usage);
        reaped(r, status, usage);
        ADD_FAILURE() << "the program did not end within " << seconds << " s";
    }
    o.status = r.status;
    o.out = readfile(r.outpath);
    o.err = r.errpath == r.outpath ? "" : readfile(r.errpath);
    o.peakkb = r.peakkb;
    if (!r.tempdir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(r.tempdir, ignored);
    }
    return o;
}

childresult runchild(const std::function<int(std::string *)> &body, double limit)
{
    int pipefd[2];
    childresult r{false, -1, "", 0};
    if (pipe(pipefd) != 0)
        return r;
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        std::string text;
        int status = body(&text);
        if (write(pipefd[1], text.data(), text.size()) < 0)
            status = 99;
        _exit(status);
    }
    close(pipefd[1]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now() - start > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(pipefd[0]);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = now() - start;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0)
        r.text.append(buffer, (size_t)n);
    close(pipefd[0]);
    r.ended = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

outcome runcommand(const std::vector<std::string> &argv, double seconds, const environment &env)
{
    running r = startcaptured(argv, env);
    return finish(r, seconds);
}

outcome runshell(const std::string &script, double seconds)
{
    environment env = {{"V", VARDELLO_BIN}, {"REC", VARDELLO_REC_BIN}};
    return runcommand({"/bin/sh", "-c", script}, seconds, env);
}

std::string outputsofar(const running &r)
{
    return readfile(r.outpath);
}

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
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}
