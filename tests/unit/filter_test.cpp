/*
 * Unit tests of the filter module: the hole filter that interpolates short
 * runs of zero readings in data, and the radial filter that measures every
 * listed segment and marks those lying along the sensor's rays.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Vardello.h"

namespace {

/* ---- Hole filter ---------------------------------------------------------- */

struct HoleRow {
    const char *name;
    std::vector<long> in;
    int maxhole;
    int mindistance;
    std::vector<long> out;
};

/* Failures name the row instead of dumping its bytes. */
void PrintTo(const HoleRow &row, std::ostream *os) { *os << row.name; }

const HoleRow holerows[] = {
    {"HalfGoesUp", {1000, 0, 1001}, 5, 100, {1000, 1001, 1001}},
    {"HalfGoesUpDescending", {1001, 0, 1000}, 5, 100, {1001, 1001, 1000}},
    {"ThirdsRoundToNearest", {1000, 0, 0, 1001}, 5, 100, {1000, 1000, 1001, 1001}},
    {"ThreeZerosRising", {1000, 0, 0, 0, 1400}, 5, 100, {1000, 1100, 1200, 1300, 1400}},
    {"ThreeZerosFalling", {1400, 0, 0, 0, 1000}, 5, 100, {1400, 1300, 1200, 1100, 1000}},
    {"WidestGapFilled", {1000, 0, 0, 0, 0, 1500}, 5, 100, {1000, 1100, 1200, 1300, 1400, 1500}},
    {"FirstTooWideGapKept", {1000, 0, 0, 0, 0, 0, 1500}, 5, 100, {1000, 0, 0, 0, 0, 0, 1500}},
    /* Six steps of 1/6: the running sum reaches 1000.5 - 2^-43 at the third
     * zero and rounds down, where 1000 + 3 * step is 1000.5 and would round up. */
    {"SixStepsRunningSum", {1000, 0, 0, 0, 0, 0, 1001}, 6, 100, {1000, 1000, 1000, 1000, 1001, 1001, 1001}},
    {"MaxholeTwoFillsOneZero", {1000, 0, 1002}, 2, 100, {1000, 1001, 1002}},
    {"MaxholeTwoKeepsTwoZeros", {1000, 0, 0, 1003}, 2, 100, {1000, 0, 0, 1003}},
    {"MaxholeOneFillsNothing", {1000, 0, 1001}, 1, 100, {1000, 0, 1001}},
    {"LeadingZerosStay", {0, 0, 1000, 1200}, 5, 100, {0, 0, 1000, 1200}},
    {"TrailingZerosStay", {1000, 1200, 0, 0}, 5, 100, {1000, 1200, 0, 0}},
    {"AllZerosStay", {0, 0, 0, 0}, 5, 100, {0, 0, 0, 0}},
    {"NearFirstBecomesUnfilledHole", {99, 1000, 1200}, 5, 100, {0, 1000, 1200}},
    {"FirstAtMindistanceStays", {100, 0, 300}, 5, 100, {100, 200, 300}},
    {"NearFirstThenGap", {50, 1000, 0, 1200}, 5, 100, {0, 1000, 1100, 1200}},
    {"NearSecondStays", {1000, 50, 0, 1200}, 5, 100, {1000, 50, 625, 1200}},
    {"TwoGapsAroundOneReading", {1000, 0, 2000, 0, 0, 2300}, 5, 100,
     {1000, 1500, 2000, 2100, 2200, 2300}},
    {"OneNearReading", {50}, 5, 100, {0}},
    /* Far apart beyond 32 bits, from a damaged recording: the step is the
     * true difference over the width. */
    {"OppositeSignsNearTheIntLimits", {2147483647, 0, -2147483647}, 5, 100, {2147483647, 0, -2147483647}},
    {"RisingFromTheLowLimit", {-2147483647, 0, 0, 2147483645}, 5, -2147483647 - 1,
     {-2147483647, -715827882, 715827881, 2147483645}},
    {"OneZeroReading", {0}, 5, 100, {0}},
};

/* Values outside the range: 50 would be zeroed by a misplaced mindistance
 * test, 777 would feed a leading or trailing run that must stay empty. */
const long lead[] = {50, 777};
const long trail[] = {777, 777};
const int nlead = 2, ntrail = 2;

/* The second parameter asks for an array that ends exactly at area_max_, so
 * that a read beyond the range is caught by the address sanitizer. */
class HoleFilter : public testing::TestWithParam<std::tuple<HoleRow, bool>> {
protected:
    void TearDown() override { data = nullptr; }
};

TEST_P(HoleFilter, FillsInsideTheRangeOnly)
{
    const HoleRow &row = std::get<0>(GetParam());
    const bool exact = std::get<1>(GetParam());
    const int n = (int)row.in.size();
    const int size = nlead + n + (exact ? 0 : ntrail);
    std::unique_ptr<long[]> buf(new long[size]);
    for (int k = 0; k < nlead; ++k)
        buf[k] = lead[k];
    for (int k = 0; k < n; ++k)
        buf[nlead + k] = row.in[k];
    for (int k = nlead + n; k < size; ++k)
        buf[k] = trail[k - nlead - n];
    data = buf.get();
    params.area_min_ = nlead;
    params.area_max_ = nlead + n - 1;

    filterholes(row.maxhole, row.mindistance);

    std::vector<long> got(buf.get() + nlead, buf.get() + nlead + n);
    EXPECT_EQ(got, row.out);
    for (int k = 0; k < nlead; ++k)
        EXPECT_EQ(buf[k], lead[k]) << "index " << k << " before the range";
    for (int k = nlead + n; k < size; ++k)
        EXPECT_EQ(buf[k], trail[k - nlead - n]) << "index " << k << " after the range";
}

INSTANTIATE_TEST_SUITE_P(Rows, HoleFilter, testing::Combine(testing::ValuesIn(holerows), testing::Bool()),
                         [](const testing::TestParamInfo<HoleFilter::ParamType> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_ExactArray" : "_Padded");
                         });

TEST(HoleFilterRange, EmptyRangeIsUntouched)
{
    long buf[] = {50, 0, 1000, 50, 0, 1200};
    const std::vector<long> before(std::begin(buf), std::end(buf));
    data = buf;
    params.area_min_ = 3;
    params.area_max_ = 2;
    filterholes(5, 100);
    EXPECT_EQ(std::vector<long>(std::begin(buf), std::end(buf)), before);
    data = nullptr;
}

/* ---- Radial filter ---------------------------------------------------------- */

const double pi = std::acos(-1.0);

lato makerecord(int first, int last, int ordnum)
{
    lato rec = {};
    rec.ordnum = ordnum;
    rec.firstpoint = first;
    rec.lastpoint = last;
    rec.length = -1.0f; /* so that an unmeasured record shows */
    return rec;
}

class RadialFilterBase {
protected:
    void setcoords(std::vector<point> pts)
    {
        points = std::move(pts);
        coords = points.data();
    }
    void reset()
    {
        coords = nullptr;
        lineslist = nullptr;
    }
    std::vector<point> points;
};

struct RadialRow {
    const char *name;
    point f, l;
    float length;
    point centre;
    double radial, angle;
    bool marked;
};

void PrintTo(const RadialRow &row, std::ostream *os) { *os << row.name; }

const RadialRow radialrows[] = {
    {"AlongTheYAxis", {0, 1000}, {0, 2000}, 1000.0f, {0, 1500}, pi / 2, pi / 2, true},
    {"AlongTheYAxisFarEndFirst", {0, 2000}, {0, 1000}, 1000.0f, {0, 1500}, pi / 2, pi / 2, true},
    /* Equally far ends: the first point is the far end. */
    {"AcrossTheRayFirstIsFar", {-500, 1000}, {500, 1000}, 1000.0f, {0, 1000}, pi / 2, pi, false},
    {"AcrossTheRaySwapped", {500, 1000}, {-500, 1000}, 1000.0f, {0, 1000}, pi / 2, 0.0, false},
    {"BothEndsAtOrigin", {0, 0}, {0, 0}, 0.0f, {0, 0}, 0.0, 0.0, true},
    {"FromOriginDiagonal", {0, 0}, {1000, 1000}, (float)std::sqrt(2e6), {500, 500}, pi / 4, pi / 4, true},
    {"ToOriginDiagonal", {1000, 1000}, {0, 0}, (float)std::sqrt(2e6), {500, 500}, pi / 4, pi / 4, true},
    /* The midpoint truncates toward zero: -3 / 2 is -1. */
    {"NegativeMidpointTruncates", {-3, 0}, {0, 0}, 3.0f, {-1, 0}, pi, pi, true},
    /* Bearing just below pi, direction just above -pi: nearly 2 pi apart. */
    {"WrapBelowPiAboveMinusPi", {-9000, 2}, {-11000, 0}, (float)std::sqrt(4000004.0), {-10000, 1},
     std::atan2(1.0, -10000.0), std::atan2(-2.0, -2000.0), false},
    {"WrapAboveMinusPiBelowPi", {-9000, -2}, {-11000, 0}, (float)std::sqrt(4000004.0), {-10000, -1},
     std::atan2(-1.0, -10000.0), std::atan2(2.0, -2000.0), false},
    /* Worked in double and rounded once to float: a float square root or
     * arc tangent would be off by one unit in the last place here. */
    {"LengthRoundedOnce", {0, 0}, {3003, 3000}, (float)std::sqrt(3003.0 * 3003 + 3000.0 * 3000), {1501, 1500},
     std::atan2(1500.0, 1501.0), std::atan2(3000.0, 3003.0), true},
    {"BearingRoundedOnce", {81, -999}, {81, 1001}, 2000.0f, {81, 1}, std::atan2(1.0, 81.0), pi / 2, false},
    {"DirectionRoundedOnce", {1000, 1000}, {1081, 1001}, (float)std::sqrt(6562.0), {1040, 1000},
     std::atan2(1000.0, 1040.0), std::atan2(1.0, 81.0), false},
};

class RadialMeasure : public RadialFilterBase, public testing::TestWithParam<RadialRow> {
protected:
    void TearDown() override { reset(); }
};

TEST_P(RadialMeasure, StoresMeasuresAndMark)
{
    const RadialRow &row = GetParam();
    setcoords({row.f, row.l});
    lato rec = makerecord(0, 1, 7);
    lineslist = &rec;

    EXPECT_EQ(filter_radials(&rec, RADIAL_TOLERANCE), &rec);

    EXPECT_EQ(rec.length, row.length);
    EXPECT_EQ(rec.centerpoint.x, row.centre.x);
    EXPECT_EQ(rec.centerpoint.y, row.centre.y);
    EXPECT_EQ(rec.radial, (float)row.radial);
    EXPECT_EQ(rec.angle, (float)row.angle);
    EXPECT_EQ(rec.ordnum, row.marked ? 0 : 7);
    EXPECT_EQ(rec.pnextl, nullptr);
    EXPECT_EQ(rec.pnextr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, RadialMeasure, testing::ValuesIn(radialrows),
                         [](const testing::TestParamInfo<RadialRow> &i) { return std::string(i.param.name); });

/* A segment centred on the bearing, turned away from it by offset degrees;
 * long enough that the integer end points keep the offset to 1e-4 degrees. */
struct OffsetRow {
    const char *name;
    double bearing; /* degrees */
    double offset;  /* degrees */
    double maxerror;
    bool marked;
};

void PrintTo(const OffsetRow &row, std::ostream *os) { *os << row.name; }

const OffsetRow offsetrows[] = {
    {"Plus4_9", 0.0, 4.9, 5.0, true},
    {"Plus5_1", 0.0, 5.1, 5.0, false},
    {"Minus4_9", 0.0, -4.9, 5.0, true},
    {"Minus5_1", 0.0, -5.1, 5.0, false},
    {"Bearing30Plus5_1", 30.0, 5.1, 5.0, false},
    {"Bearing120Minus4_9", 120.0, -4.9, 5.0, true},
    {"BearingMinus60Plus4_9", -60.0, 4.9, 5.0, true},
    {"WiderTolerance", 45.0, 9.9, 10.0, true},
    {"NarrowerTolerance", 45.0, 2.1, 2.0, false},
};

class RadialTolerance : public RadialFilterBase, public testing::TestWithParam<OffsetRow> {
protected:
    void TearDown() override { reset(); }
};

TEST_P(RadialTolerance, MarksWithinTheToleranceOnly)
{
    const OffsetRow &row = GetParam();
    const double b = row.bearing * pi / 180, d = (row.bearing + row.offset) * pi / 180;
    const double r = 2e6, h = 1e6; /* centre range and half length, mm */
    const point nearend = {(int)std::lround(r * std::cos(b) - h * std::cos(d)),
                           (int)std::lround(r * std::sin(b) - h * std::sin(d))};
    const point farend = {(int)std::lround(r * std::cos(b) + h * std::cos(d)),
                          (int)std::lround(r * std::sin(b) + h * std::sin(d))};
    setcoords({nearend, farend});
    lato rec = makerecord(0, 1, 3);
    lineslist = &rec;

    filter_radials(&rec, row.maxerror);

    /* The construction itself: the stored fields are the intended angles. */
    ASSERT_NEAR((rec.angle - rec.radial) * 180 / pi, row.offset, 1e-3);
    ASSERT_NEAR(rec.radial * 180 / pi, row.bearing, 1e-3);
    EXPECT_EQ(rec.ordnum, row.marked ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(Rows, RadialTolerance, testing::ValuesIn(offsetrows),
                         [](const testing::TestParamInfo<OffsetRow> &i) { return std::string(i.param.name); });

class RadialList : public RadialFilterBase, public testing::Test {
protected:
    void TearDown() override { reset(); }
};

TEST_F(RadialList, WalksTheWholeListAndKeepsItsLinks)
{
    /* Across the ray, across the ray, then along the y axis as the last record. */
    setcoords({{-1000, 2000}, {0, 2000}, {1000, 2000}, {0, 3000}, {0, 4000}});
    lato recs[3] = {makerecord(0, 1, 4), makerecord(1, 2, 5), makerecord(3, 4, 6)};
    recs[0].pnextl = &recs[1];
    recs[1].pnextl = &recs[2];
    lineslist = &recs[0];

    EXPECT_EQ(filter_radials(lineslist, RADIAL_TOLERANCE), &recs[0]);

    EXPECT_EQ(lineslist, &recs[0]);
    EXPECT_EQ(recs[0].pnextl, &recs[1]);
    EXPECT_EQ(recs[1].pnextl, &recs[2]);
    EXPECT_EQ(recs[2].pnextl, nullptr);
    const int ordnums[3] = {4, 5, 0};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(recs[k].length, 1000.0f) << "record " << k;
        EXPECT_EQ(recs[k].ordnum, ordnums[k]) << "record " << k;
    }
}

/* Whether the float nearest a lies within a hair of the boundary between
 * two floats, where a rounding error of a few units of a double decides it. */
bool nearfloatboundary(double a, double hair)
{
    hair *= std::fabs(a);
    return (float)(a - hair) != (float)(a + hair);
}

/* A direction (x, y), both under 2^30, whose arc tangent lies within about
 * 2^-58 of b, 0 < |b| < pi: from the last convergent of the continued
 * fraction of |tan b| that fits. */
point directionnear(double b)
{
    const long double halfturn = std::acos(-1.0L);
    long double a = std::fabs((long double)b);
    bool behind = a > halfturn / 2;
    long double rest = std::tan(behind ? halfturn - a : a);
    long long p0 = 1, q0 = 0, p1 = 0, q1 = 1; /* convergents k-1 and k-2 */
    long long x = 1, y = 0;
    for (int k = 0; k < 60; ++k) {
        long long whole = (long long)rest;
        long long p = whole * p0 + p1, q = whole * q0 + q1;
        if (p >= (1LL << 30) || q >= (1LL << 30))
            break;
        x = q, y = p;
        p1 = p0, q1 = q0, p0 = p, q0 = q;
        if (rest - whole == 0)
            break;
        rest = 1 / (rest - whole);
    }
    return {(int)(behind ? -x : x), (int)(b < 0 ? -y : y)};
}

/* The measures as a record's fields are defined, each worked in double and
 * rounded once to float, beside what the filter stored. */
void expectmeasures(const lato &rec, point f, point l, int ordnum, double maxerror, int k)
{
    long long cx = ((long long)l.x + f.x) / 2, cy = ((long long)l.y + f.y) / 2;
    const point origin = {0, 0};
    double dl = ppdistance(l, origin), df = ppdistance(f, origin);
    point far = dl > df ? l : f, near = dl > df ? f : l;
    float radial = (float)std::atan2((double)cy, (double)cx);
    float angle = (float)std::atan2((double)((long long)far.y - near.y), (double)((long long)far.x - near.x));
    float length = (float)ppdistance(l, f);
    ASSERT_EQ(std::memcmp(&rec.length, &length, sizeof length), 0) << "record " << k;
    ASSERT_EQ(rec.centerpoint.x, cx) << "record " << k;
    ASSERT_EQ(rec.centerpoint.y, cy) << "record " << k;
    ASSERT_EQ(std::memcmp(&rec.radial, &radial, sizeof radial), 0) << "record " << k << ": " << rec.radial << " " << radial;
    ASSERT_EQ(std::memcmp(&rec.angle, &angle, sizeof angle), 0) << "record " << k << ": " << rec.angle << " " << angle;
    bool marked = maxerror * PI_APPROX / 180 > std::fabs(radial - angle);
    ASSERT_EQ(rec.ordnum, marked ? 0 : ordnum) << "record " << k;
}

/* Records far more than one pass takes, in a count that leaves a partial
 * last group: ends at every scale up to the int limits, on the axes and at
 * the origin, and ends whose bearing or direction lies next to the boundary
 * between two floats. Every stored bearing and direction is the float of
 * the double arc tangent, bit for bit. */
TEST_F(RadialList, EveryRecordStoresTheDoubleArcTangentRoundedOnce)
{
    std::mt19937_64 random(7);
    auto within = [&](long long limit) { return (int)((long long)(random() % (2 * (unsigned long long)limit + 1)) - limit); };
    std::vector<point> pts;
    const long long scales[] = {3, 100, 6000, 80000, INT_MAX};
    for (int k = 0; k < 1500; ++k) {
        long long s = scales[k % 5];
        pts.push_back({within(s), within(s)});
    }
    const point special[] = {{0, 0},     {0, 1500},  {1500, 0}, {0, -7},       {-7, 0},         {INT_MIN, INT_MIN},
                             {INT_MAX, 0}, {INT_MIN, 0}, {0, INT_MAX}, {INT_MAX, INT_MIN}, {-16, 1},  {16, -1}};
    for (point p : special)
        pts.push_back(p);
    /* Directions from the origin next to a float boundary: some by chance,
     * some a hair from the midpoint between two floats, where a few units
     * of a double decide the float. */
    for (int found = 0; found < 40;) {
        point p = {within(20000), within(20000)};
        if (nearfloatboundary(std::atan2((double)p.y, (double)p.x), 0x1p-38)) {
            pts.push_back({0, 0});
            pts.push_back(p);
            ++found;
        }
    }
    int hairs = 0;
    for (int k = 0; k < 256; ++k) {
        float f = (k % 2 ? -1.0f : 1.0f) * (0.01f + 0.0122f * (float)(k / 2));
        point p = directionnear(((double)f + std::nextafter(f, 1.0f)) / 2);
        if (nearfloatboundary(std::atan2((double)p.y, (double)p.x), 0x1p-50)) {
            pts.push_back({0, 0});
            pts.push_back(p);
            ++hairs;
        }
    }
    ASSERT_GE(hairs, 128) << "the directions at a hair from a boundary";
    if (pts.size() % 2 == 0)
        pts.push_back({1, 1});
    setcoords(pts);
    std::vector<lato> recs;
    for (size_t k = 0; k + 1 < pts.size(); ++k)
        recs.push_back(makerecord((int)k, (int)k + 1, (int)k + 1));
    for (size_t k = 0; k + 1 < recs.size(); ++k)
        recs[k].pnextl = &recs[k + 1];
    lineslist = &recs[0];

    filter_radials(lineslist, RADIAL_TOLERANCE);

    for (size_t k = 0; k < recs.size(); ++k)
        expectmeasures(recs[k], pts[k], pts[k + 1], (int)k + 1, RADIAL_TOLERANCE, (int)k);
}

TEST_F(RadialList, NullListReturnedUnchanged)
{
    lineslist = nullptr;
    EXPECT_EQ(filter_radials(nullptr, RADIAL_TOLERANCE), nullptr);
}

} // namespace
