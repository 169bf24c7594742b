/*
 * The safety zone as a user works it: a zone clicked into the real window
 * while a simulated room plays, its background learned, and a visitor who
 * walks into it reported where the visitor's legs are and nowhere else. Then
 * the zone frame by frame, with presses handed over at known frames: scans
 * laid out by hand, whose every watch line, report and zone pixel is worked
 * out here from the zone's rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "Vardello.h"
#include "harness.h"
#include "scene.h"

namespace {

enum {
    FRAMES = 110,
    ENTERS = 40, /* the visitor sets off down the corridor; in the zone some 30 frames later */
    SEED = 7,
    /* The zone must close by this frame for its background to be learned
     * before the visitor comes in. */
    CLOSED_BY = 30
};

/* The zone's corners in window pixels, and the press that closes it, 17 px
 * (170 mm) off the first corner. In the sensor's frame the zone runs from
 * 1800 mm ahead to beyond the wall ahead (4200 mm) on its left part, which
 * gives it 1.2 m of wall to learn, about 45 points a frame, and short of the
 * wall on its right part, where the visitor paces: the wall behind the
 * visitor is no background of the zone. It keeps clear of the column and the
 * edges of its shadow. */
const pixel corners[] = {{660, 320}, {660, 110}, {500, 50}, {450, 50}, {540, 320}};
const pixel closing = {672, 332};

std::string visitrecording(const std::string &dir)
{
    urg_parameter_t p;
    EXPECT_EQ(scene_preset(240, &p), 0);
    std::vector<frame> frames;
    for (int k = 0; k < FRAMES; ++k) {
        frame f = {0, 0, 0, std::vector<long>(urg240.data_max, 0)};
        scene_walkscan(&p, ENTERS, k, SEED, f.ranges.data());
        frames.push_back(f);
    }
    std::string path = dir + "/visit.rec";
    writerec(path, urg240, frames);
    return path;
}

/* The hole filter would bridge lost echoes at the edges of the column with
 * points no frame saw, which the zone rightly reports; -p 1 keeps the
 * scans as the scanner gave them. */
std::vector<std::string> replay(const std::string &path)
{
    return {"-i", path, "-p", "1"};
}

/* How far a report lies from the nearer of the visitor's legs at its frame. */
double fromlegs(int frame, const report &r)
{
    urg_parameter_t p;
    scene_preset(240, &p);
    double x[2], y[2];
    scene_legs(&p, ENTERS, frame, x, y);
    return std::min(std::hypot(r.x - x[0], r.y - y[0]), std::hypot(r.x - x[1], r.y - y[1]));
}

const int points = urg240.area_max - urg240.area_min + 1;

TEST(Zone, ReportsTheVisitorWhereTheVisitorWalks)
{
    std::string dir = scratchdir();
    running r = start(replay(visitrecording(dir)));
    std::string window = findwindow(20);
    ASSERT_FALSE(window.empty());
    for (const pixel &c : corners)
        click(window, c.column, c.row);
    click(window, closing.column, closing.row);
    /* The closing press is taken at the start of the next frame at the latest. */
    ASSERT_LT(count(outputsofar(r), "numelements adesso vale"), CLOSED_BY) << "the clicks came too late";

    /* A shot of a frame with green squares, and the frames it can be. */
    EXPECT_TRUE(waitforoutput(r, "Le coordinate del nuovo ostacolo", 10, 30));
    image shot;
    int firstshown = 0, lastshown = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        /* A frame's console is flushed just after its buffers are swapped. */
        firstshown = count(outputsofar(r), "numelements adesso vale") - 1;
        shot = screenshot(window);
        lastshown = count(outputsofar(r), "numelements adesso vale");
        if (shot.count(0, 0, 1199, 799, GREEN) > 0)
            break;
    }
    savepng(window, dir + "/zone.png");
    outcome o = finish(r, 30);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "End of file reached.\n");

    std::vector<consoleframe> frames;
    std::string rest;
    ASSERT_TRUE(readconsole(o.out, &frames, &rest)) << rest.substr(0, 200);
    ASSERT_EQ(frames.size(), (size_t)FRAMES);
    int reported = 0, framesreporting = 0;
    for (int k = 0; k < FRAMES; ++k) {
        /* The watch cell, at (540, -540), lies outside this zone. */
        EXPECT_EQ(frames[k].watch, std::vector<int>(points, 0)) << "frame " << k;
        for (const report &rep : frames[k].reports) {
            /* On the leg's surface, off by the whole-degree angle of the
             * display (up to 34 mm at 3.9 m) and the noise. */
            EXPECT_LE(fromlegs(k, rep), SCENE_LEG_RADIUS + 50)
                << "frame " << k << ": report at " << rep.x << ", " << rep.y;
        }
        reported += (int)frames[k].reports.size();
        framesreporting += !frames[k].reports.empty();
    }
    EXPECT_GE(framesreporting, 20) << reported << " reports";

    ASSERT_EQ(shot.width, 1200);
    /* The zone in yellow: a marker on each corner and the closed chain of
     * edges, but nothing at the closing press. */
    const int n = sizeof corners / sizeof corners[0];
    for (int k = 0; k < n; ++k) {
        const pixel &from = corners[k], &to = corners[(k + 1) % n];
        EXPECT_TRUE(shot.near(from.column, from.row, YELLOW)) << "corner " << k;
        for (double t : {0.25, 0.75}) {
            int column = (int)lround(from.column + t * (to.column - from.column));
            int row = (int)lround(from.row + t * (to.row - from.row));
            EXPECT_TRUE(shot.near(column, row, YELLOW)) << "edge " << k << " at " << t;
        }
    }
    EXPECT_FALSE(shot.near(closing.column, closing.row, YELLOW, 4));

    /* Green squares, each on a report of the frame shown, drawn where the
     * sensor's frame puts it: column 600 - y/10, row 500 - x/10. */
    int green = 0;
    for (int row = 0; row < 800; ++row)
        for (int column = 0; column < 1200; ++column) {
            if (!(shot.at(column, row) == GREEN))
                continue;
            ++green;
            bool onareport = false;
            for (int k = std::max(firstshown, 0); k <= lastshown && k < FRAMES; ++k)
                for (const report &rep : frames[k].reports)
                    onareport = onareport ||
                                (std::abs(column - (600 - rep.y / 10.0)) <= 3 && std::abs(row - (500 - rep.x / 10.0)) <= 3);
            EXPECT_TRUE(onareport) << "green at " << column << ", " << row;
        }
    EXPECT_GT(green, 0);
}

TEST(Zone, WithoutClicksOnlyWatchLines)
{
    std::string dir = scratchdir();
    outcome o = runprogram(replay(visitrecording(dir)), 30);
    EXPECT_EQ(o.status, 0);
    std::vector<consoleframe> frames;
    std::string rest;
    ASSERT_TRUE(readconsole(o.out, &frames, &rest)) << rest.substr(0, 200);
    ASSERT_EQ(frames.size(), (size_t)FRAMES);
    for (int k = 0; k < FRAMES; ++k) {
        EXPECT_EQ(frames[k].watch, std::vector<int>(points, 0)) << "frame " << k;
        EXPECT_TRUE(frames[k].reports.empty()) << "frame " << k;
    }
}

/* A scanner of one step a degree, from -50 to +50 degrees (steps 130 to
 * 230), so that every point lies ahead and the last step's point can be a
 * marked cell. */
const scanner narrow = {"E2E FIXTURE", 20, 5600, 360, 130, 230, 180, 600, 240};
const int narrowpoints = narrow.area_max - narrow.area_min + 1;

/* The pixels that a square of half-side h around the sensor-frame point (x, y)
 * covers: centres on its left and bottom edges count, those on its right and
 * top edges do not (see markerpixel). */
struct box {
    int c0, r0, c1, r1; /* inclusive */
    bool holds(int column, int row) const { return column >= c0 && column <= c1 && row >= r0 && row <= r1; }
};
int ceildiv10(long v)
{
    return (int)(v >= 0 ? (v + 9) / 10 : -(-v / 10));
}
box squarepixels(long x, long y, long h)
{
    int c0 = ceildiv10(6000 - y - h - 5), c1 = ceildiv10(6000 - y + h - 5) - 1;
    int glrow0 = ceildiv10(3000 + x - h - 5), glrow1 = ceildiv10(3000 + x + h - 5) - 1;
    return {c0, 799 - glrow1, c1, 799 - glrow0};
}

/* A press's place in the sensor's frame: its row gives x, its column y. */
point pressed(const pixel &p)
{
    return {5000 - 10 * p.row, 6000 - 10 * p.column};
}

/* Presses for the event shim: each at the start of its frame (from 1). */
struct timedpress {
    int frame;
    pixel at;
};
launch shimmed(const std::string &dir, const std::vector<timedpress> &presses, const std::vector<int> &pictures)
{
    std::ostringstream list, at;
    for (const timedpress &p : presses)
        list << p.frame << ":" << p.at.column << "," << p.at.row << " ";
    for (int frame : pictures)
        at << frame << " ";
    launch how;
    how.env = {{"LD_PRELOAD", EVENTSHIM},
               {"E2E_PRESSES", list.str()},
               {"E2E_PICTURE", dir + "/frame.ppm"},
               {"E2E_PICTURE_AT", at.str()}};
    return how;
}

image pictureof(const std::string &dir, int frame)
{
    return readppm(dir + "/frame.ppm." + std::to_string(frame));
}

/* Yellow samples along the edge from a to b (or none at all, with drawn false). */
void expectedge(const image &img, const pixel &a, const pixel &b, bool drawn, const std::string &what)
{
    for (double t : {0.25, 0.5, 0.75}) {
        int column = (int)lround(a.column + t * (b.column - a.column));
        int row = (int)lround(a.row + t * (b.row - a.row));
        EXPECT_EQ(img.near(column, row, YELLOW), drawn) << what << " at " << t;
    }
}

/* A vertex's yellow marker: its 20 mm square whole, and no yellow on the
 * corners of the ring around it, but for those that an edge to one of the
 * vertex's neighbours passes through (a vertex lies on a pixel corner). */
void expectmarker(const image &img, const pixel &vertex, const std::vector<pixel> &neighbours,
                  const std::string &what)
{
    point v = pressed(vertex);
    box m = squarepixels(v.x, v.y, 10);
    EXPECT_EQ(img.count(m.c0, m.r0, m.c1, m.r1, YELLOW), (m.c1 - m.c0 + 1) * (m.r1 - m.r0 + 1)) << what;
    for (int column : {m.c0 - 1, m.c1 + 1})
        for (int row : {m.r0 - 1, m.r1 + 1}) {
            bool onedge = false;
            for (const pixel &n : neighbours) {
                double dx = n.column - vertex.column, dy = n.row - vertex.row;
                double cx = column + 0.5 - vertex.column, cy = row + 0.5 - vertex.row;
                onedge = onedge || std::fabs(cx * dy - cy * dx) / std::hypot(dx, dy) < 1.2;
            }
            if (!onedge) {
                EXPECT_FALSE(img.at(column, row) == YELLOW) << what << ": yellow at " << column << ", " << row;
            }
        }
}

/* The zone frame by frame. A rectangle from 500 to 4000 mm ahead and 3 m
 * either side, its corners pressed in frame 1 and closed in frame 3 by a
 * press 141 mm off the first corner. The scans, from the ranges below at
 * whole degrees (a lost echo, 0, is the sensor itself, outside the zone):
 *
 *   1-3    the wall: every step at 2000 mm, all 101 points inside;
 *   4-23   the wall from step 140 on (91 points), and in frame 4 step 135
 *          (-45 degrees) at 764 mm, the point (540, -540) of the watch cell;
 *   24     the wall from step 153 on (78 points): 101 + 20 * 91 + 1 + 78 is
 *          2000 when frame 3's first point counts (its zone pass closes the
 *          zone before its obstacle step), so learning ends with this frame;
 *   25     new points at 3000 mm on steps 130 to 150, the wall on 182 and
 *          230: 130 is the one point neither learned nor tested, 131 the
 *          first tested and reported (its forward steps still hold frame 24's
 *          lost echoes), then every fifth new step, 136, 141 and 146;
 *   26     new points on 180 (frame 25 had the wall on 182: quiet), 200 (its
 *          forward steps lost echoes in frame 25, though 202 holds the wall
 *          now: reported) and 226 (frame 25 had the wall on the last step,
 *          230: quiet), and the wall on 202;
 *   27     a new point on 134 beside the wall on the first step, 130: quiet.
 *
 * Every report of these frames is listed here by hand. */
const int R_WALL = 2000, R_NEW = 3000;
const pixel rectangle[] = {{300, 100}, {900, 100}, {900, 450}, {300, 450}};
const pixel rectangleclose = {310, 110};

bool inrectangle(point p)
{
    return p.x > 500 && p.x < 4000 && p.y > -3000 && p.y < 3000;
}

std::string describe(int x, int y, int after)
{
    return "x=" + std::to_string(x) + " y=" + std::to_string(y) + " after watch line " + std::to_string(after);
}

std::vector<std::vector<long>> zonescans()
{
    std::vector<std::vector<long>> scans;
    auto wall = [&](int from, long r) {
        std::vector<long> s(narrow.data_max, 0);
        for (int i = from; i <= narrow.area_max; ++i)
            s[i] = r;
        return s;
    };
    for (int k = 1; k <= 3; ++k)
        scans.push_back(wall(130, R_WALL));
    for (int k = 4; k <= 23; ++k)
        scans.push_back(wall(140, R_WALL));
    scans[3][135] = 764;
    scans.push_back(wall(153, R_WALL));
    std::vector<long> s25(narrow.data_max, 0);
    for (int i = 130; i <= 150; ++i)
        s25[i] = R_NEW;
    s25[182] = s25[230] = R_WALL;
    scans.push_back(s25);
    std::vector<long> s26(narrow.data_max, 0);
    s26[180] = s26[200] = s26[226] = R_NEW;
    s26[202] = R_WALL;
    scans.push_back(s26);
    std::vector<long> s27(narrow.data_max, 0);
    s27[134] = R_NEW;
    s27[130] = R_WALL;
    scans.push_back(s27);
    return scans;
}

TEST(ZoneFrames, LearnsReportsAndDrawsAsWorkedOut)
{
    const point watched = pointat(-45, 764);
    ASSERT_TRUE(watched.x == 540 && watched.y == -540);
    std::vector<std::vector<long>> scans = zonescans();
    const int frames = (int)scans.size(), watchedfrom = 4, watchedstep = 135;
    const std::map<int, std::vector<int>> reported = {{25, {131, 136, 141, 146}}, {26, {200}}};
    const int openshot = 2, reportshot = 25;

    /* The fixture's points lie clearly inside or outside the rectangle, so
     * its edges decide nothing. */
    for (int k = 0; k < frames; ++k)
        for (int i = narrow.area_min; i <= narrow.area_max; ++i) {
            point p = pointat(i - 180, scans[k][i]);
            for (int dx : {-20, 20})
                for (int dy : {-20, 20})
                    ASSERT_EQ(inrectangle({p.x + dx, p.y + dy}), inrectangle(p)) << "frame " << k + 1 << " step " << i;
        }

    std::string dir = scratchdir();
    std::vector<frame> rec;
    for (const std::vector<long> &s : scans)
        rec.push_back({0, 0, 0, s});
    writerec(dir + "/zone.rec", narrow, rec);
    std::vector<timedpress> presses;
    for (const pixel &c : rectangle)
        presses.push_back({1, c});
    presses.push_back({3, rectangleclose});
    outcome o = runprogram({"-i", dir + "/zone.rec", "-p", "1"}, shimmed(dir, presses, {openshot, reportshot}), 60);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "End of file reached.\n");

    std::vector<consoleframe> console;
    std::string rest;
    ASSERT_TRUE(readconsole(o.out, &console, &rest)) << rest.substr(0, 200);
    ASSERT_EQ((int)console.size(), frames);
    for (int k = 1; k <= frames; ++k) {
        const consoleframe &got = console[k - 1];
        std::vector<int> watch(narrowpoints, k > watchedfrom ? 1 : 0);
        if (k == watchedfrom)
            std::fill(watch.begin() + (watchedstep - narrow.area_min + 1), watch.end(), 1);
        EXPECT_EQ(got.watch, watch) << "frame " << k;
        /* Each report right after its own point's watch line. */
        std::vector<std::string> want, seen;
        if (reported.count(k))
            for (int step : reported.at(k)) {
                point p = pointat(step - 180, R_NEW);
                want.push_back(describe(p.x, p.y, step - narrow.area_min + 1));
            }
        for (const report &r : got.reports)
            seen.push_back(describe(r.x, r.y, r.after));
        EXPECT_EQ(seen, want) << "frame " << k;
    }

    /* Open: a marker on each corner and the chain 0-1-2-3, no edge back to
     * corner 0 and none across. Closed: the closing edge too, still none
     * across, and nothing at the closing press. */
    const int n = sizeof rectangle / sizeof rectangle[0];
    for (int shot : {openshot, reportshot}) {
        image img = pictureof(dir, shot);
        ASSERT_EQ(img.width, 1200) << "frame " << shot;
        std::string name = "frame " + std::to_string(shot);
        for (int k = 0; k < n; ++k) {
            expectmarker(img, rectangle[k], {rectangle[(k + 1) % n], rectangle[(k + n - 1) % n]},
                         name + ", corner " + std::to_string(k));
            expectedge(img, rectangle[k], rectangle[(k + 1) % n], k < n - 1 || shot == reportshot,
                       name + ", edge " + std::to_string(k));
        }
        expectedge(img, rectangle[0], rectangle[2], false, name + ", diagonal 0-2");
        expectedge(img, rectangle[1], rectangle[3], false, name + ", diagonal 1-3");
        EXPECT_FALSE(img.near(rectangleclose.column, rectangleclose.row, YELLOW, 3)) << name;
    }

    /* The reports' green squares, 40 mm a side, and no other green: a square
     * may lose only its own point's pixel to the end markers drawn last. */
    image img = pictureof(dir, reportshot);
    std::vector<box> squares;
    std::vector<pixel> own;
    for (int step : reported.at(reportshot)) {
        point p = pointat(step - 180, R_NEW);
        squares.push_back(squarepixels(p.x, p.y, 20));
        own.push_back(markerpixel(p.x, p.y));
    }
    int wrong = 0;
    for (int row = 0; row < 800; ++row)
        for (int column = 0; column < 1200; ++column) {
            bool green = img.at(column, row) == GREEN, insquare = false, spared = false;
            for (size_t k = 0; k < squares.size(); ++k) {
                insquare = insquare || squares[k].holds(column, row);
                spared = spared || (own[k].column == column && own[k].row == row);
            }
            if (green != insquare && !spared && ++wrong <= 10)
                ADD_FAILURE() << "pixel " << column << ", " << row << (green ? " is green" : " is not green");
        }
    EXPECT_EQ(wrong, 0);
}

/* A first corner on the sensor's row, x = 0, counts as no corner until a
 * later one is pressed, and then gets its marker; the closing distances are
 * measured from it. A triangle, pressed over three frames, shot in each. */
TEST(ZoneFrames, FirstCornerOnTheSensorsRow)
{
    const pixel corner0 = {300, 500}, corner1 = {300, 200}, corner2 = {600, 200}, lastpress = {290, 490};
    std::string dir = scratchdir();
    const frame lost = {0, 0, 0, std::vector<long>(narrow.data_max, 0)};
    writerec(dir + "/lost.rec", narrow, std::vector<frame>(4, lost));
    launch how = shimmed(dir, {{1, corner0}, {2, corner1}, {2, corner2}, {3, lastpress}}, {1, 2, 3});
    outcome o = runprogram({"-i", dir + "/lost.rec"}, how, 60);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "End of file reached.\n");
    /* Every point is a lost echo, on the sensor, outside the triangle. */
    std::vector<consoleframe> console;
    std::string rest;
    ASSERT_TRUE(readconsole(o.out, &console, &rest)) << rest.substr(0, 200);
    ASSERT_EQ(console.size(), 4u);
    for (const consoleframe &f : console) {
        EXPECT_EQ(f.watch, std::vector<int>(narrowpoints, 0));
        EXPECT_TRUE(f.reports.empty());
    }

    image first = pictureof(dir, 1);
    ASSERT_EQ(first.width, 1200);
    EXPECT_EQ(first.count(0, 0, 1199, 799, YELLOW), 0) << "a lone corner on the sensor's row is drawn";
    for (int shot : {2, 3}) {
        image img = pictureof(dir, shot);
        ASSERT_EQ(img.width, 1200) << "frame " << shot;
        std::string name = "frame " + std::to_string(shot);
        expectmarker(img, corner0, {corner1, corner2}, name + ", corner 0");
        expectmarker(img, corner1, {corner0, corner2}, name + ", corner 1");
        expectmarker(img, corner2, {corner0, corner1}, name + ", corner 2");
        expectedge(img, corner0, corner1, true, name + ", edge 0-1");
        expectedge(img, corner1, corner2, true, name + ", edge 1-2");
        expectedge(img, corner2, corner0, shot == 3, name + ", edge 2-0");
        EXPECT_FALSE(img.near(lastpress.column, lastpress.row, YELLOW, 3)) << name;
    }
}

} // namespace
