/*
 * The recording tool as a user runs it: the real vardello-rec binary with its
 * console streams and exit status, on fixture recordings written with the
 * viewer's own writer.
 */
#ifndef RECTOOL_H
#define RECTOOL_H

#include <string>
#include <vector>

struct result {
    int status; /* exit status, or 128 + signal */
    std::string out;
    std::string err;
    long peakkb; /* peak resident memory, kB */
};
/* Runs vardello-rec with args (and its standard input from /dev/null). */
result rec(const std::vector<std::string> &args);

/* Runs a shell script as a user would type it, with the surroundings it
 * makes (closed streams, limits, FIFOs); $REC is vardello-rec. out and err
 * are the script's own streams; a run past seconds is killed. */
result recshell(const std::string &script, int seconds = 60);

/* A fresh folder for one test's files. */
std::string scratch();
std::string readfile(const std::string &path);
void writefile(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);

/* A scanner's parameter record, as the fixture writer sets it. */
struct scanner {
    const char *type;
    long distance_min, distance_max;
    int area_total, area_min, area_max, area_front, scan_rpm;
    int data_max;
};
/* Four steps 1..3 measured, one whole degree each, step 2 straight ahead. */
extern const scanner tiny;
struct frame {
    int x, y, phi;
    std::vector<long> ranges; /* data_max values */
};
/* The bytes of a recording, through the core's recordheader and recordframe. */
std::string recording(const scanner &s, const std::vector<frame> &frames);
/* Bytes of the header and of each frame record of such a recording. */
size_t headerbytes(const scanner &s);
size_t framebytes(const scanner &s, const frame &f);
/* n frames of the simulated room as the 240-degree scanner sees it. */
std::string simulated(int n, unsigned seed);

/* The header row and the rows of a CSV text. */
std::vector<std::string> lines(const std::string &text);

#endif
