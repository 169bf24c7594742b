/*
 * What one frame shows, read back from the window: the grid and its labels,
 * the field of view, the scan point markers, and the segments' end markers,
 * with the console's segment count for a scene worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "Vardello.h"
#include "harness.h"

namespace {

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

/* Near where a sensor-frame point is drawn: column 600 - y/10, row 500 - x/10. */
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
    std::vector<frame> frames(200, frame{0, 0, 0, scan});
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

/* The grid labels of the reference file, by value and side ("below" the
 * vertical lines or "left" of the horizontal ones): rows of # and . */
std::map<std::string, std::vector<std::string>> referencelabels()
{
    std::map<std::string, std::vector<std::string>> labels;
    std::istringstream in(readfile(E2E_GRID_LABELS));
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] >= '0' && line[0] <= '9')
            name = line;
        else
            labels[name].push_back(line);
    }
    return labels;
}

/* What a frame with no range rings shows where nothing of the sensor is: the
 * red grid lines, a vertical one at each 1000 mm from the top row to row 779
 * (20 pixels short of the bottom edge) and a horizontal one at each 1000 mm
 * from column 20 to the right edge, each one pixel wide on the left or lower
 * side of its millimetre line (as Mesa rasterises a line along pixel edges);
 * the labels of the reference file in the strips
 * they leave free; the dark blue background everywhere else. */
std::vector<rgb> gridpicture()
{
    std::vector<rgb> want(1200 * 800, BACKGROUND);
    auto set = [&](int column, int row, rgb c) { want[(size_t)row * 1200 + column] = c; };
    for (int x = 1000; x < 12000; x += 1000)
        for (int row = 0; row <= 779; ++row)
            set(x / 10 - 1, row, RED);
    for (int y = 1000; y < 8000; y += 1000)
        for (int column = 20; column < 1200; ++column)
            set(column, 800 - y / 10, RED);
    std::map<std::string, std::vector<std::string>> labels = referencelabels();
    EXPECT_EQ(labels.size(), 18u);
    for (const auto &l : labels) {
        int value = std::stoi(l.first);
        bool below = l.first.find("below") != std::string::npos;
        int column0 = below ? value / 10 - 24 : 0, row0 = below ? 780 : 776 - value / 10;
        EXPECT_EQ(l.second.size(), below ? 20u : 48u) << l.first;
        for (size_t r = 0; r < l.second.size(); ++r) {
            EXPECT_EQ(l.second[r].size(), below ? 48u : 20u) << l.first;
            for (size_t c = 0; c < l.second[r].size(); ++c)
                if (l.second[r][c] == '#')
                    set(column0 + (int)c, row0 + (int)r, RED);
        }
    }
    return want;
}

/* The grid, its 18 labels and nothing else, to the pixel. A short field of
 * view (500 mm, so no range rings) keeps the sensor's drawing inside a disc
 * around it, where only the grid lines and the sensor's own pixel (every echo
 * lost, so every marker is on the sensor) are held. */
TEST(Frame, GridLinesAndLabelsToThePixel)
{
    scanner small = urg240;
    small.distance_max = 500;
    std::string dir = scratchdir();
    shot s = replayandshoot(dir, small, std::vector<long>(small.data_max, 0));
    const image &img = s.picture;
    ASSERT_EQ(img.width, 1200);
    ASSERT_EQ(img.height, 800);

    std::vector<rgb> want = gridpicture();
    const pixel sensor = markerpixel(0, 0);
    want[(size_t)sensor.row * 1200 + sensor.column] = WHITE;
    int wrong = 0;
    for (int row = 0; row < 800; ++row)
        for (int column = 0; column < 1200; ++column) {
            rgb w = want[(size_t)row * 1200 + column], got = img.at(column, row);
            int dc = column - 600, dr = row - 500;
            bool nearsensor = dc * dc + dr * dr <= 53 * 53 && w == BACKGROUND;
            if (nearsensor ? !(got == RED || got == BACKGROUND) : !(got == w)) {
                if (++wrong <= 10)
                    ADD_FAILURE() << "pixel " << column << ", " << row << " is " << got.r << " " << got.g << " "
                                  << got.b << ", not " << w.r << " " << w.g << " " << w.b;
            }
        }
    EXPECT_EQ(wrong, 0);
}

/* The outline runs from the sensor out along the first step's angle (-120
 * degrees), round the arc of distance_max_ to the last step's (+120) and back:
 * its first and last degrees are there, one degree further in is only arc.
 * The range rings end on the same degrees. */
TEST(Frame, FieldOfViewFromTheFirstToTheLastDegree)
{
    std::string dir = scratchdir();
    shot s = replayandshoot(dir, urg240, std::vector<long>(urg240.data_max, 0));
    const image &img = s.picture;
    ASSERT_EQ(img.width, 1200);
    auto onray = [&](double degrees, double r, int d) {
        double t = degrees * M_PI / 180;
        pixel p = drawnat(r * cos(t), r * sin(t));
        return img.near(p.column, p.row, RED, d);
    };
    for (double end : {-120.0, 120.0}) {
        double inward = end < 0 ? 1 : -1;
        for (double r : {1500.0, 2500.0, 3500.0, 4500.0, 5300.0})
            EXPECT_TRUE(onray(end, r, 1)) << "outline at " << end << " degrees, " << r << " mm";
        for (double r : {4500.0, 5300.0})
            EXPECT_FALSE(onray(end + inward, r, 2)) << "outline at " << end + inward << " degrees, " << r << " mm";
        for (double r : {4000.0, 5000.0, 5600.0})
            EXPECT_TRUE(onray(end + inward / 2, r, 1)) << "arc of " << r << " mm in its end degree at " << end;
    }
    /* Behind the sensor, outside the 240 degrees, nothing is drawn (away
     * from the grid lines). */
    EXPECT_FALSE(onray(170, 1500, 3));
    EXPECT_FALSE(onray(185, 2500, 3));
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
     * corner drawn white over wall B's cyan), and wall B's far end is cyan,
     * each on the one pixel of its point's marker. */
    auto wallpoint = [](int d) {
        double t = d * M_PI / 180;
        return pointat(d, d <= 45 ? lround(2350 / cos(t)) : lround(2350 / sin(t)));
    };
    point astart = wallpoint(-40), corner = wallpoint(45), bend = wallpoint(70);
    pixel pa = markerpixel(astart.x, astart.y), pc = markerpixel(corner.x, corner.y),
          pb = markerpixel(bend.x, bend.y);
    EXPECT_EQ(img.at(pa.column, pa.row), WHITE);
    EXPECT_EQ(img.at(pc.column, pc.row), WHITE);
    EXPECT_EQ(img.at(pb.column, pb.row), CYAN);
    EXPECT_FALSE(img.near(pb.column, pb.row, WHITE, 2)) << "a white border around wall B's far end";
    EXPECT_EQ(img.count(0, 0, 1199, 799, CYAN), 1) << "one cyan end marker, one pixel";

    /* Points inside the segments stay white: along wall A and wall B; lost
     * echoes on the sensor. */
    for (int d : {10, -20, 30, 60}) {
        point p = wallpoint(d);
        pixel px = markerpixel(p.x, p.y);
        EXPECT_EQ(img.at(px.column, px.row), WHITE) << "wall point at " << d << " degrees";
    }
    pixel sensor = markerpixel(0, 0);
    EXPECT_EQ(img.at(sensor.column, sensor.row), WHITE);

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

/* Single ranges at whole degrees, lost echoes between them, land where the
 * sensor's frame puts them: 0 degrees straight up, +90 to the left; lost
 * echoes on the sensor. Every piece of such a scan runs to or from the
 * sensor, so all are radial and no end marker covers a point. The points
 * are exact, one pixel each, whether they fall on pixel edges or not. */
TEST(Frame, MarkersWhereTheStepAnglesPutThem)
{
    struct {
        int degrees;
        long range;
    } points[] = {{0, 1000}, {90, 1000}, {30, 1000}, {-45, 1000}, {120, 1000}, {-120, 2345},
                  {-90, 1234}, {60, 777}, {75, 3333}, {-30, 4321}, {10, 4800}, {-10, 21}};
    std::vector<long> scan(urg240.data_max, 0);
    std::vector<pixel> expected = {markerpixel(0, 0)};
    for (auto &p : points)
        for (int i = urg240.area_min; i <= urg240.area_max; ++i)
            if (degreeof(urg240, i) == p.degrees) {
                scan[i] = p.range;
                point at = pointat(p.degrees, p.range);
                expected.push_back(markerpixel(at.x, at.y));
                break;
            }
    ASSERT_EQ(expected.size(), 1 + sizeof points / sizeof points[0]);
    std::string dir = scratchdir();
    shot s = replayandshoot(dir, urg240, scan);
    const image &img = s.picture;
    ASSERT_EQ(img.width, 1200);
    /* (1000, 0) at 0 degrees is 100 pixels straight above the sensor. */
    EXPECT_EQ(expected[1].column, expected[0].column);
    EXPECT_EQ(expected[1].row, expected[0].row - 100);
    for (const pixel &p : expected)
        EXPECT_EQ(img.at(p.column, p.row), WHITE) << "at " << p.column << ", " << p.row;
    EXPECT_EQ(img.count(0, 0, 1199, 799, WHITE), (int)expected.size());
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
    writerec(dir + "/gap.rec", urg240, std::vector<frame>(3, frame{0, 0, 0, scan}));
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
