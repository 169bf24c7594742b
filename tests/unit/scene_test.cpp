/*
 * The synthetic room: the two scanner presets, the geometry of known rays,
 * what a scan may and may not hold, and the shipped sample recording read
 * back through the program's own reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Vardello.h"
#include "scene.h"

namespace {

struct presetcase {
    int degrees;
    int datamax;
    int firstdeg; /* urg_index2deg of area_min_ and area_max_ */
    int lastdeg;
};
const presetcase presets[] = {
    {240, 726, -120, 120},
    {270, 1081, -135, 135},
};

urg_parameter_t preset(int degrees)
{
    urg_parameter_t p;
    EXPECT_EQ(scene_preset(degrees, &p), 0);
    return p;
}

/* The exact angle of a step, worked out here rather than taken from the scene. */
double stepangle(const urg_parameter_t &p, int step)
{
    return (step - p.area_front_) * 360.0 / p.area_total_;
}

std::vector<long> scan(const urg_parameter_t &p, int frame, unsigned seed)
{
    std::vector<long> r(p.area_max_ + 1, -1);
    scene_scan(&p, frame, seed, r.data());
    return r;
}

} // namespace

class Preset : public ::testing::TestWithParam<presetcase> {};

TEST_P(Preset, ReplaysOverItsField)
{
    const presetcase &c = GetParam();
    urg_t u;
    std::memset(&u, 0, sizeof u);
    u.parameters_ = preset(c.degrees);
    EXPECT_EQ(urg_dataMax(&u), c.datamax);
    EXPECT_EQ(urg_index2deg(&u, u.parameters_.area_min_), c.firstdeg);
    EXPECT_EQ(urg_index2deg(&u, u.parameters_.area_max_), c.lastdeg);
    EXPECT_EQ(urg_index2deg(&u, u.parameters_.area_front_), 0);
}

/* Over many frames and both scanners: nothing outside the field, nothing out
 * of range, every reading within the noise of the true distance at the step's
 * exact angle, and lost echoes only in runs of 1 to 8 steps. */
TEST_P(Preset, ScansKeepTheirBounds)
{
    urg_parameter_t p = preset(GetParam().degrees);
    for (int frame = 0; frame < 120; ++frame) {
        std::vector<long> r = scan(p, frame, 7);
        for (int k = 0; k < p.area_min_; ++k)
            ASSERT_EQ(r[k], 0) << "frame " << frame << " step " << k;
        int run = 0, runs = 0;
        for (int k = p.area_min_; k <= p.area_max_ + 1; ++k) {
            bool lost = false;
            if (k <= p.area_max_) {
                double truth = scene_range(&p, frame, stepangle(p, k));
                ASSERT_TRUE(r[k] == 0 || (r[k] >= p.distance_min_ && r[k] <= p.distance_max_));
                if (r[k] != 0) {
                    ASSERT_LE(std::fabs(r[k] - truth), SCENE_NOISE_MAX + 0.5)
                        << "frame " << frame << " step " << k;
                }
                /* A zero where the surface is plainly within reach is a lost echo. */
                lost = r[k] == 0 && truth > p.distance_min_ + SCENE_NOISE_MAX &&
                       truth < p.distance_max_ - SCENE_NOISE_MAX;
            }
            if (lost) {
                ++run;
            } else if (run > 0) {
                ASSERT_GE(run, SCENE_GAP_MIN) << "frame " << frame << " step " << k;
                ASSERT_LE(run, SCENE_GAP_MAX) << "frame " << frame << " step " << k;
                ++runs;
                run = 0;
            }
        }
        EXPECT_GE(runs, 1) << "frame " << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Scanners, Preset, ::testing::ValuesIn(presets),
                         [](const ::testing::TestParamInfo<presetcase> &i) {
                             return "w" + std::to_string(i.param.degrees);
                         });

TEST(Scene, UnknownWidthIsRefused)
{
    urg_parameter_t p;
    EXPECT_EQ(scene_preset(180, &p), -1);
}

TEST(Scene, SameSeedSameScanOtherSeedOtherNoise)
{
    urg_parameter_t p = preset(240);
    EXPECT_EQ(scan(p, 17, 3), scan(p, 17, 3));
    EXPECT_NE(scan(p, 17, 3), scan(p, 17, 4));
    EXPECT_NE(scan(p, 17, 3), scan(p, 18, 3));
}

/* Known rays in the empty parts of the room at frame 0, where the person
 * stands far from all of them. */
TEST(Scene, KnownRaysMeetTheRoom)
{
    struct {
        double degrees;
        double range;
    } rays[] = {
        {0, SCENE_FRONT_WALL},
        {90, SCENE_LEFT_WALL},
        {-90, -SCENE_RIGHT_WALL},
        {180, -SCENE_BACK_WALL},
        {45, SCENE_LEFT_WALL * std::sqrt(2.0)},
        /* straight at the column's centre: its near side */
        {std::atan2(1300.0, 2800.0) * 180 / M_PI, std::hypot(2800.0, 1300.0) - 200},
    };
    urg_parameter_t p = preset(240);
    for (const auto &ray : rays)
        EXPECT_NEAR(scene_range(&p, 0, ray.degrees), ray.range, 1e-6) << ray.degrees << " degrees";
}

/* The same known rays through the scanners' steps, over many seeds so that
 * lost echoes cannot hide a wrong reading. */
TEST(Scene, StepsStraightAheadAndLeftReadTheWalls)
{
    struct {
        int degrees, step;
        long range;
    } cases[] = {
        {240, 384, SCENE_FRONT_WALL},
        {240, 640, SCENE_LEFT_WALL},
        {270, 540, SCENE_FRONT_WALL},
        {270, 900, SCENE_LEFT_WALL},
    };
    for (const auto &c : cases) {
        urg_parameter_t p = preset(c.degrees);
        int read = 0;
        for (unsigned seed = 1; seed <= 40; ++seed) {
            long r = scan(p, 0, seed)[c.step];
            if (r == 0)
                continue;
            ++read;
            EXPECT_LE(std::labs(r - c.range), SCENE_NOISE_MAX) << c.degrees << " step " << c.step;
        }
        EXPECT_GE(read, 30) << c.degrees << " step " << c.step;
    }
}

/* The person moves and nothing else does: between two frames a second apart
 * only a few narrow bearings change. */
TEST(Scene, OnlyThePersonMoves)
{
    urg_parameter_t p = preset(240);
    int changed = 0;
    for (int k = p.area_min_; k <= p.area_max_; ++k) {
        double a = stepangle(p, k);
        if (scene_range(&p, 0, a) != scene_range(&p, 10, a))
            ++changed;
    }
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, 80);
}

/* The visitor: still and out of the short scanner's reach down the corridor
 * until the given frame, then in through the doorway, and from 3.5 s later
 * (35 scans) pacing the free floor ahead, where the scanner sees each leg. */
TEST(Scene, VisitorWaitsThenComesInAndPaces)
{
    urg_parameter_t p = preset(240);
    const int enters = 20;
    double x0[2], y0[2], x[2], y[2];
    scene_legs(&p, enters, 0, x0, y0);
    bool doorway = false;
    for (int frame = 0; frame < enters + 200; ++frame) {
        scene_legs(&p, enters, frame, x, y);
        double bx = (x[0] + x[1]) / 2, by = (y[0] + y[1]) / 2;
        if (frame <= enters) {
            for (int k = 0; k < 2; ++k) {
                EXPECT_EQ(x[k], x0[k]) << "frame " << frame;
                EXPECT_EQ(y[k], y0[k]) << "frame " << frame;
                EXPECT_GT(std::hypot(x[k], y[k]) - SCENE_LEG_RADIUS, p.distance_max_) << "frame " << frame;
            }
        }
        doorway = doorway || (std::fabs(bx - SCENE_FRONT_WALL) <= 60 && by > -1400 && by < -500);
        if (frame < enters + 35)
            continue;
        EXPECT_TRUE(bx >= 2200 && bx <= 3400 && by >= -400 && by <= -100)
            << "frame " << frame << " at " << bx << ", " << by;
        for (int k = 0; k < 2; ++k) {
            double bearing = std::atan2(y[k], x[k]) * 180 / M_PI;
            EXPECT_LE(scene_walkrange(&p, enters, frame, bearing), std::hypot(x[k], y[k]) - SCENE_LEG_RADIUS + 1e-6)
                << "frame " << frame << " leg " << k;
        }
    }
    EXPECT_TRUE(doorway);
}

/* The shipped demo: accepted by the reader, with the 240-degree scanner's
 * field taken from its own records, and its first frame the scene's frame 0. */
TEST(Scene, SampleRecordingReplays)
{
    std::string name = __FILE__;
    name = name.substr(0, name.rfind('/')) + "/../../data/sample.rec";
    FILE *f = fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr) << name;
    std::memset(&urg, 0, sizeof urg);
    std::memset(&params, 0, sizeof params);
    ASSERT_EQ(readheader(f), 0);
    EXPECT_STREQ(params.sensor_type, "SIMULATED-240");
    EXPECT_EQ(data_max, 726);
    EXPECT_EQ(urg_index2deg(&urg, params.area_min_), -120);
    EXPECT_EQ(urg_index2deg(&urg, params.area_max_), 120);

    std::vector<long> ranges(data_max, -1);
    long *saved = data;
    data = ranges.data();
    EXPECT_EQ(getscan(f), 0);
    EXPECT_EQ(ranges, scan(params, 0, 1));
    data = saved;
    closescan();
    fclose(f);
}
