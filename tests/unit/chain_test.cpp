/*
 * The frame loop: every measured step taken once in step order, each point
 * in coords by the time it is yielded, the steps after it still holding the
 * previous scan's points when a zone step reads them, the zone step's console
 * lines only when asked for, and the chain giving
 * the same segments whether the caller took the points itself or left them
 * to framechain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Vardello.h"
#include "scene.h"
#include "segmentstate.h"

namespace {

const point STALE = {-7, -7}; /* what the previous scan left in coords */

class FrameLoop : public SegmentState {
  protected:
    std::vector<long> ranges;
    std::vector<point> points;

    void SetUp() override
    {
        SegmentState::SetUp();
        q = a = b = nVert = 0; /* no zone: the zone step reports nothing */
    }
    void TearDown() override
    {
        data = nullptr;
        coords = nullptr;
        SegmentState::TearDown();
    }
    /* Scan frame of the simulated room for a scanner of width degrees,
     * coords all STALE. */
    void scan(int width, int frame)
    {
        urg_parameter_t scanner;
        ASSERT_EQ(scene_preset(width, &scanner), 0);
        usescanner(&scanner, scanner.area_max_ + 1);
        ranges.assign((size_t)data_max, 0);
        points.assign((size_t)data_max, STALE);
        data = ranges.data();
        coords = points.data();
        scene_scan(&params, frame, 2, data);
    }
};

bool same(point p, point q)
{
    return p.x == q.x && p.y == q.y;
}

/* The steps yielded, each with its point in place; the later ones STALE
 * exactly when a zone step is asked. */
TEST_F(FrameLoop, TakesEveryStepOnceInOrder)
{
    struct {
        int steps;
        bool apart; /* the later points wait for their turn */
    } rows[] = {{0, false},
                {FRAME_FILTER, false},
                {FRAME_QUIETZONE, true},
                {FRAME_FILTER | FRAME_QUIETZONE, true},
                {FRAME_ZONE, true}};
    for (int width : {240, 270})
        for (auto &r : rows) {
            scan(width, 3);
            size_t hole = (size_t)params.area_min_ + 40;
            ASSERT_TRUE(ranges[hole - 1] > 0 && ranges[hole + 1] > 0);
            ranges[hole] = 0;
            testing::internal::CaptureStdout();
            framestep f;
            framebegin(&f, r.steps, DEFAULT_MAXHOLE);
            EXPECT_EQ(ranges[hole] != 0, (r.steps & FRAME_FILTER) != 0) << "the hole, steps " << r.steps;
            /* The filter ran before the conversion: the points are of the filtered scan. */
            std::vector<point> expected((size_t)data_max);
            for (int i = params.area_min_; i <= params.area_max_; ++i)
                expected[(size_t)i] = steppoint(i);
            int next = params.area_min_;
            while (framenext(&f)) {
                ASSERT_EQ(f.i, next) << width << " degrees, steps " << r.steps;
                ASSERT_TRUE(same(coords[f.i], expected[(size_t)f.i])) << "step " << f.i << ", steps " << r.steps;
                if (f.i < params.area_max_) {
                    ASSERT_EQ(same(coords[f.i + 1], STALE), r.apart) << "step " << f.i + 1 << ", steps " << r.steps;
                }
                EXPECT_EQ(f.reported, 0) << "step " << f.i;
                ++next;
            }
            /* The zone step's console lines, only when asked for. */
            std::string console = testing::internal::GetCapturedStdout();
            EXPECT_EQ(console.empty(), !(r.steps & FRAME_ZONE)) << "steps " << r.steps;
            EXPECT_EQ(next, params.area_max_ + 1) << width << " degrees, steps " << r.steps;
            EXPECT_EQ(framenext(&f), 0) << "after the end";
            EXPECT_EQ(f.i, params.area_max_);
            frameend(&f);
            EXPECT_EQ(lineslist, nullptr) << "no chain, nothing held";
        }
}

/* framechain after all, some or none of the points: the same segments as
 * the chain on the fully converted scan, held until frameend. */
TEST_F(FrameLoop, ChainTakesWhatIsLeftAndEndReleases)
{
    for (int width : {240, 270})
        for (int frame : {0, 150, 333}) {
            scan(width, frame);
            steppoints(coords + params.area_min_);
            /* The made count runs on from the previous frame's kept count. */
            numelements = 0;
            pelement longest;
            int made = segmentchain(&longest);
            ASSERT_GT(made, 0);
            std::vector<int> firsts;
            for (int k = 0; k < numelements; ++k)
                firsts.push_back(linesarray[k]->firstpoint);
            int longestfirst = longest ? longest->firstpoint : -1;
            releasesegments();
            int span = params.area_max_ - params.area_min_ + 1;
            for (int steps : {0, (int)FRAME_QUIETZONE})
                for (int taken : {0, 5, span}) {
                    points.assign(points.size(), STALE);
                    numelements = 0;
                    framestep f;
                    framebegin(&f, steps, 0);
                    for (int k = 0; k < taken; ++k)
                        ASSERT_EQ(framenext(&f), 1);
                    ASSERT_EQ(framechain(&f), made) << width << " degrees, frame " << frame << ", taken " << taken;
                    for (int i = params.area_min_; i <= params.area_max_; ++i)
                        ASSERT_FALSE(same(coords[i], STALE)) << "step " << i << " left out, taken " << taken;
                    EXPECT_EQ(framenext(&f), 0) << "the chain took them all";
                    ASSERT_EQ(f.count, (int)firsts.size());
                    ASSERT_EQ(f.kept, linesarray);
                    EXPECT_EQ(f.tree, lineslist);
                    for (int k = 0; k < f.count; ++k)
                        EXPECT_EQ(f.kept[k]->firstpoint, firsts[(size_t)k]) << "segment " << k;
                    EXPECT_EQ(f.longest ? f.longest->firstpoint : -1, longestfirst);
                    frameend(&f);
                    EXPECT_EQ(lineslist, nullptr);
                    EXPECT_EQ(linesarray, nullptr);
                    EXPECT_EQ(f.kept, nullptr);
                    EXPECT_EQ(f.count, 0);
                    frameend(&f); /* twice is harmless */
                }
        }
}

} // namespace
