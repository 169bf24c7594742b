/*
 * The recording tool as a user runs it: the real vardello-rec binary through
 * the tests' one runner, on fixture recordings written with the viewer's own
 * writer.
 */
#ifndef RECTOOL_H
#define RECTOOL_H

#include <string>
#include <vector>

#include "run.h"

/* Runs vardello-rec with args. */
outcome rec(const std::vector<std::string> &args);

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
