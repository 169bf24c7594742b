/*
 * End-to-end harness: runs the real Vardello binary in its own virtual X
 * server (through the tests' one runner), sends it keys and takes
 * screenshots of its window, and writes fixture recordings with the
 * program's own recording writer.
 */
#ifndef E2E_HARNESS_H
#define E2E_HARNESS_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "Vardello.h"
#include "recordings.h"
#include "run.h"

/* How the program is started. */
struct launch {
    bool display = true;  /* false: SDL is given no video driver it can start */
    std::vector<std::pair<std::string, std::string>> env{}; /* added to its environment */
};
/* Starts Vardello with args. */
running start(const std::vector<std::string> &args, const launch &how);
running start(const std::vector<std::string> &args, bool display = true);
outcome runprogram(const std::vector<std::string> &args, double seconds = 60, bool display = true);
outcome runprogram(const std::vector<std::string> &args, const launch &how, double seconds = 60);
/* Waits until the standard output holds at least n occurrences of text. */
bool waitforoutput(const running &r, const std::string &text, int n, double seconds);

/* The program's window, once it is mapped; empty when it never shows. */
std::string findwindow(double seconds);
void sendkey(const std::string &window, const std::string &key);
void click(const std::string &window, int column, int row);

struct rgb {
    int r, g, b;
    bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};
const rgb RED = {255, 0, 0}, WHITE = {255, 255, 255}, CYAN = {0, 255, 255}, BACKGROUND = {0, 0, 51},
          YELLOW = {255, 255, 0}, GREEN = {0, 255, 0};

struct image {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    rgb at(int column, int row) const;
    /* Whether colour c appears within distance d (a square) of the pixel. */
    bool near(int column, int row, rgb c, int d = 1) const;
    int count(int c0, int r0, int c1, int r1, rgb c) const; /* inclusive box */
};
image screenshot(const std::string &window);
/* A binary PPM file (what screenshots and the event shim write); empty when unreadable. */
image readppm(const std::string &path);
void savepng(const std::string &window, const std::string &path);

/* A pixel of the window, rows counted from the top. */
struct pixel {
    int column, row;
};
/* The one pixel that the 10 mm square marker of a sensor-frame point (x, y)
 * lights, with the sensor at (6000, 3000) mm turned by 90 degrees. */
pixel markerpixel(long x, long y);

/* The scanners of the replays' recordings. */
extern const scanner urg240; /* 240 degrees, steps 44..725 of 1024, 5.6 m */
/* A step's whole degree, as the sensor layer reports it. */
int degreeof(const scanner &s, int step);
/* The first step at a whole degree; -1 when none is. */
int stepof(const scanner &s, int degrees);
/* The sensor-frame point of range r at a whole degree, truncated toward zero. */
point pointat(int degrees, long r);
/* One frame of the console: a watch line per scan point, the obstacle
 * reports among them, and the segment count that ends the frame. */
struct report {
    int x, y; /* mm, sensor frame */
    int after; /* watch lines of the frame before it */
};
struct consoleframe {
    std::vector<int> watch;
    std::vector<report> reports;
    int numelements;
};
/* The console of a run, frame by frame; false, with what is left unread in
 * rest, when anything in it is not exactly one of the program's lines or the
 * last frame has no count line. */
bool readconsole(const std::string &out, std::vector<consoleframe> *frames, std::string *rest);
/* The console of one frame of s while no zone is closed. */
std::string quietframe(const scanner &s, int numelements);


#endif
