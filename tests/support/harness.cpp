/*
 * The end-to-end harness: one Xvfb per test program, the binary under test
 * started as a user would start it, and its window read back through X.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Vardello.h"

namespace {

std::string display;

class xserver : public ::testing::Environment {
    running server;

  public:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        startup how;
        how.outpath = how.errpath = "/dev/null";
        how.search = true;
        how.descriptor3 = fds[1];
        server = startcaptured({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-noreset", "-nolisten",
                                "tcp"},
                               how);
        close(fds[1]);
        char number[32] = {0};
        ssize_t got = read(fds[0], number, sizeof number - 1);
        close(fds[0]);
        ASSERT_GT(got, 0) << "Xvfb did not start";
        display = ":" + std::string(number, strcspn(number, "\n"));
        setenv("DISPLAY", display.c_str(), 1);
    }
    void TearDown() override
    {
        stop(server, SIGTERM, 10);
    }
};

::testing::Environment *const xvfb = ::testing::AddGlobalTestEnvironment(new xserver);

} // namespace

const scanner urg240 = {"E2E FIXTURE", 20, 5600, 1024, 44, 725, 384, 600, 726};

running start(const std::vector<std::string> &args, bool withdisplay)
{
    launch how;
    how.display = withdisplay;
    return start(args, how);
}

running start(const std::vector<std::string> &args, const launch &how)
{
    environment env;
    if (!how.display) {
        env.push_back({"DISPLAY", nullptr});
        env.push_back({"SDL_VIDEODRIVER", "none-at-all"});
    }
    for (const auto &variable : how.env)
        env.push_back({variable.first, variable.second.c_str()});
    std::vector<std::string> argv = {VARDELLO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return startcaptured(argv, env);
}

bool waitforoutput(const running &r, const std::string &text, int n, double seconds)
{
    double end = now() + seconds;
    while (now() < end) {
        if (count(outputsofar(r), text) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

outcome runprogram(const std::vector<std::string> &args, double seconds, bool withdisplay)
{
    running r = start(args, withdisplay);
    return finish(r, seconds);
}

outcome runprogram(const std::vector<std::string> &args, const launch &how, double seconds)
{
    running r = start(args, how);
    return finish(r, seconds);
}

std::string findwindow(double seconds)
{
    double end = now() + seconds;
    while (now() < end) {
        std::string id = capture("xdotool search --onlyvisible --name '^Tessival1$' 2>/dev/null | head -n 1");
        if (!id.empty())
            return id.substr(0, id.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

void sendkey(const std::string &window, const std::string &key)
{
    capture("xdotool windowfocus --sync " + window + " key " + quote(key) + " 2>&1");
}

void click(const std::string &window, int column, int row)
{
    capture("xdotool mousemove --window " + window + " " + std::to_string(column) + " " + std::to_string(row) +
            " click 1 2>&1");
}

rgb image::at(int column, int row) const
{
    if (column < 0 || row < 0 || column >= width || row >= height)
        return {-1, -1, -1};
    const unsigned char *p = &pixels[3 * ((size_t)row * width + column)];
    return {p[0], p[1], p[2]};
}

bool image::near(int column, int row, rgb c, int d) const
{
    for (int dr = -d; dr <= d; ++dr)
        for (int dc = -d; dc <= d; ++dc)
            if (at(column + dc, row + dr) == c)
                return true;
    return false;
}

int image::count(int c0, int r0, int c1, int r1, rgb c) const
{
    int n = 0;
    for (int row = r0; row <= r1; ++row)
        for (int column = c0; column <= c1; ++column)
            n += at(column, row) == c;
    return n;
}

namespace {

image parseppm(const std::string &ppm)
{
    image img;
    int maxval = 0, consumed = 0;
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &img.width, &img.height, &maxval, &consumed) != 3 || maxval != 255)
        return image();
    size_t size = (size_t)img.width * img.height * 3;
    if (ppm.size() < consumed + 1 + size)
        return image();
    img.pixels.assign(ppm.begin() + consumed + 1, ppm.begin() + consumed + 1 + size);
    return img;
}

} // namespace

image screenshot(const std::string &window)
{
    return parseppm(capture("import -window " + window + " -depth 8 ppm:- 2>/dev/null"));
}

image readppm(const std::string &path)
{
    return parseppm(readfile(path));
}

void savepng(const std::string &window, const std::string &path)
{
    capture("import -window " + window + " " + quote(path) + " 2>&1");
}

int degreeof(const scanner &s, int step)
{
    urg_t u;
    std::memset(&u, 0, sizeof u);
    u.parameters_.area_total_ = s.area_total;
    u.parameters_.area_front_ = s.area_front;
    return urg_index2deg(&u, step);
}

int stepof(const scanner &s, int degrees)
{
    for (int i = s.area_min; i <= s.area_max; ++i)
        if (degreeof(s, i) == degrees)
            return i;
    return -1;
}

point pointat(int degrees, long r)
{
    double t = degrees / 180.0 * 3.141592653589;
    return {(int)(cos(t) * r), (int)(sin(t) * r)};
}

namespace {

int ceiltenth(long v)
{
    return (int)(v >= 0 ? (v + 9) / 10 : -(-v / 10));
}

} // namespace

/* The point is drawn at world (6000 - y, 3000 + x) mm, and its square covers
 * the pixels whose centres lie inside it; a centre on its left or bottom edge
 * counts, one on its right or top edge does not, as Mesa's rasterisers (the
 * virtual X server's OpenGL) decide. */
pixel markerpixel(long x, long y)
{
    return {ceiltenth(5990 - y), 799 - ceiltenth(2990 + x)};
}

namespace {

/* The literal text at at, which then moves past it. */
bool literal(const char *&at, const char *end, const char *text)
{
    size_t n = strlen(text);
    if ((size_t)(end - at) < n || memcmp(at, text, n) != 0)
        return false;
    at += n;
    return true;
}

/* A number exactly as %d prints it. */
bool number(const char *&at, const char *end, int *value)
{
    const char *p = at;
    bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    const char *digits = p;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9' && v <= INT_MAX)
        v = 10 * v + (*p++ - '0');
    if (p == digits || (*digits == '0' && p - digits > 1) || (negative && v == 0) || v > (long long)INT_MAX + 1 ||
        (!negative && v > INT_MAX))
        return false;
    *value = (int)(negative ? -v : v);
    at = p;
    return true;
}

} // namespace

bool readconsole(const std::string &out, std::vector<consoleframe> *frames, std::string *rest)
{
    frames->clear();
    consoleframe current;
    const char *at = out.c_str(), *end = at + out.size();
    while (at < end) {
        const char *p = at;
        int x, y;
        if (literal(p, end, "matrice ") && number(p, end, &x) && literal(p, end, " \n ")) {
            current.watch.push_back(x);
        } else if ((p = at, literal(p, end, "Le coordinate del nuovo ostacolo sono x=")) && number(p, end, &x) &&
                   literal(p, end, " e y=") && number(p, end, &y) && literal(p, end, " \n ")) {
            current.reports.push_back({x, y, (int)current.watch.size()});
        } else if ((p = at, literal(p, end, "numelements adesso vale ")) && number(p, end, &x) &&
                   literal(p, end, " \n")) {
            current.numelements = x;
            frames->push_back(current);
            current = consoleframe();
        } else {
            break;
        }
        at = p;
    }
    *rest = std::string(at, end);
    /* A frame's lines must end with its count line. */
    return at == end && current.watch.empty() && current.reports.empty();
}

std::string quietframe(const scanner &s, int count)
{
    std::string frame;
    for (int i = s.area_min; i <= s.area_max; ++i)
        frame += "matrice 0 \n ";
    return frame + "numelements adesso vale " + std::to_string(count) + " \n";
}
