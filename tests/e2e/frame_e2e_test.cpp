/*
 * What one frame shows, read back from the window: the grid and its labels,
 * the field of view, the scan point markers, and the segments' end markers,
 * with the console's segment count for a scene worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Vardello.h"
#include "harness.h"

namespace {

/* The step's whole degree, as the sensor layer reports it. */
int degreeof(const scanner &s, int step)
{
    urg_t u;
    std::memset(&u, 0, sizeof u);
    u.parameters_.area_total_ = s.area_total;
    u.parameters_.area_front_ = s.area_front;
    return urg_index2deg(&u, step);
}

/* A room corner: wall A along x = 2350 mm from -40 to 45 degrees, wall B along
 * y = 2350 mm from 45 to 70 degrees, and lost echoes everywhere else. */
std::vector<long> cornerscan(const scanner &s)
{
    std::vector<long> r(s.data_max, 0);
    for (int i = s.area_min; i <= s.area_max; ++i) {
        int d = degreeof(s, i);
        double t = d * M_PI / 180;
        if (d >= -40 && d <= 45)
            r[i] = lround(2350 / cos(t));
        else if (d > 45 && d <= 70)
            r[i] = lround(2350 / sin(t));
    }
    return r;
}

/* Where a sensor-frame point is drawn with the sensor at (6000, 3000) mm,
 * turned by 90 degrees: column 600 - y/10, row 500 - x/10. */
struct pixel {
    int column, row;
};
pixel drawnat(double x, double y)
{
    return {(int)lround(600 - y / 10), (int)lround(500 - x / 10)};
}

/* Runs the replay of frames identical to scan, shoots the window once a few
 * frames are out, and ends the program with Esc. */
struct shot {
    image picture;
    outcome run;
};
shot replayandshoot(const std::string &dir, const scanner &s, const std::vector<long> &scan)
{
    std::vector<recframe> frames(200, recframe{0, 0, 0, scan});
    writerec(dir + "/fixture.rec", s, frames);
    running r = start({"-i", dir + "/fixture.rec"});
    shot result;
    std::string window = findwindow(20);
    EXPECT_FALSE(window.empty());
    EXPECT_TRUE(waitforoutput(r, "numelements adesso vale", 3, 20));
    if (!window.empty()) {
        result.picture = screenshot(window);
        savepng(window, dir + "/frame.png");
        sendkey(window, "Escape");
    }
    result.run = finish(r, 10);
    EXPECT_EQ(result.run.status, 0);
    return result;
}

/* The columns (or rows) where runs of red start along one line of pixels. */
std::vector<int> redruns(const image &img, bool alongrow, int fixed, int from, int to)
{
    std::vector<int> starts;
    bool inside = false;
    for (int k = from; k <= to; ++k) {
        bool red = alongrow ? img.at(k, fixed) == RED : img.at(fixed, k) == RED;
        if (red && !inside)
            starts.push_back(k);
        inside = red;
    }
    return starts;
}

TEST(Frame, GridLabelsAndFieldOfView)
{
    /* A short field of view (500 mm, no rings) keeps the grid's area clear. */
    scanner small = urg240;
    small.distance_max = 500;
    std::string dir = scratchdir();
    shot s = replayandshoot(dir, small, std::vector<long>(small.data_max, 0));
    const image &img = s.picture;
    ASSERT_EQ(img.width, 1200);
    ASSERT_EQ(img.height, 800);

    std::vector<int> columns = redruns(img, true, 750, 0, 1199);
    std::vector<int> rows = redruns(img, false, 1150, 0, 799);
    ASSERT_EQ(columns.size(), 11u);
    ASSERT_EQ(rows.size(), 7u);
    for (int k = 0; k < 11; ++k)
        EXPECT_NEAR(columns[k], 100 * (k + 1), 1);
    for (int k = 0; k < 7; ++k)
        EXPECT_NEAR(rows[k], 100 * (k + 1), 1); /* y = 7000 first, at row 100 */
    /* The lines stop 20 pixels short of the left and bottom edges. */
    EXPECT_EQ(img.count(columns[0], 781, columns[0], 799, RED) > 0, false);
    EXPECT_EQ(img.count(0, rows[0], 18, rows[0], RED) > 0, false);

    /* Labels: red inside each label's box, centred under its line (x/10 +- 16
     * or 20 pixels for five digits, rows 786..794) and nothing between them. */
    for (int k = 1; k <= 11; ++k) {
        int half = k >= 10 ? 20 : 16;
        int c = 100 * k;
        EXPECT_GT(img.count(c - half, 785, c + half, 795, RED), 20) << "label " << 1000 * k;
        EXPECT_GT(img.count(c - half, 785, c - half + 5, 795, RED), 0) << "label " << 1000 * k << " left end";
        EXPECT_GT(img.count(c + half - 6, 785, c + half, 795, RED), 0) << "label " << 1000 * k << " right end";
        EXPECT_EQ(img.count(c + 22, 781, c + 77, 799, RED), 0) << "between labels after " << 1000 * k;
    }
    for (int k = 1; k <= 7; ++k) {
        int r = 800 - 100 * k;
        EXPECT_GT(img.count(5, r - 16, 15, r + 16, RED), 20) << "label " << 1000 * k;
        EXPECT_EQ(img.count(0, r + 22, 19, r + 77, RED), 0) << "between labels above " << 1000 * k;
    }

    /* The outline: from the sensor to the arc at -120 and +120 degrees and the
     * arc itself, straight ahead (up) and at 90 degrees (left). */
    for (double deg : {-120.0, 120.0}) {
        double t = deg * M_PI / 180;
        pixel mid = drawnat(250 * cos(t), 250 * sin(t));
        EXPECT_TRUE(img.near(mid.column, mid.row, RED)) << "outline at " << deg;
    }
    pixel ahead = drawnat(500, 0), left = drawnat(0, 500);
    EXPECT_TRUE(img.near(ahead.column, ahead.row, RED));
    EXPECT_TRUE(img.near(left.column, left.row, RED));
    /* Behind the sensor, outside the 240 degrees, there is no outline. */
    pixel behind = drawnat(-500, 150);
    EXPECT_FALSE(img.near(behind.column, behind.row, RED, 3));

    /* Every lost echo is a white marker on the sensor itself, and nothing else
     * but the grid, its labels and the outline is drawn. */
    EXPECT_TRUE(img.near(600, 500, WHITE));
    int other = 0;
    for (int row = 0; row < 800; ++row)
        for (int column = 0; column < 1200; ++column) {
            rgb p = img.at(column, row);
            bool nearsensor = std::abs(column - 600) <= 2 && std::abs(row - 500) <= 2;
            if (!(p == BACKGROUND) && !(p == RED) && !nearsensor)
                ++other;
        }
    EXPECT_EQ(other, 0);
}

TEST(Frame, PointsSegmentsAndTheLongest)
{
    std::string dir = scratchdir();
    shot s = replayandshoot(dir, urg240, cornerscan(urg240));
    const image &img = s.picture;
    ASSERT_EQ(img.width, 1200);

    /* By hand: the whole scan splits at the corner (farthest from the sensor),
     * then at wall A's first point and wall B's last; the two pieces from and
     * to the sensor are radial. Four records in the first frame; two are kept,
     * so every later frame's records are numbered 3 to 6. Without a zone each
     * point's watch line shows 0. */
    std::vector<consoleframe> frames;
    std::string rest;
    ASSERT_TRUE(readconsole(s.run.out, &frames, &rest)) << rest.substr(0, 200);
    ASSERT_GE(frames.size(), 3u);
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].numelements, k == 0 ? 4 : 6) << "frame " << k + 1;
        EXPECT_EQ(frames[k].watch, std::vector<int>(urg240.area_max - urg240.area_min + 1, 0)) << "frame " << k + 1;
        EXPECT_TRUE(frames[k].reports.empty()) << "frame " << k + 1;
    }

    /* The end markers: wall A is the longest, so both its ends are white (the
     * corner drawn white over wall B's cyan), and wall B's far end is cyan with
     * no white border left around it. */
    double a40 = -40 * M_PI / 180;
    long ra = lround(2350 / cos(a40));
    pixel astart = drawnat((int)(cos(a40) * ra), (int)(sin(a40) * ra));
    pixel corner = drawnat(2349, 2349);
    double b70 = 70 * M_PI / 180;
    long rb = lround(2350 / sin(b70));
    pixel bend = drawnat((int)(cos(b70) * rb), (int)(sin(b70) * rb));
    EXPECT_TRUE(img.near(astart.column, astart.row, WHITE));
    EXPECT_FALSE(img.near(astart.column, astart.row, CYAN, 2));
    EXPECT_TRUE(img.near(corner.column, corner.row, WHITE));
    EXPECT_FALSE(img.near(corner.column, corner.row, CYAN, 2));
    EXPECT_TRUE(img.near(bend.column, bend.row, CYAN));
    EXPECT_FALSE(img.near(bend.column, bend.row, WHITE, 2));
    EXPECT_EQ(img.count(0, 0, 1199, 799, CYAN), 1) << "one cyan end marker, one pixel";

    /* Points inside the segments stay white: along wall A at 10 degrees and
     * wall B at 60 degrees; lost echoes on the sensor. */
    for (int d : {10, -20, 30}) {
        double t = d * M_PI / 180;
        long r = lround(2350 / cos(t));
        pixel p = drawnat((int)(cos(t) * r), (int)(sin(t) * r));
        EXPECT_TRUE(img.near(p.column, p.row, WHITE)) << "wall A at " << d;
    }
    double t60 = 60 * M_PI / 180;
    long r60 = lround(2350 / sin(t60));
    pixel b60 = drawnat((int)(cos(t60) * r60), (int)(sin(t60) * r60));
    EXPECT_TRUE(img.near(b60.column, b60.row, WHITE));
    EXPECT_TRUE(img.near(600, 500, WHITE));

    /* Range rings every metre below 5600 mm, drawn as open arcs: at 110
     * degrees each ring is red; behind the sensor none is. */
    for (int r = 1000; r <= 5000; r += 1000) {
        double t = 110 * M_PI / 180;
        pixel p = drawnat(r * cos(t), r * sin(t));
        EXPECT_TRUE(img.near(p.column, p.row, RED)) << "ring " << r;
    }
    pixel behind = drawnat(-1500, 300);
    EXPECT_FALSE(img.near(behind.column, behind.row, RED, 3));
}

/* Ranges of 1000 mm at whole degrees land where the sensor's frame puts them
 * on screen: 0 degrees straight up, +90 to the left; lost echoes on the sensor.
 * Every piece of such a scan runs to or from the sensor, so all are radial and
 * no end marker covers a point. */
TEST(Frame, MarkersWhereTheStepAnglesPutThem)
{
    std::vector<long> scan(urg240.data_max, 0);
    std::vector<int> degrees = {0, 90, 30, -45, 120};
    for (int d : degrees)
        for (int i = urg240.area_min; i <= urg240.area_max; ++i)
            if (degreeof(urg240, i) == d) {
                scan[i] = 1000;
                break;
            }
    std::string dir = scratchdir();
    shot s = replayandshoot(dir, urg240, scan);
    const image &img = s.picture;
    ASSERT_EQ(img.width, 1200);
    for (int d : degrees) {
        double t = d * M_PI / 180;
        pixel p = drawnat(1000 * cos(t), 1000 * sin(t));
        EXPECT_TRUE(img.near(p.column, p.row, WHITE)) << d << " degrees at " << p.column << ", " << p.row;
    }
    EXPECT_TRUE(img.near(600, 500, WHITE));
    EXPECT_LE(img.count(0, 0, 1199, 799, WHITE), 4 * 6);
    EXPECT_EQ(img.count(0, 0, 1199, 799, CYAN), 0);
}

/* The hole filter's width from -p, seen on the console: a gap of three lost
 * echoes straight ahead in wall A (steps 383 to 385, 0 degrees) is filled when
 * the width is 4 or more, and the scan then splits as the whole corner does.
 * Left open, the wall breaks at the gap: it splits at the gap's first step,
 * at the last wall point before it and at the first after it, the two pieces
 * to the sensor are radial, and of seven records three are kept. */
struct holecase {
    const char *name;
    std::vector<std::string> widths;
    int first, later;
};

void PrintTo(const holecase &c, std::ostream *os)
{
    *os << c.name;
}

class HoleWidth : public ::testing::TestWithParam<holecase> {};

TEST_P(HoleWidth, DecidesHowTheWallSplits)
{
    std::string dir = scratchdir();
    std::vector<long> scan = cornerscan(urg240);
    scan[383] = scan[384] = scan[385] = 0;
    writerec(dir + "/gap.rec", urg240, std::vector<recframe>(3, recframe{0, 0, 0, scan}));
    std::vector<std::string> args = {"-i", dir + "/gap.rec"};
    args.insert(args.end(), GetParam().widths.begin(), GetParam().widths.end());
    outcome o = runprogram(args);
    EXPECT_EQ(o.status, 0);
    std::string later = quietframe(urg240, GetParam().later);
    EXPECT_TRUE(o.out == quietframe(urg240, GetParam().first) + later + later) << o.out.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Frame, HoleWidth,
                         ::testing::Values(holecase{"Default", {}, 4, 6}, holecase{"Four", {"-p", "4"}, 4, 6},
                                           holecase{"Three", {"-p", "3"}, 7, 10},
                                           holecase{"One", {"-p", "1"}, 7, 10}),
                         [](const ::testing::TestParamInfo<holecase> &i) { return std::string(i.param.name); });

} // namespace
