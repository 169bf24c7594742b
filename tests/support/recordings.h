/*
 * Fixture recordings, written with the core's own recording writer: a
 * scanner's parameter record, the frames, and the bytes they make.
 */
#ifndef TESTS_RECORDINGS_H
#define TESTS_RECORDINGS_H

#include <cstddef>
#include <string>
#include <vector>

#include "urg_sensor.h"

/* A scanner's parameter record, as the fixture writer sets it. */
struct scanner {
    const char *type;
    long distance_min, distance_max;
    int area_total, area_min, area_max, area_front, scan_rpm;
    int data_max;
};
struct frame {
    int x, y, phi;
    std::vector<long> ranges; /* data_max values */
};
/* The bytes of a recording, through the core's recordheader and
 * recordframe; stale, when not 0, fills the connection state the header
 * carries, as a recording made live carries it. The program-wide scanner is
 * s afterwards; the scan the program-wide data points at is kept. */
std::string recording(const scanner &s, const std::vector<frame> &frames, unsigned char stale = 0);
/* The same, written to path. */
void writerec(const std::string &path, const scanner &s, const std::vector<frame> &frames, unsigned char stale = 0);
/* Bytes of the header and of each frame record of such a recording. */
size_t headerbytes(const scanner &s);
size_t framebytes(const scanner &s, const frame &f);
/* A recording as the viewer's reader takes it: whether its header was
 * accepted, its parameter record and the sensor record's own, the scan
 * length, and every frame that reads whole, pose and all data_max ranges. */
struct readback {
    bool accepted = false;
    urg_parameter_t params = {}, sensor = {};
    int data_max = 0;
    std::vector<frame> frames;
};
readback readrecording(const std::string &path);
/* n frames of the simulated room as the 240-degree scanner sees it. */
std::string simulated(int n, unsigned seed);

#endif
