/*
 * The zone monitor as a user meets it: simscene's scripted tour with a real
 * scanner's faults, written by the program, then watched by vardello-rec
 * watch under its default rule; its events held against what the scene
 * knows of every frame.
 */
#include "rectool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../monitorscore.h"
#include "Vardello.h"
#include "scene.h"

namespace {

struct tourcase {
    const char *name;
    int width;
    const char *noise; /* simscene's options */
    scenenoise model;  /* the same, for the scene's own truth */
    int seconds;
};

const tourcase tours[] = {
    {"w240_low", 240, "--noise 3,0.3 --drift 2 --lost 0.5 --mixed", {3, 0.3, 2, 0.5, 1}, 250},
    {"w240_high", 240, "--noise 10,1 --drift 5 --lost 1 --mixed", {10, 1, 5, 1, 1}, 250},
    {"w270_high", 270, "--noise 10,1 --drift 5 --lost 1 --mixed", {10, 1, 5, 1, 1}, 130},
};

/* Cases by name in the test's output. */
void PrintTo(const tourcase &c, std::ostream *os)
{
    *os << c.name;
}

class Tour : public ::testing::TestWithParam<tourcase> {};

} // namespace

/* No false entered; every visit plainly inside entered by its second scan,
 * once, and cleared once within off + 1 scans of the zone emptying; every
 * entered names an object of three points or more and its nearest point as
 * the scan had it. */
TEST_P(Tour, WatchReportsEachVisitOnce)
{
    const tourcase &c = GetParam();
    urg_parameter_t p;
    scene_preset(c.width, &p);
    int rate = p.scan_rpm_ / 60, frames = c.seconds * rate;
    std::string dir = scratchdir(), tour = dir + "/tour.rec", zones = dir + "/zones.json";
    std::string make = std::string(SIMSCENE_BIN) + " -o " + quote(tour) + " -n " + std::to_string(frames) + " -w " +
                       std::to_string(c.width) + " -s 7 --visit tour " + c.noise + " --zones " + quote(zones);
    int status;
    capture(make, &status);
    ASSERT_EQ(status, 0) << make;

    outcome o = rec({"watch", zones, tour});
    ASSERT_EQ(o.status, 3) << o.err;

    usescanner(&p, p.area_max_ + 1);
    zoneset z = scenezones();
    std::vector<std::vector<zonetruth>> truth(z.zones.size());
    std::vector<std::vector<long>> scans;
    std::vector<zonetruth> now;
    for (int f = 0; f < frames; ++f) {
        std::vector<long> r((size_t)data_max);
        scene_scriptscan(&p, SCENE_LOOP, SCENE_VISIT_TOUR, &c.model, f, 7, r.data());
        frametruth(&p, SCENE_VISIT_TOUR, &c.model, MONITOR_TOLERANCE, f, r.data(), z, &now);
        for (size_t zi = 0; zi < z.zones.size(); ++zi)
            truth[zi].push_back(now[zi]);
        scans.push_back(r);
    }

    std::vector<std::vector<int>> entered(z.zones.size()), cleared(z.zones.size());
    std::vector<int> since(z.zones.size(), -1);
    int learned = -1;
    for (const std::string &line : lines(o.out)) {
        nlohmann::json e = nlohmann::json::parse(line);
        std::string kind = e["event"];
        if (kind == "learned") {
            learned = e["frame"];
            EXPECT_EQ(e["zones"], nlohmann::json({"stop", "warn", "door"}));
            continue;
        }
        if (kind != "entered" && kind != "cleared")
            continue;
        size_t zi = 0;
        while (zi < z.zones.size() && z.zones[zi].name != e["zone"])
            ++zi;
        ASSERT_LT(zi, z.zones.size()) << line;
        int f = e["frame"];
        ASSERT_GE(f, 0);
        ASSERT_LT(f, frames);
        if (kind == "entered") {
            entered[zi].push_back(f);
            since[zi] = f;
            EXPECT_GE(e["points"].get<int>(), 3) << line;
            const nlohmann::json &n = e["nearest"];
            int step = n["step"];
            ASSERT_GE(step, p.area_min_);
            ASSERT_LE(step, p.area_max_);
            long range = scans[(size_t)f][(size_t)step];
            EXPECT_EQ(n["range"].get<long>(), range) << line;
            double x, y;
            monitorscore::viewerpoint(step, (double)range, &x, &y);
            EXPECT_EQ(n["x"].get<int>(), (int)x) << line;
            EXPECT_EQ(n["y"].get<int>(), (int)y) << line;
            EXPECT_TRUE(monitorscore::insidezone(z.zones[zi], x, y)) << line;
        } else {
            cleared[zi].push_back(f);
            ASSERT_GE(since[zi], 0) << line;
            EXPECT_NEAR(e["seconds"].get<double>(), (f - since[zi]) / (double)rate, 1e-6) << line;
        }
    }
    EXPECT_EQ(learned, 5 * rate);

    int visits = 0;
    for (size_t zi = 0; zi < z.zones.size(); ++zi) {
        /* Each frame's state, as the events tell it. */
        std::vector<zonestate> states((size_t)frames, ZONE_UNKNOWN);
        size_t in = 0, out = 0;
        zonestate s = ZONE_UNKNOWN;
        for (int f = 0; f < frames; ++f) {
            if (f == learned)
                s = ZONE_CLEAR;
            if (in < entered[zi].size() && entered[zi][in] == f) {
                s = ZONE_OCCUPIED;
                ++in;
            }
            if (out < cleared[zi].size() && cleared[zi][out] == f) {
                s = ZONE_CLEAR;
                ++out;
            }
            states[(size_t)f] = s;
        }
        zonescore sc = scorestates(truth[zi], states, entered[zi], cleared[zi], MONITOR_OFF);
        const char *name = z.zones[zi].name.c_str();
        EXPECT_EQ(scorefaults(sc), "") << name;
        visits += sc.visits;
    }
    /* Each tour has a visit to each zone at least, and every one by the door. */
    EXPECT_GE(visits, 3 * (c.seconds - SCENE_SCRIPT_START) / 120);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Tour, ::testing::ValuesIn(tours),
                         [](const ::testing::TestParamInfo<tourcase> &i) { return std::string(i.param.name); });
