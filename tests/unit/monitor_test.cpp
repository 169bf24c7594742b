/*
 * The background rule's zone monitor: on scans laid out by hand, the noise
 * margin, the grouping of foreground points into objects, lost echoes, the
 * on and off counts, a lost scanner and learning again; on the scripted
 * scenes at two noise levels, what a user must be able to rely on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "../monitorscore.h"
#include "Vardello.h"
#include "scene.h"
#include "zones.h"

namespace {

/* The 270-degree scanner; step 540 looks straight ahead. */
const int AHEAD = 540;

void use270(void)
{
    urg_parameter_t p;
    scene_preset(270, &p);
    usescanner(&p, p.area_max_ + 1);
}

/* A box ahead of the scanner, 2 to 3.5 m, a metre wide. */
zoneset boxzone(int minpoints = 3)
{
    zoneset z;
    z.zones.push_back({"box", {{{2000, -500}}, {{3500, -500}}, {{3500, 500}}, {{2000, 500}}}, minpoints});
    return z;
}

monitorsettings settings(int learn = 10, int tolerance = 50, int on = 2, int off = 5)
{
    return monitorsettings{learn, tolerance, on, off};
}

/* A wall at 3000 mm, each step reading 40 mm nearer or farther in turn. */
std::vector<long> wall(int scan)
{
    std::vector<long> r((size_t)data_max, 0);
    for (int k = params.area_min_; k <= params.area_max_; ++k)
        r[(size_t)k] = 3000 + ((k + scan) % 2 ? 40 : -40);
    return r;
}

/* The wall with a pattern laid from step AHEAD - 4 on: F foreground at
 * range, L a lost echo, B the wall, O a point nearer than the wall but
 * beyond the zone (500 mm, before its near side). */
std::vector<long> laid(int scan, const std::string &pattern, long range)
{
    std::vector<long> r = wall(scan);
    for (size_t j = 0; j < pattern.size(); ++j) {
        long &v = r[(size_t)(AHEAD - 4) + j];
        v = pattern[j] == 'F' ? range : pattern[j] == 'L' ? 0 : pattern[j] == 'O' ? 500 : v;
    }
    return r;
}

struct run {
    zonemonitor *m;
    std::vector<zonechange> changes;
    int scans = 0;
    run(const zoneset &z, const monitorsettings &s) : m(newmonitor(&z, &s)) {}
    ~run() { freemonitor(m); }
    int scan(const std::vector<long> &r)
    {
        ++scans;
        return monitorscan(m, r.data(), &changes);
    }
    void learn(int n)
    {
        for (int k = 0; k < n; ++k)
            scan(wall(k));
    }
};

} // namespace

/* Learning lasts its scans, the zone is clear after it, and nothing changes
 * on the wall as learned. */
TEST(Monitor, LearnsItsScansThenArms)
{
    use270();
    run r(boxzone(), settings(10));
    ASSERT_NE(r.m, nullptr);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(r.scan(wall(k)), MONITOR_LEARNING);
        EXPECT_EQ(zonestateof(r.m, 0), ZONE_UNKNOWN);
    }
    EXPECT_EQ(r.scan(wall(9)), MONITOR_LEARNED);
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_CLEAR);
    for (int k = 0; k < 50; ++k)
        EXPECT_EQ(r.scan(wall(k)), MONITOR_ARMED);
    EXPECT_TRUE(r.changes.empty());
    EXPECT_EQ(zonestateof(r.m, 1), ZONE_UNKNOWN);
}

/* The margin below the nearest learned reading: twice the step's spread
 * (40 mm here) and at least the tolerance. */
TEST(Monitor, ForegroundOnlyBeyondTheNoise)
{
    struct {
        int tolerance;
        long range;
        bool occupied;
    } cases[] = {
        {50, 2890, false}, /* within twice the spread of the nearest, 2960 */
        {50, 2870, true},  {50, 2000, true},
        {200, 2870, false}, /* the tolerance is the larger */
        {200, 2750, true},  {0, 2930, false}, {0, 2870, true},
    };
    use270();
    for (const auto &c : cases) {
        run r(boxzone(), settings(10, c.tolerance));
        r.learn(10);
        for (int k = 0; k < 5; ++k)
            r.scan(laid(k, "FFFFF", c.range));
        EXPECT_EQ(zonestateof(r.m, 0), c.occupied ? ZONE_OCCUPIED : ZONE_CLEAR)
            << "tolerance " << c.tolerance << ", an object at " << c.range;
    }
}

/* An object is min_points foreground points on neighbouring steps, with one
 * lost step inside it at most; a point of the wall or beyond the zone breaks it. */
TEST(Monitor, ObjectsAreNeighbouringPoints)
{
    struct {
        const char *pattern;
        int minpoints;
        bool object;
    } cases[] = {
        {"FFF", 3, true},     {"FF", 3, false},     {"FBFBF", 3, false}, {"FFBFF", 3, false},
        {"FLF", 3, false},    {"FLFF", 3, true},    {"FFLF", 3, true},   {"FLLFF", 3, false},
        {"FLFLF", 3, false},  {"FFLFLFF", 3, true}, {"FFOFF", 3, false}, {"LFFL", 3, false},
        {"F", 1, true},       {"FFFF", 5, false},   {"FFFFF", 5, true},  {"FFFFLF", 5, true},
        {"FBFFBFF", 3, false},
    };
    use270();
    for (const auto &c : cases) {
        run r(boxzone(c.minpoints), settings());
        r.learn(10);
        for (int k = 0; k < 4; ++k)
            r.scan(laid(k, c.pattern, 2500));
        EXPECT_EQ(zonestateof(r.m, 0), c.object ? ZONE_OCCUPIED : ZONE_CLEAR)
            << c.pattern << " with min_points " << c.minpoints;
    }
}

/* Lost echoes are never intruders; a step that learning saw only lost has
 * no background, so whatever it measures inside the zone stands before it. */
TEST(Monitor, LostEchoesAndStepsLearnedLost)
{
    use270();
    {
        run r(boxzone(), settings());
        r.learn(10);
        for (int k = 0; k < 20; ++k)
            r.scan(laid(k, "LLLLLLLLLL", 0));
        EXPECT_EQ(zonestateof(r.m, 0), ZONE_CLEAR);
    }
    run r(boxzone(), settings());
    for (int k = 0; k < 10; ++k)
        r.scan(laid(k, "BBLLLLBB", 0));
    /* On those steps even a reading beyond the zone is no object in it. */
    for (int k = 0; k < 5; ++k)
        r.scan(laid(k, "BBFFFFBB", 4000));
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_CLEAR);
    for (int k = 0; k < 2; ++k)
        r.scan(laid(k, "BBFFFFBB", 3200));
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_OCCUPIED);
}

/* Occupied after on scans running with an object, clear after off without. */
TEST(Monitor, OnAndOffCounts)
{
    struct {
        int on, off;
        const char *scans; /* per scan: o an object, - none */
        const char *states; /* o occupied, c clear, after each scan */
    } cases[] = {
        {2, 5, "o-o-o-o", "ccccccc"},
        {2, 5, "oo----------", "cooooocccccc"},
        {2, 5, "oo----o-----", "cooooooooooc"},
        {1, 1, "o-o", "oco"},
        {3, 2, "oo-ooo--", "cccccooc"},
    };
    use270();
    for (const auto &c : cases) {
        run r(boxzone(), settings(10, 50, c.on, c.off));
        r.learn(10);
        std::string states;
        for (size_t k = 0; c.scans[k]; ++k) {
            r.scan(c.scans[k] == 'o' ? laid((int)k, "FFFF", 2500) : wall((int)k));
            states += zonestateof(r.m, 0) == ZONE_OCCUPIED ? 'o' : 'c';
        }
        EXPECT_EQ(states, c.states) << "on " << c.on << ", off " << c.off;
        /* Each change was reported once, in the order of the states. */
        size_t flips = 0;
        for (size_t k = 0; k < states.size(); ++k)
            flips += states[k] != (k ? states[k - 1] : 'c');
        EXPECT_EQ(r.changes.size(), flips) << c.scans;
    }
}

/* The change to occupied names the object's points and its point nearest
 * the scanner, converted as the viewer converts a step. */
TEST(Monitor, EnteredNamesTheNearestPoint)
{
    use270();
    run r(boxzone(), settings());
    r.learn(10);
    std::vector<long> scan = laid(0, "FFFFFF", 2600);
    scan[AHEAD - 1] = 2400;
    r.scan(scan);
    r.scan(scan);
    ASSERT_EQ(r.changes.size(), 1u);
    const zonechange &c = r.changes[0];
    EXPECT_EQ(c.zone, 0);
    EXPECT_EQ(c.state, ZONE_OCCUPIED);
    EXPECT_EQ(c.from, ZONE_CLEAR);
    EXPECT_EQ(c.points, 6);
    EXPECT_EQ(c.step, AHEAD - 1);
    EXPECT_EQ(c.range, 2400);
    long *saved = data;
    data = scan.data();
    point p = steppoint(AHEAD - 1);
    data = saved;
    EXPECT_EQ(c.x, p.x);
    EXPECT_EQ(c.y, p.y);
}

/* A lost scanner makes every zone unknown; the background stays, and the
 * next scans decide: occupied after on scans with an object, clear after
 * off without. Learning again takes what stands there now as background. */
TEST(Monitor, LostScannerAndLearningAgain)
{
    use270();
    run r(boxzone(), settings(10, 50, 2, 5));
    r.learn(10);
    monitorlost(r.m);
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_UNKNOWN);
    for (int k = 0; k < 4; ++k)
        r.scan(wall(k));
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_UNKNOWN);
    r.scan(wall(4));
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_CLEAR);
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].from, ZONE_UNKNOWN);

    monitorlost(r.m);
    r.scan(laid(0, "FFFF", 2500));
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_UNKNOWN);
    EXPECT_EQ(r.scan(laid(1, "FFFF", 2500)), MONITOR_ARMED);
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_OCCUPIED);

    monitorrelearn(r.m);
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_UNKNOWN);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(r.scan(laid(k, "FFFF", 2500)), MONITOR_LEARNING);
    EXPECT_EQ(r.scan(laid(9, "FFFF", 2500)), MONITOR_LEARNED);
    for (int k = 0; k < 10; ++k)
        r.scan(laid(k, "FFFF", 2500));
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_CLEAR);
}

/* Two zones, one inside the other: an object in both occupies both, its
 * changes one per zone. */
TEST(Monitor, EachZoneItsOwnState)
{
    use270();
    zoneset z = boxzone();
    z.zones.push_back({"far", {{{3200, -500}}, {{3500, -500}}, {{3500, 500}}, {{3200, 500}}}, 3});
    z.zones.push_back({"near", {{{2000, -500}}, {{2800, -500}}, {{2800, 500}}, {{2000, 500}}}, 3});
    run r(z, settings());
    r.learn(10);
    r.scan(laid(0, "FFFF", 2500));
    r.scan(laid(1, "FFFF", 2500));
    EXPECT_EQ(zonestateof(r.m, 0), ZONE_OCCUPIED);
    EXPECT_EQ(zonestateof(r.m, 1), ZONE_CLEAR);
    EXPECT_EQ(zonestateof(r.m, 2), ZONE_OCCUPIED);
    ASSERT_EQ(r.changes.size(), 2u);
    EXPECT_NE(r.changes[0].zone, r.changes[1].zone);
}

/* A point belongs to the zone the viewer's polygon test puts it in, truncated
 * to whole millimetres as the viewer truncates it: probed around every
 * crossing of the outline with a step's ray, millimetre by millimetre, and
 * coarsely elsewhere, on zones around the scanner, behind it, concave, thin,
 * with corners on the rays and fractional corners. */
TEST(Monitor, PlacesPointsAsThePolygonDoes)
{
    use270();
    zoneset z;
    auto polar = [](double r, double deg) {
        return std::array<double, 2>{{r * cos(radians((int)deg)), r * sin(radians((int)deg))}};
    };
    zonedef star{"star", {}, 1};
    for (int k = 0; k < 10; ++k)
        star.corners.push_back(polar(k % 2 ? 1000 : 3000, 36 * k));
    z.zones.push_back(star);
    z.zones.push_back({"u", {{{1000, -1000}}, {{3000, -1000}}, {{3000, 1000}}, {{1000, 1000}}, {{1000, 500}},
                             {{2500, 500}}, {{2500, -500}}, {{1000, -500}}}, 1});
    z.zones.push_back({"behind", {{{-3000, -500}}, {{-1000, -500}}, {{-1000, 500}}, {{-3000, 500}}}, 1});
    z.zones.push_back({"sliver", {polar(1000, 10), polar(5000, 10), {{polar(5000, 10)[0], polar(5000, 10)[1] + 3}}}, 1});
    z.zones.push_back({"onrays", {polar(2000, 20), polar(4000, 20), {{3000, -500}}}, 1});
    z.zones.push_back({"diamond", {{{2000, 0}}, {{2500, 500}}, {{3000, 0}}, {{2500, -500}}}, 1});
    z.zones.push_back({"fraction", {{{1234.5, -789.25}}, {{4321.75, -100.5}}, {{2000.125, 2500.5}}}, 1});
    z.zones.push_back({"all", {{{-1e5, -1e5}}, {{1e5, -1e5}}, {{1e5, 1e5}}, {{-1e5, 1e5}}}, 1});
    run r(z, settings(2, 50, 1, 1));
    std::vector<long> scan((size_t)data_max, 0);
    r.scan(scan);
    r.scan(scan);
    int probes = 0, inside = 0;
    for (int k = params.area_min_; k <= params.area_max_; k += 7) {
        double theta = radians(urg_index2deg(&urg, k)), c = cos(theta), s = sin(theta);
        std::vector<double> ranges;
        for (long v = 20; v < 9000; v += 97)
            ranges.push_back((double)v);
        for (const zonedef &zone : z.zones)
            for (size_t i = 0, j = zone.corners.size() - 1; i < zone.corners.size(); j = i++) {
                double ax = zone.corners[j][0], ay = zone.corners[j][1];
                double ex = zone.corners[i][0] - ax, ey = zone.corners[i][1] - ay;
                double d = c * ey - s * ex;
                if (d == 0)
                    continue;
                double t = (ax * ey - ay * ex) / d, u = (ax * s - ay * c) / d;
                if (u >= -0.01 && u <= 1.01 && t > 30 && t < 9000)
                    for (int dr = -5; dr <= 5; ++dr)
                        ranges.push_back(std::floor(t) + dr);
            }
        for (double v : ranges) {
            scan[(size_t)k] = (long)v;
            r.scan(scan);
            double x, y;
            monitorscore::viewerpoint(k, v, &x, &y);
            for (size_t zi = 0; zi < z.zones.size(); ++zi) {
                bool expect = monitorscore::insidezone(z.zones[zi], x, y);
                ASSERT_EQ(zonestateof(r.m, (int)zi) == ZONE_OCCUPIED, expect)
                    << z.zones[zi].name << ": step " << k << ", range " << v << " at " << x << ", " << y;
                ++probes;
                inside += expect;
            }
        }
        scan[(size_t)k] = 0;
    }
    EXPECT_GT(inside, probes / 10);
}

/* ---- the scripted scenes ------------------------------------------------- */

namespace {

struct noiselevel {
    const char *name;
    scenenoise noise;
};
const noiselevel LOW = {"low", {3, 0.3, 2, 0.5, 1}};
const noiselevel HIGH = {"high", {10, 1, 5, 1, 1}}; /* the most the rule must stand */

struct scenecase {
    const char *name;
    int width;
    int visit;
    noiselevel level;
    int seconds;
    int visits; /* at least, in all zones */
};

const scenecase scenes[] = {
    {"walk_low", 270, SCENE_VISIT_WALK, LOW, 130, 8},     {"walk_high", 270, SCENE_VISIT_WALK, HIGH, 130, 8},
    {"stand_low", 270, SCENE_VISIT_STAND, LOW, 130, 4},   {"stand_high", 270, SCENE_VISIT_STAND, HIGH, 130, 4},
    {"object_low", 270, SCENE_VISIT_OBJECT, LOW, 130, 6}, {"object_high", 270, SCENE_VISIT_OBJECT, HIGH, 130, 6},
    {"warn_low", 270, SCENE_VISIT_WARN, LOW, 130, 3},     {"warn_high", 270, SCENE_VISIT_WARN, HIGH, 130, 3},
    {"tour_240_high", 240, SCENE_VISIT_TOUR, HIGH, 250, 10},
};

/* Cases by name in the test's output. */
void PrintTo(const scenecase &c, std::ostream *os)
{
    *os << c.name;
}

/* What the rule did on a scene, zone by zone. */
struct sceneresult {
    bool made = false; /* the monitor could be made */
    std::vector<std::string> zones;
    std::vector<zonescore> scores;
    std::string trace; /* MONITOR_TRACE's lines */
};

/* The scene c played to the monitor, frame by frame against the scene's truth.
 * Reads the scanner of the program-wide state and changes nothing of it, so
 * that scenes of one scanner play side by side. */
sceneresult playscene(const scenecase &c)
{
    sceneresult result;
    urg_parameter_t p;
    scene_preset(c.width, &p);
    int rate = p.scan_rpm_ / 60;
    zoneset z = scenezones();
    monitorsettings s = {5 * rate, MONITOR_TOLERANCE, MONITOR_ON, MONITOR_OFF};
    zonemonitor *m = newmonitor(&z, &s);
    if (!m)
        return result;
    result.made = true;
    int frames = c.seconds * rate;
    std::vector<std::vector<zonetruth>> truth(z.zones.size());
    std::vector<std::vector<zonestate>> states(z.zones.size());
    std::vector<std::vector<int>> entered(z.zones.size()), cleared(z.zones.size());
    std::vector<long> ranges((size_t)data_max);
    std::vector<zonetruth> now;
    std::vector<zonechange> changes;
    for (int f = 0; f < frames; ++f) {
        scene_scriptscan(&p, SCENE_LOOP, c.visit, &c.level.noise, f, 7, ranges.data());
        changes.clear();
        monitorscan(m, ranges.data(), &changes);
        frametruth(&p, c.visit, &c.level.noise, s.tolerance, f, ranges.data(), z, &now);
        for (const zonechange &ch : changes)
            (ch.state == ZONE_OCCUPIED ? entered : cleared)[(size_t)ch.zone].push_back(f);
        for (size_t zi = 0; zi < z.zones.size(); ++zi) {
            truth[zi].push_back(now[zi]);
            states[zi].push_back(zonestateof(m, (int)zi));
        }
    }
    freemonitor(m);
    for (size_t zi = 0; zi < z.zones.size(); ++zi) {
        for (int f = 1; f < frames; ++f)
            if (truth[zi][f].nearly || states[zi][f] != ZONE_CLEAR) {
                char line[160];
                snprintf(line, sizeof line, "%s %d %c%c %c\n", z.zones[zi].name.c_str(), f,
                         truth[zi][f].nearly ? 'n' : '-', truth[zi][f].clearly ? 'c' : '-',
                         states[zi][f] == ZONE_OCCUPIED ? 'O' : '.');
                result.trace += line;
            }
        result.zones.push_back(z.zones[zi].name);
        result.scores.push_back(scorestates(truth[zi], states[zi], entered[zi], cleared[zi], s.off));
    }
    return result;
}

/* The scenes are played once for the suite, those of one scanner side by
 * side: each takes seconds, and a case only reads its own result. */
class Scripted : public ::testing::TestWithParam<scenecase> {
  public:
    static void SetUpTestSuite()
    {
        played().clear();
        const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        std::vector<const scenecase *> wanted;
        for (const scenecase &c : scenes)
            for (int i = 0; suite && i < suite->total_test_count(); ++i) {
                const ::testing::TestInfo *t = suite->GetTestInfo(i);
                if (t->should_run() && std::string(t->name()) == std::string("HoldsOnEveryVisit/") + c.name)
                    wanted.push_back(&c);
            }
        std::vector<int> widths;
        for (const scenecase *c : wanted)
            if (std::find(widths.begin(), widths.end(), c->width) == widths.end())
                widths.push_back(c->width);
        for (int width : widths) {
            urg_parameter_t p;
            scene_preset(width, &p);
            usescanner(&p, p.area_max_ + 1);
            std::vector<std::pair<const scenecase *, std::future<sceneresult>>> running;
            for (const scenecase *c : wanted)
                if (c->width == width)
                    running.emplace_back(c, std::async(std::launch::async, playscene, std::cref(*c)));
            for (auto &r : running)
                played()[r.first->name] = r.second.get();
        }
    }
    static std::map<std::string, sceneresult> &played()
    {
        static std::map<std::string, sceneresult> results;
        return results;
    }
};

} // namespace

/* No zone occupied with nobody near it; every visit plainly inside for two
 * scans occupies it by the second; held while plainly inside (standing
 * too); one entered and one cleared per visit; clear within off + 1 scans
 * of the zone emptying. */
TEST_P(Scripted, HoldsOnEveryVisit)
{
    const scenecase &c = GetParam();
    ASSERT_EQ(played().count(c.name), 1u);
    const sceneresult &result = played()[c.name];
    ASSERT_TRUE(result.made);
    if (getenv("MONITOR_TRACE"))
        fputs(result.trace.c_str(), stdout);
    int visits = 0;
    for (size_t zi = 0; zi < result.zones.size(); ++zi) {
        const zonescore &sc = result.scores[zi];
        const char *name = result.zones[zi].c_str();
        EXPECT_EQ(scorefaults(sc), "") << name;
        visits += sc.visits;
        if (getenv("MONITOR_SCORES"))
            printf("%s %s: visits %d found %d latency %.2f worst %d false %d extra %d unheld %d lateclear %d lines %lld\n",
                   c.name, name, sc.visits, sc.found, sc.found ? (double)sc.latencysum / sc.found : 0.0,
                   sc.worstlatency, sc.falsealarms, sc.extra, sc.unheld, sc.lateclear, sc.lines);
    }
    EXPECT_EQ(result.zones.size(), scenezones().zones.size());
    EXPECT_GE(visits, c.visits);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Scripted, ::testing::ValuesIn(scenes),
                         [](const ::testing::TestParamInfo<scenecase> &i) { return std::string(i.param.name); });

/* A damaged or odd scanner record, zones far out, and readings no scanner
 * gives: the monitor neither reads outside the scan nor reports anything. */
TEST(Monitor, OddScannersZonesAndReadings)
{
    struct {
        int areamin, areamax, datamax;
    } scanners[] = {{5, 3, 10}, {0, 1080, 500}, {-20, 40, 41}, {0, 0, 1}};
    zoneset z = boxzone();
    z.zones.push_back({"huge", {{{-1e6, -1e6}}, {{1e6, -1e6}}, {{1e6, 1e6}}, {{-1e6, 1e6}}}, 3});
    z.zones.push_back({"line", {{{1000, 0}}, {{2000, 0}}, {{3000, 0}}}, 3});
    z.zones.push_back({"two", {{{1000, 0}}, {{2000, 0}}}, 3});
    for (const auto &sc : scanners) {
        urg_parameter_t p;
        scene_preset(270, &p);
        p.area_min_ = sc.areamin;
        p.area_max_ = sc.areamax;
        usescanner(&p, sc.datamax);
        run r(z, settings(2));
        ASSERT_NE(r.m, nullptr);
        /* Exactly the scan's entries, so that a read beyond them is caught by the sanitizers. */
        std::vector<long> quiet((size_t)sc.datamax, 3000), odd((size_t)sc.datamax, 0);
        for (size_t k = 0; k < odd.size(); ++k)
            odd[k] = k % 3 == 0 ? -5 : k % 3 == 1 ? LONG_MAX : 10;
        r.scan(quiet);
        r.scan(quiet);
        for (int k = 0; k < 5; ++k)
            r.scan(odd);
        for (int zi = 0; zi < 4; ++zi)
            EXPECT_EQ(zonestateof(r.m, zi), ZONE_CLEAR) << sc.areamin << ".." << sc.areamax << " zone " << zi;
    }
    /* Steps learned lost under the huge zone: a reading within reach occupies it. */
    use270();
    run r(z, settings(2));
    std::vector<long> lost((size_t)data_max, 0), near((size_t)data_max, 1000);
    r.scan(lost);
    r.scan(lost);
    r.scan(near);
    r.scan(near);
    EXPECT_EQ(zonestateof(r.m, 1), ZONE_OCCUPIED);
    EXPECT_EQ(zonestateof(r.m, 2), ZONE_CLEAR);
    EXPECT_EQ(zonestateof(r.m, 3), ZONE_CLEAR);
    EXPECT_EQ(zonestateof(r.m, 4), ZONE_UNKNOWN);
    EXPECT_EQ(zonestateof(r.m, -1), ZONE_UNKNOWN);
}
