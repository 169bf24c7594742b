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
        double bearing = stepangle(p, k);
        if (scene_range(&p, 0, bearing) != scene_range(&p, 10, bearing))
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

/* ---- What a real scanner adds, and the scripted visits -------------------- */

namespace {

const scenenoise NOISY = {10, 1, 0, 0, 0};

/* The steps of frame f whose whole beam meets one surface of the empty
 * room: no edge within the beam, nothing of a visit. */
bool plainstep(const urg_parameter_t &p, int k, double *truth)
{
    scenetruth t;
    scene_scripttruth(&p, SCENE_VISIT_NONE, 0, k, &t);
    double a = scene_roomrange(stepangle(p, k) - SCENE_BEAM_HALF * 360.0 / p.area_total_);
    double b = scene_roomrange(stepangle(p, k) + SCENE_BEAM_HALF * 360.0 / p.area_total_);
    *truth = t.room;
    return t.room > 0 && std::fabs(a - b) < 50 && std::fabs(a - t.room) < 50;
}

} // namespace

/* Gaussian noise of the standard deviation asked for, the larger of a floor
 * and a share of the range: near and far steps each measured over many
 * frames, with tails as a normal law has them. */
TEST(SceneNoise, GaussianOfTheRangeAskedFor)
{
    urg_parameter_t p = preset(270);
    std::vector<long> r(p.area_max_ + 1);
    /* Per band of range: readings less truth, in units of the expected sigma. */
    struct band {
        double lo, hi;
        double n = 0, sum = 0, sum2 = 0, beyond3 = 0;
    } bands[] = {{1000, 2500}, {2500, 4500}, {4500, 8000}};
    for (int frame = 0; frame < 300; ++frame) {
        scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_WALK, &NOISY, frame, 3, r.data());
        for (int k = p.area_min_; k <= p.area_max_; k += 7) {
            double truth;
            if (!plainstep(p, k, &truth) || r[k] == 0)
                continue;
            double z = (r[k] - truth) / scene_sigma(&NOISY, truth);
            for (band &bin : bands)
                if (truth >= bin.lo && truth < bin.hi) {
                    ++bin.n;
                    bin.sum += z;
                    bin.sum2 += z * z;
                    bin.beyond3 += std::fabs(z) > 3;
                }
        }
    }
    for (const band &bin : bands) {
        ASSERT_GT(bin.n, 2000) << bin.lo;
        double mean = bin.sum / bin.n, sd = std::sqrt(bin.sum2 / bin.n - mean * mean);
        EXPECT_NEAR(mean, 0, 0.06) << bin.lo;
        EXPECT_NEAR(sd, 1, 0.06) << bin.lo;
        EXPECT_GT(bin.beyond3 / bin.n, 0.0005) << bin.lo; /* a normal law's 0.27 % */
        EXPECT_LT(bin.beyond3 / bin.n, 0.006) << bin.lo;
    }
    EXPECT_DOUBLE_EQ(scene_sigma(&NOISY, 300), 10);
    EXPECT_DOUBLE_EQ(scene_sigma(&NOISY, 5000), 50);
}

/* Lost echoes at the rate asked for, each step on its own; a drift that
 * moves every reading together, slowly; the same seed the same scan. */
TEST(SceneNoise, LostEchoesDriftAndRepeatability)
{
    urg_parameter_t p = preset(270);
    const scenenoise lost = {0, 0, 0, 2, 0}, drift = {0, 0, 8, 0, 0};
    std::vector<long> r(p.area_max_ + 1), again(p.area_max_ + 1);
    int zeros = 0, readings = 0, pairs = 0;
    for (int frame = 0; frame < 100; ++frame) {
        scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_STAND, &lost, frame, 5, r.data());
        for (int k = p.area_min_; k <= p.area_max_; ++k) {
            ++readings;
            zeros += r[k] == 0;
            pairs += k > p.area_min_ && r[k] == 0 && r[k - 1] == 0;
        }
    }
    EXPECT_NEAR((double)zeros / readings, 0.02, 0.004);
    EXPECT_LT((double)pairs / readings, 0.001);

    /* A quarter of the drift's period in: every plain reading 8 mm farther. */
    int quarter = SCENE_DRIFT_PERIOD / 4 * p.scan_rpm_ / 60;
    scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_NONE, &drift, 0, 5, r.data());
    scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_NONE, &drift, quarter, 5, again.data());
    int moved = 0, plain = 0;
    for (int k = p.area_min_; k <= p.area_max_; ++k) {
        double truth;
        if (!plainstep(p, k, &truth))
            continue;
        ++plain;
        moved += again[k] - r[k] == 8;
    }
    EXPECT_GT(plain, 500);
    EXPECT_GT(moved, plain * 9 / 10);

    scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_TOUR, &NOISY, 4321, 9, r.data());
    scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_TOUR, &NOISY, 4321, 9, again.data());
    EXPECT_EQ(r, again);
    scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_TOUR, &NOISY, 4321, 10, again.data());
    EXPECT_NE(r, again);
}

/* Mixed readings only where a beam straddles a depth edge, and there the
 * near side, the far side or a value between, from scan to scan. */
TEST(SceneNoise, MixedReadingsAtDepthEdges)
{
    urg_parameter_t p = preset(270);
    const scenenoise mixed = {0, 0, 0, 0, 1};
    std::vector<long> r(p.area_max_ + 1);
    int edges = 0, between = 0, nearside = 0, farside = 0;
    std::vector<std::vector<long>> scans;
    for (int frame = 0; frame < 40; ++frame) {
        scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_WALK, &mixed, frame, 2, r.data()); /* nobody yet */
        scans.push_back(r);
    }
    for (int k = p.area_min_; k <= p.area_max_; ++k) {
        double half = SCENE_BEAM_HALF * 360.0 / p.area_total_;
        double left = scene_roomrange(stepangle(p, k) - half);
        double right = scene_roomrange(stepangle(p, k) + half);
        double truth = scene_roomrange(stepangle(p, k));
        bool edge = std::fabs(left - right) > SCENE_MIXED_JUMP;
        edges += edge;
        for (const std::vector<long> &scan : scans) {
            if (!edge) {
                ASSERT_LE(std::fabs(scan[k] - truth), 0.5) << "step " << k;
                continue;
            }
            double lo = std::min(left, right), hi = std::max(left, right);
            ASSERT_GE(scan[k], lo - 0.5) << "step " << k;
            ASSERT_LE(scan[k], hi + 0.5) << "step " << k;
            nearside += std::fabs(scan[k] - lo) <= 0.5;
            farside += std::fabs(scan[k] - hi) <= 0.5;
            between += scan[k] > lo + 0.5 && scan[k] < hi - 0.5;
        }
    }
    EXPECT_GT(edges, 10);
    EXPECT_GT(nearside, edges * 10);
    EXPECT_GT(farside, edges * 10);
    EXPECT_GT(between, edges * 3);
}

/* The scripted visits: nobody before 10 s; the walker comes in through the
 * doorway; the stander stands still for its 30 s in the stop zone; the
 * small object lies there for 20 s; the tour runs the four in turn. */
TEST(SceneScript, VisitsKeepTheirScript)
{
    urg_parameter_t p = preset(270);
    const int rate = 40;
    auto seen = [&](int visit, int frame, double *nearest) {
        int steps = 0;
        *nearest = 1e9;
        for (int k = p.area_min_; k <= p.area_max_; ++k) {
            scenetruth t;
            scene_scripttruth(&p, visit, frame, k, &t);
            if (t.visitor > 0) {
                ++steps;
                *nearest = std::min(*nearest, t.visitor);
            }
        }
        return steps;
    };
    double nearest;
    for (int visit : {SCENE_VISIT_WALK, SCENE_VISIT_STAND, SCENE_VISIT_OBJECT, SCENE_VISIT_WARN, SCENE_VISIT_TOUR})
        EXPECT_EQ(seen(visit, SCENE_SCRIPT_START * rate - 1, &nearest), 0) << scene_visitname(visit);
    /* Standing: the same steps at the same ranges from 20 s to 40 s in. */
    std::vector<scenetruth> still;
    for (int frame = (SCENE_SCRIPT_START + 10) * rate; frame < (SCENE_SCRIPT_START + 34) * rate; frame += rate) {
        std::vector<double> now;
        for (int k = p.area_min_; k <= p.area_max_; ++k) {
            scenetruth t;
            scene_scripttruth(&p, SCENE_VISIT_STAND, frame, k, &t);
            now.push_back(t.visitor);
        }
        static std::vector<double> first;
        if (first.empty())
            first = now;
        EXPECT_EQ(now, first) << "frame " << frame;
        ASSERT_GT(seen(SCENE_VISIT_STAND, frame, &nearest), 20);
        EXPECT_NEAR(nearest, 1400, 300);
    }
    /* The object: a few steps, 50 mm across at 1.5 m, for 20 s, then gone. */
    int steps = seen(SCENE_VISIT_OBJECT, (SCENE_SCRIPT_START + 1) * rate, &nearest);
    EXPECT_GE(steps, 5);
    EXPECT_LE(steps, 10);
    EXPECT_NEAR(nearest, std::hypot(1500.0, 250.0) - 25, 1);
    EXPECT_EQ(seen(SCENE_VISIT_OBJECT, (SCENE_SCRIPT_START + 21) * rate, &nearest), 0);
    /* The tour: the object's place at 65 s into it, nobody at 115 s. */
    EXPECT_EQ(seen(SCENE_VISIT_TOUR, (SCENE_SCRIPT_START + 66) * rate, &nearest), steps);
    EXPECT_EQ(seen(SCENE_VISIT_TOUR, (SCENE_SCRIPT_START + 115) * rate, &nearest), 0);
    EXPECT_GT(seen(SCENE_VISIT_TOUR, (SCENE_SCRIPT_START + 121) * rate, &nearest), 0);

    EXPECT_EQ(scene_visitnamed("tour"), SCENE_VISIT_TOUR);
    EXPECT_EQ(scene_visitnamed("none"), SCENE_VISIT_NONE);
    EXPECT_EQ(scene_visitnamed("run"), -1);
    EXPECT_STREQ(scene_visitname(SCENE_VISIT_WARN), "warn");
}

/* Without a noise or a visit the scans are scene_walkscan's, bit for bit. */
TEST(SceneScript, NothingAskedIsTheOldScene)
{
    urg_parameter_t p = preset(240);
    std::vector<long> scripted(p.area_max_ + 1), walked(p.area_max_ + 1);
    for (int frame : {0, 17, 399})
        for (int walk : {(int)SCENE_LOOP, 20}) {
            scene_scriptscan(&p, walk, SCENE_VISIT_NONE, nullptr, frame, 1, scripted.data());
            scene_walkscan(&p, walk, frame, 1, walked.data());
            EXPECT_EQ(scripted, walked);
        }
}
