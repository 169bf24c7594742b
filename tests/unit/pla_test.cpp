/*
 * Unit tests of segment extraction: the recursive split of the scan's point
 * chain at the point farthest from the chord, the list it leaves (ascending,
 * tiling the step range, shared boundaries) and the creation numbers it
 * hands out, within one frame and across two.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Vardello.h"

namespace {

typedef std::vector<std::pair<int, int>> ranges; /* firstpoint, lastpoint */

/* Holds coords (sized exactly area_max_ + 1) and whatever list a test leaves. */
class Extraction : public testing::Test {
protected:
    void SetUp() override
    {
        numelements = 0;
        lineslist = nullptr;
    }
    void TearDown() override
    {
        destroytree(lineslist); /* a list is a tree leaning along pnextl */
        lineslist = nullptr;
        linesarray = nullptr;
        coords = nullptr;
        numelements = 0;
    }
    /* The points of steps lo.. ; the steps before lo hold far-off points that
     * would split any chord they were read into. */
    void setscan(int lo, const std::vector<point> &pts)
    {
        const int size = lo + (int)pts.size();
        buf.reset(new point[size]);
        for (int k = 0; k < lo; ++k)
            buf[k] = point{90000, -90000};
        for (int k = 0; k < (int)pts.size(); ++k)
            buf[lo + k] = pts[k];
        coords = buf.get();
        params.area_min_ = lo;
        params.area_max_ = size - 1;
    }
    static ranges listranges()
    {
        ranges r;
        for (pelement p = lineslist; p; p = p->pnextl)
            r.push_back({p->firstpoint, p->lastpoint});
        return r;
    }
    static std::vector<int> listordnums()
    {
        std::vector<int> v;
        for (pelement p = lineslist; p; p = p->pnextl)
            v.push_back(p->ordnum);
        return v;
    }
    std::unique_ptr<point[]> buf;
};

struct SplitRow {
    const char *name;
    int lo;
    std::vector<point> pts;
    double maxerror;
    ranges expected;
};

/* Failures name the row instead of dumping its bytes. */
void PrintTo(const SplitRow &row, std::ostream *os) { *os << row.name; }

const std::vector<point> gentle = {{0, 1000}, {100, 1050}, {200, 1000}, {300, 1030}};
const std::vector<point> lshape = {{0, 0},      {250, 0},    {500, 0},    {750, 0},     {1000, 0},
                                   {1000, 250}, {1000, 500}, {1000, 750}, {1000, 1000}};

const SplitRow splitrows[] = {
    {"AllWithinTolerance", 0, gentle, SPLIT_TOLERANCE, {{0, 3}}},
    {"ToleranceIsTheArgument", 0, gentle, 30.0, {{0, 1}, {1, 2}, {2, 3}}},
    /* Horizontal chord, point 70 above it: exactly 70.0. */
    {"Exactly70Stays", 0, {{0, 0}, {100, 70}, {100000, 0}}, SPLIT_TOLERANCE, {{0, 2}}},
    /* The chord tilted by 1 mm in 100 m: 7000100 / sqrt(1e10 + 1), about 70.001. */
    {"JustAbove70Splits", 0, {{0, 0}, {100, 70}, {100000, -1}}, SPLIT_TOLERANCE, {{0, 1}, {1, 2}}},
    {"TieSplitsAtLowerIndex", 0, {{0, 0}, {100, 100}, {200, 100}, {300, 0}}, SPLIT_TOLERANCE, {{0, 1}, {1, 3}}},
    {"LShapeSplitsAtCorner", 0, lshape, SPLIT_TOLERANCE, {{0, 4}, {4, 8}}},
    {"LShapeAfterAreaMin", 44, lshape, SPLIT_TOLERANCE, {{44, 48}, {48, 52}}},
    {"TwoPointsStay", 7, {{0, 0}, {5000, -3000}}, SPLIT_TOLERANCE, {{7, 8}}},
    {"OneIndexRoot", 3, {{1234, 567}}, SPLIT_TOLERANCE, {{3, 3}}},
    /* Both chord ends are zero readings at the origin: the zero-length chord
     * still measures the distance of every point from its one position. */
    {"ChordOfTwoHoles", 0, {{0, 0}, {0, 1000}, {1000, 1000}, {0, 0}}, SPLIT_TOLERANCE, {{0, 1}, {1, 2}, {2, 3}}},
    {"AllHoles", 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, SPLIT_TOLERANCE, {{0, 3}}},
};

class Split : public Extraction, public testing::WithParamInterface<SplitRow> {};

TEST_P(Split, GivesTheExpectedPieces)
{
    const SplitRow &row = GetParam();
    setscan(row.lo, row.pts);
    lineslist = newscanrecord();
    ASSERT_NE(lineslist, nullptr);
    const pelement root = lineslist;

    pla(lineslist, row.maxerror);

    EXPECT_EQ(lineslist, root);
    EXPECT_EQ(listranges(), row.expected);
    /* First frame: the root is 1 and each split adds the next number. */
    EXPECT_EQ(numelements, (int)row.expected.size());
    std::vector<int> ordnums = listordnums();
    EXPECT_EQ(ordnums.front(), 1);
    std::set<int> distinct(ordnums.begin(), ordnums.end());
    EXPECT_EQ(distinct.size(), ordnums.size());
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), numelements);
}

INSTANTIATE_TEST_SUITE_P(Rows, Split, testing::ValuesIn(splitrows),
                         [](const testing::TestParamInfo<SplitRow> &i) { return std::string(i.param.name); });

/* A room of 6 m by 6 m seen over 240 degrees, with a few mm of noise and a
 * run of holes at the origin. */
std::vector<point> roomscan(int lo, int hi)
{
    const double pi = std::acos(-1.0);
    std::vector<point> pts;
    for (int i = lo; i <= hi; ++i) {
        if (i >= 300 && i <= 305) {
            pts.push_back({0, 0});
            continue;
        }
        const double th = (i - 384) * 2 * pi / 1024 + pi / 2;
        const double c = std::cos(th), s = std::sin(th);
        double r = 1e9;
        if (c > 1e-9) r = std::min(r, 3000 / c);
        if (c < -1e-9) r = std::min(r, -3000 / c);
        if (s > 1e-9) r = std::min(r, 4000 / s);
        if (s < -1e-9) r = std::min(r, -2000 / s);
        r += (i * 37) % 21 - 10;
        pts.push_back({(int)(r * c), (int)(r * s)});
    }
    return pts;
}

TEST_F(Extraction, ListOfARealisticScanTilesTheRange)
{
    const int lo = 44, hi = 725;
    setscan(lo, roomscan(lo, hi));
    lineslist = newscanrecord();
    ASSERT_NE(lineslist, nullptr);
    pla(lineslist, SPLIT_TOLERANCE);

    const ranges r = listranges();
    ASSERT_GE(r.size(), 6u); /* four walls and the hole run at least */
    EXPECT_EQ((int)r.size(), numelements);
    EXPECT_EQ(r.front().first, lo);
    EXPECT_EQ(r.back().second, hi);
    for (size_t k = 0; k + 1 < r.size(); ++k)
        EXPECT_EQ(r[k].second, r[k + 1].first) << "boundary after piece " << k;
    std::set<int> ordnums;
    for (pelement p = lineslist; p; p = p->pnextl) {
        EXPECT_EQ(p->pnextr, nullptr);
        EXPECT_LT(p->firstpoint, p->lastpoint);
        EXPECT_NE(p->ordnum, 0);
        ordnums.insert(p->ordnum);
        /* What the split promises: every point close to its piece's chord. */
        const segment chord = {coords[p->firstpoint], coords[p->lastpoint]};
        for (int i = p->firstpoint; i <= p->lastpoint; ++i)
            EXPECT_LE(psdistance(coords[i], chord), SPLIT_TOLERANCE) << "step " << i;
    }
    EXPECT_EQ((int)ordnums.size(), numelements);
}

/* A zigzag with corners at steps 0, 3, 6, 8 and 10: the root [0, 10] splits
 * at 6, then [0, 6] at 3, then [6, 10] at 8. */
std::vector<point> zigzag()
{
    const point corner[] = {{0, 0}, {3000, 2500}, {6000, 3000}, {8000, 2000}, {10000, 0}};
    const int at[] = {0, 3, 6, 8, 10};
    std::vector<point> pts;
    for (int c = 0; c < 4; ++c)
        for (int i = at[c]; i < at[c + 1]; ++i) {
            const double t = (double)(i - at[c]) / (at[c + 1] - at[c]);
            pts.push_back({(int)(corner[c].x + t * (corner[c + 1].x - corner[c].x)),
                           (int)(corner[c].y + t * (corner[c + 1].y - corner[c].y))});
        }
    pts.push_back(corner[4]);
    return pts;
}

const ranges zigzagpieces = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};

TEST_F(Extraction, NumbersFollowTheSplitsNotTheList)
{
    for (int before : {0, 10}) {
        numelements = before;
        setscan(0, zigzag());
        lineslist = newscanrecord();
        ASSERT_NE(lineslist, nullptr);
        pla(lineslist, SPLIT_TOLERANCE);
        const int root = before + 1;
        EXPECT_EQ(listranges(), zigzagpieces);
        EXPECT_EQ(listordnums(), (std::vector<int>{root, root + 2, root + 1, root + 3}));
        destroytree(lineslist);
        lineslist = nullptr;
    }
}

/* Frame by frame as the renderer runs it: the first piece of the zigzag
 * starts at the origin and is radial, so 4 are made and 3 kept, and the
 * second frame's root is 4. */
TEST_F(Extraction, SecondFrameCountsOnFromTheKeptSegments)
{
    setscan(0, zigzag());
    const int firstroot[2] = {1, 4};
    for (int frame = 0; frame < 2; ++frame) {
        lineslist = newscanrecord();
        ASSERT_NE(lineslist, nullptr);
        EXPECT_EQ(lineslist->ordnum, firstroot[frame]) << "frame " << frame;
        pla(lineslist, SPLIT_TOLERANCE);
        EXPECT_EQ(numelements, firstroot[frame] + 3);
        lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
        lineslist = clean_list(lineslist);
        EXPECT_EQ(numelements, 3) << "frame " << frame;
        destroytree(lineslist);
        lineslist = nullptr;
    }
}

} // namespace
