/*
 * How every test of the programs runs them: as a user would, with their
 * console streams in files, an empty input and a time limit, and what they
 * printed, their exit status and their peak memory read back. One folder of
 * scratch files for each test. Every program a test starts, and every child
 * it forks, starts here.
 */
#ifndef TESTS_RUN_H
#define TESTS_RUN_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct outcome {
    int status; /* exit status, or 128 + signal */
    std::string out;
    std::string err;
    long peakkb; /* peak resident memory, kB */
};

struct running {
    pid_t pid = -1;
    std::string outpath;
    std::string errpath;
    std::string tempdir{}; /* the runner's own files' folder, removed at the end */
    bool ended = false;  /* reaped already, with what it ended with below */
    int status = 0;      /* as outcome's */
    long peakkb = 0;
};

/* Environment variables set (value) or removed (null) for a program. */
typedef std::vector<std::pair<std::string, const char *>> environment;

/* How a program is started, beyond its arguments. */
struct startup {
    environment env{};
    /* Where its standard output and error go; empty: files of the runner's
     * own. One path for both: they share the file, in the order written. */
    std::string outpath{}, errpath{};
    bool search = false; /* the program's name looked up in PATH */
    int descriptor3 = -1; /* handed to the program as its descriptor 3 */
};

/* Starts argv (its first element the program's path). */
running startcaptured(const std::vector<std::string> &argv, const environment &env = {});
running startcaptured(const std::vector<std::string> &argv, const startup &how);
/* Waits at most seconds for it to end (then kills it and fails). */
outcome finish(running &r, double seconds);
/* Whether it still runs; one that has ended is reaped, and finish then
 * reports it at once. */
bool stillrunning(running &r);
/* Waits at most seconds for it to end; whether it did. */
bool endswithin(running &r, double seconds);
/* Sends it signal, then waits at most seconds for it to end; a program still
 * running then is killed. Its status, -1 when it had to be killed. */
int stop(running &r, int signal, double seconds);
outcome runcommand(const std::vector<std::string> &argv, double seconds = 120, const environment &env = {});
/* Runs a shell script as a user would type it, with the surroundings it
 * makes (closed streams, pipes, limits, FIFOs): $V is the viewer and $REC
 * the recording tool. */
outcome runshell(const std::string &script, double seconds = 60);
/* What it has printed so far. */
std::string outputsofar(const running &r);
/* Runs a helper command through the shell and returns its standard output
 * (its errors go to the test's); with status, also its exit status. */
std::string capture(const std::string &command, int *status = nullptr);

/* A forked copy of the test that runs body and reports through a pipe:
 * whether it ended within the limit, body's return value as its exit
 * status, the text body gave, and how long it took. */
struct childresult {
    bool ended;
    int status;
    std::string text;
    double seconds;
};
childresult runchild(const std::function<int(std::string *)> &body, double limit);

/* A fresh folder for the running test's files. */
std::string scratchdir();
std::string readfile(const std::string &path);
void writefile(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);
int count(const std::string &text, const std::string &what);
/* text in single quotes for the shell. */
std::string quote(const std::string &text);
double now();

#endif
