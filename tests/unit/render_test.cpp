/*
 * The step-to-point conversion of the frame renderer: whole-degree angles,
 * truncation toward zero, saturation at the int limits, and the per-step
 * table and the whole-scan conversion giving exactly the points of the
 * step-by-step formula, also after the scanner changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Vardello.h"

namespace {

void scanner(int total, int front, int first, int last)
{
    std::memset(&urg, 0, sizeof urg);
    urg.parameters_.area_total_ = total;
    urg.parameters_.area_front_ = front;
    params.area_min_ = first;
    params.area_max_ = last;
}

/* What a step's point is by the formula itself. */
point direct(int i)
{
    double theta = urg_index2deg(&urg, i) / 180.0 * 3.141592653589;
    double r = (double)data[i];
    return {(int)(cos(theta) * r), (int)(sin(theta) * r)};
}

TEST(StepPoint, WholeDegreesAndTruncation)
{
    /* One step per degree, step 180 straight ahead. */
    scanner(360, 180, 0, 359);
    std::vector<long> ranges(360, 1000);
    ranges[180 + 7] = 0;
    data = ranges.data();
    struct {
        int degrees;
        point expected;
    } rows[] = {{0, {1000, 0}},  {90, {0, 1000}},    {30, {866, 499}}, {-45, {707, -707}},
                {120, {-499, 866}}, {-90, {0, -1000}}, {7, {0, 0}}};
    for (auto &r : rows) {
        point p = steppoint(180 + r.degrees);
        EXPECT_EQ(p.x, r.expected.x) << r.degrees << " degrees";
        EXPECT_EQ(p.y, r.expected.y) << r.degrees << " degrees";
    }
    data = nullptr;
}

/* Ranges a damaged recording can hold: the point stops at the int limits
 * instead of an undefined conversion, and just inside them is unchanged;
 * alone in a scan or among ordinary ranges, one step or the whole scan. */
TEST(StepPoint, FarRangesStopAtTheIntLimits)
{
    scanner(360, 180, 0, 360); /* -180 to +180 degrees */
    struct {
        int degrees;
        long range;
        point expected;
    } rows[] = {{0, 2147483647L, {2147483647, 0}},
                {180, 2147483647L, {-2147483647, 0}},
                {0, -2147483647L - 1, {-2147483647 - 1, 0}},
                {180, -2147483647L - 1, {2147483647, 0}},
                {90, -2147483647L - 1, {0, -2147483647 - 1}},
                {-90, -2147483647L - 1, {0, 2147483647}},
                {45, 2147483647L, {1518500249, 1518500249}},
                {30, 4000000000L, {2147483647, 1999999999}},
                {150, 5000000000L, {-2147483647 - 1, 2147483647}},
                {60, 1000000000000L, {2147483647, 2147483647}}};
    for (long others : {0L, 1234L}) {
        std::vector<long> ranges(361, others);
        data = ranges.data();
        std::vector<point> whole(361);
        for (auto &r : rows) {
            ranges[180 + r.degrees] = r.range;
            point p = steppoint(180 + r.degrees);
            EXPECT_EQ(p.x, r.expected.x) << r.degrees << " degrees, " << r.range;
            EXPECT_EQ(p.y, r.expected.y) << r.degrees << " degrees, " << r.range;
            steppoints(whole.data());
            EXPECT_EQ(whole[180 + r.degrees].x, r.expected.x) << r.degrees << " degrees, " << r.range << ", whole";
            EXPECT_EQ(whole[180 + r.degrees].y, r.expected.y) << r.degrees << " degrees, " << r.range << ", whole";
            /* Its neighbours come out as alone. */
            for (int i = 0; i <= 360; ++i) {
                point q = steppoint(i);
                ASSERT_TRUE(whole[i].x == q.x && whole[i].y == q.y) << "step " << i << " beside " << r.range;
            }
            ranges[180 + r.degrees] = others;
        }
    }
    data = nullptr;
}

TEST(StepPoint, SameAsTheFormulaForEveryStepAndScanner)
{
    struct {
        int total, front, first, last;
    } scanners[] = {{1024, 384, 44, 725}, {1440, 540, 0, 1080}, {720, 180, 0, 359}, {1024, 384, 100, 200},
                    {1024, 384, 100, 100}, {1024, 384, 7, 9},
                    /* wider than the table: the whole scan step by step */
                    {65536, 0, 0, STEP_LIMIT + 10}};
    std::vector<long> ranges(STEP_LIMIT + 11);
    for (size_t k = 0; k < ranges.size(); ++k)
        ranges[k] = (long)((k * 7919) % 30000) - (k % 13 == 0 ? 40000 : 0);
    data = ranges.data();
    std::vector<point> whole(ranges.size());
    for (auto &s : scanners) {
        scanner(s.total, s.front, s.first, s.last);
        steppoints(whole.data());
        for (int i = s.first; i <= s.last; ++i) {
            point fast = steppoint(i), slow = direct(i), all = whole[i - s.first];
            ASSERT_EQ(fast.x, slow.x) << "step " << i << " of " << s.total;
            ASSERT_EQ(fast.y, slow.y) << "step " << i << " of " << s.total;
            ASSERT_EQ(all.x, slow.x) << "step " << i << " of " << s.total << ", whole";
            ASSERT_EQ(all.y, slow.y) << "step " << i << " of " << s.total << ", whole";
        }
    }
    data = nullptr;
}

} // namespace
