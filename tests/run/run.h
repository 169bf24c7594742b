/*
 * How every test of the programs runs them: as a user would, with their
 * console streams in files, an empty input and a time limit, and what they
 * printed, their exit status and their peak memory read back. One folder of
 * scratch files for each test.
 */
#ifndef TESTS_RUN_H
#define TESTS_RUN_H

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
    pid_t pid;
    std::string outpath;
    std::string errpath;
};

/* Environment variables set (value) or removed (null) for a program. */
typedef std::vector<std::pair<std::string, const char *>> environment;

/* Starts argv (its first element the program's path). */
running startcaptured(const std::vector<std::string> &argv, const environment &env = {});
/* Waits at most seconds for it to end (then kills it and fails). */
outcome finish(running &r, double seconds);
outcome runcommand(const std::vector<std::string> &argv, double seconds = 120, const environment &env = {});
/* Runs a shell script as a user would type it, with the surroundings it
 * makes (closed streams, pipes, limits, FIFOs): $V is the viewer and $REC
 * the recording tool, where the test program has them. */
outcome runshell(const std::string &script, double seconds = 60);
/* What it has printed so far. */
std::string outputsofar(const running &r);
/* Runs a helper command through the shell and returns its standard output;
 * with status, also what pclose gave (0 for a command that succeeded). */
std::string capture(const std::string &command, int *status = nullptr);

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
