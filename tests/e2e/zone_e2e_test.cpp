/*
 * The safety zone as a user works it: a zone clicked into the real window
 * while a simulated room plays, its background learned, and a visitor who
 * walks into it reported where the visitor's legs are and nowhere else.
 */
#include <gtest/gtest.h>

#include <cmath>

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
struct pixel {
    int column, row;
};
const pixel corners[] = {{660, 320}, {660, 110}, {500, 50}, {450, 50}, {540, 320}};
const pixel closing = {672, 332};

std::string visitrecording(const std::string &dir)
{
    urg_parameter_t p;
    EXPECT_EQ(scene_preset(240, &p), 0);
    std::vector<recframe> frames;
    for (int k = 0; k < FRAMES; ++k) {
        recframe f = {0, 0, 0, std::vector<long>(urg240.data_max, 0)};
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

} // namespace
