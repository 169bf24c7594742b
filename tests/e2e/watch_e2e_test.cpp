/*
 * The headless watch against the viewer: a zone clicked into the real window
 * while a recording plays, and the same corners written into a zone file for
 * vardello-rec watch. Both must learn the same background and report the
 * same points in the same frames, in the same order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "Vardello.h"
#include "harness.h"
#include "scene.h"

namespace {

enum {
    /* Scans with every echo lost lead the recording: nothing stands in the
     * zone while the clicks go in, so it makes no difference to the learning
     * in which of these frames the viewer's zone closes. */
    EMPTY = 40,
    VISIT = 110,
    ENTERS = 40,
    SEED = 7
};

/* The visitor zone of the viewer's own zone test, and its closing press. */
const pixel corners[] = {{660, 320}, {660, 110}, {500, 50}, {450, 50}, {540, 320}};
const pixel closing = {672, 332};

struct spot {
    int frame, x, y;
    bool operator==(const spot &o) const { return frame == o.frame && x == o.x && y == o.y; }
};
std::ostream &operator<<(std::ostream &o, const spot &s)
{
    return o << "frame " << s.frame << " (" << s.x << ", " << s.y << ")";
}

TEST(Watch, ReportsWhatTheViewerReportsForTheSameZone)
{
    std::string dir = scratchdir();
    urg_parameter_t p;
    ASSERT_EQ(scene_preset(240, &p), 0);
    std::vector<frame> frames;
    for (int k = 0; k < EMPTY; ++k)
        frames.push_back({0, 0, 0, std::vector<long>(urg240.data_max, 0)});
    for (int k = 0; k < VISIT; ++k) {
        frame f = {0, 0, 0, std::vector<long>(urg240.data_max, 0)};
        scene_walkscan(&p, ENTERS, k, SEED, f.ranges.data());
        frames.push_back(f);
    }
    std::string rec = dir + "/visit.rec";
    writerec(rec, urg240, frames);

    running r = start({"-i", rec, "-p", "1"});
    std::string window = findwindow(20);
    ASSERT_FALSE(window.empty());
    for (const pixel &c : corners)
        click(window, c.column, c.row);
    click(window, closing.column, closing.row);
    /* Taken at the start of the next frame at the latest: still an empty one. */
    ASSERT_LT(count(outputsofar(r), "numelements adesso vale"), EMPTY - 1) << "the clicks came too late";
    outcome o = finish(r, 60);
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<consoleframe> console;
    std::string rest;
    ASSERT_TRUE(readconsole(o.out, &console, &rest)) << rest.substr(0, 200);
    ASSERT_EQ(console.size(), frames.size());
    std::vector<spot> viewer;
    for (size_t k = 0; k < console.size(); ++k)
        for (const report &rep : console[k].reports)
            viewer.push_back({(int)k, rep.x, rep.y});

    /* The corners as the presses make them: x = 5000 - 10 row, y = 6000 - 10 column. */
    std::ostringstream zone;
    zone << "{\"corners\": [";
    for (size_t k = 0; k < sizeof corners / sizeof corners[0]; ++k)
        zone << (k ? ", " : "") << "[" << 5000 - 10 * corners[k].row << ", " << 6000 - 10 * corners[k].column << "]";
    zone << "]}\n";
    writefile(dir + "/zone.json", zone.str());
    int status = -1;
    std::string events = capture(std::string("'") + VARDELLO_REC_BIN + "' watch '" + dir + "/zone.json' '" + rec +
                                     "' -p 1 --rule viewer",
                                 &status);
    EXPECT_EQ(status, 3);
    std::vector<spot> watch;
    std::regex form(R"re(\{"frame":(\d+),"step":\d+,"x":(-?\d+),"y":(-?\d+),"time":"[^"]+"\})re");
    std::istringstream in(events);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        watch.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
    }
    EXPECT_GE(viewer.size(), 20u) << "the viewer reported too little to compare";
    EXPECT_EQ(watch, viewer);
}

} // namespace
