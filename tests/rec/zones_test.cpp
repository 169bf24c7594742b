/*
 * The zones file, as watch and serve read it: one reader, so one table of
 * mistakes, each refused with the same words by both, naming the file, the
 * zone and the corner, before any scanner is tried (status 2); and what is
 * taken with a note or a warning.
 */
#include "rectool.h"

#include <gtest/gtest.h>

namespace {

const std::string TRIANGLE = "[[1000, 0], [2000, 0], [2000, 500]]";
enum rules { BOTH, BACKGROUND, VIEWER };

struct row {
    std::string text;
    rules rule;          /* the rule or rules the row is read under */
    std::string message; /* after "ZONES" */
};

std::string zonesof(const std::string &corners)
{
    return "{\"zones\": [{\"name\": \"stop\", \"corners\": " + corners + "}]}";
}

const std::string NUL = std::string("{\"corners\": [[1000, 0], [2000, 0], [2000, 500]]}") + '\0' + "garbage";

const std::vector<row> rows = {
    /* Not JSON, or more than a document. */
    {"", BOTH, ":1:1: not JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
    {"{\"corners\": [[1000, 0],\n [2000, 0] [2000, 500]]}", BOTH,
     ":2:12: not JSON: syntax error while parsing array - unexpected '['; expected ']'"},
    {"{\"corners\": " + TRIANGLE + "} {}", BOTH,
     ":1:50: not JSON: syntax error while parsing value - unexpected '{'; expected end of input"},
    {NUL, BOTH, ":1:49: a NUL byte: a zones file is JSON text, with nothing after its document"},
    {"{\"corners\": " + TRIANGLE + ", \"corners\": " + TRIANGLE + "}", BOTH,
     ": \"corners\" is given twice (JSON readers differ on which one counts)"},
    {"{\"zones\": [{\"name\": \"stop\", \"name\": \"warn\", \"corners\": []}]}", BOTH,
     ": \"zones\"[0]: \"name\" is given twice (JSON readers differ on which one counts)"},
    {"[[[[[[[[[[1000]]]]]]]]]]", BOTH, ": nested deeper than a zones file goes (8 levels), at [0][0][0][0][0][0][0][0]"},
    /* The document's keys. */
    {"[[1000, 0], [2000, 0], [2000, 500]]", BOTH,
     ": no \"zones\" and no \"corners\": a zones file is {\"zones\": [{\"name\": \"stop\", \"corners\": [[x, y], "
     "...]}, ...]} or {\"corners\": [[x, y], ...]}"},
    {"{\"corners\": " + TRIANGLE + ", \"min_points\": 3}", BOTH,
     ": unknown key \"min_points\": a zones file is {\"zones\": [{\"name\": \"stop\", \"corners\": [[x, y], ...]}, "
     "...]} or {\"corners\": [[x, y], ...]}"},
    {"{\"corners\": " + TRIANGLE + ", \"zones\": []}", BOTH,
     ": \"zones\" and \"corners\" both given: a file with \"zones\" gives each zone's corners in it"},
    {"{\"zones\": {}}", BOTH,
     ": \"zones\" is not a list of zones: a zones file is {\"zones\": [{\"name\": \"stop\", \"corners\": [[x, y], "
     "...]}, ...]} or {\"corners\": [[x, y], ...]}"},
    {"{\"zones\": []}", BACKGROUND, ": \"zones\" holds 0 zones; a zones file has 1 to 16"},
    /* The zones. */
    {"{\"zones\": [{\"name\": \"a\", \"corners\": " + TRIANGLE + "}" +
         [] {
             std::string more;
             for (int k = 0; k < 16; ++k)
                 more += ", {\"name\": \"z" + std::to_string(k) + "\", \"corners\": " + TRIANGLE + "}";
             return more;
         }() +
         "]}",
     BACKGROUND, ": \"zones\" holds 17 zones; a zones file has 1 to 16"},
    {"{\"zones\": [{\"name\": \"a\", \"corners\": " + TRIANGLE + "}, {\"name\": \"b\", \"corners\": " +
         TRIANGLE + "}]}",
     VIEWER, ": \"zones\" holds 2 zones; the viewer's rule watches one"},
    {"{\"zones\": [[1000, 0]]}", BOTH, ": zone 1 (\"zones\"[0]): not a zone {\"name\": ..., \"corners\": [[x, y], ...]}"},
    {"{\"zones\": [{\"name\": \"stop\", \"corners\": " + TRIANGLE + ", \"colour\": 1}]}", BOTH,
     ": zone 1 (\"zones\"[0]): unknown key \"colour\": a zone holds \"name\", \"corners\" and \"min_points\""},
    {"{\"zones\": [{\"corners\": " + TRIANGLE + "}]}", BOTH, ": zone 1 (\"zones\"[0]): no \"name\""},
    {"{\"zones\": [{\"name\": 7, \"corners\": " + TRIANGLE + "}]}", BOTH,
     ": zone 1 (\"zones\"[0]): the name is not a string"},
    {"{\"zones\": [{\"name\": \"\", \"corners\": " + TRIANGLE + "}]}", BOTH,
     ": zone 1 (\"zones\"[0]): the name is empty; a name is 1 to 32 of A-Z, a-z, 0-9, _ and -"},
    {"{\"zones\": [{\"name\": \"stop/1\", \"corners\": " + TRIANGLE + "}]}", BOTH,
     ": zone 1 (\"zones\"[0]): the name \"stop/1\" is not 1 to 32 of A-Z, a-z, 0-9, _ and - (it becomes a topic and "
     "a key)"},
    {std::string("{\"zones\": [{\"name\": \"") + std::string(33, 'a') + "\", \"corners\": " + TRIANGLE + "}]}", BOTH,
     ": zone 1 (\"zones\"[0]): the name \"" + std::string(33, 'a') +
         "\" is not 1 to 32 of A-Z, a-z, 0-9, _ and - (it becomes a topic and a key)"},
    {"{\"zones\": [{\"name\": \"stop\", \"corners\": " + TRIANGLE + "}, {\"name\": \"stop\", \"corners\": " +
         TRIANGLE + "}]}",
     BACKGROUND, ": zone 2 (\"zones\"[1]): the name \"stop\" is another zone's too; names are unique"},
    {"{\"zones\": [{\"name\": \"stop\"}]}", BOTH, ": zone \"stop\": no \"corners\""},
    {"{\"zones\": [{\"name\": \"stop\", \"corners\": " + TRIANGLE + ", \"min_points\": 0}]}", BOTH,
     ": zone \"stop\": \"min_points\" is not a whole number from 1 to 1000"},
    {"{\"zones\": [{\"name\": \"stop\", \"corners\": " + TRIANGLE + ", \"min_points\": 2.5}]}", BOTH,
     ": zone \"stop\": \"min_points\" is not a whole number from 1 to 1000"},
    /* The corners, as watch has always named them. */
    {"{\"corners\": 3}", BOTH, ": \"corners\" is not a list of [x, y] pairs"},
    {"{\"corners\": [[1000, 0], [2000, 0]]}", BACKGROUND, ": \"corners\" holds 2 corners; a zone has 3 to 64"},
    {"{\"corners\": [[1000, 0], [2000, 0]]}", VIEWER,
     ": \"corners\" holds 2 corners; a zone has 3 to 9 (the viewer's 10 slots, the last one for the press that closes "
     "it)"},
    {"{\"corners\": [[1000,0],[2000,0],[3000,0],[3000,1000],[3000,2000],[2000,2000],[1000,2000],[1000,1500],"
     "[1000,1000],[1000,600]]}",
     VIEWER,
     ": \"corners\" holds 10 corners; a zone has 3 to 9 (the viewer's 10 slots, the last one for the press that "
     "closes it)"},
    {[] {
         std::string c = "{\"corners\": [";
         for (int k = 0; k < 65; ++k)
             c += (k ? ", [" : "[") + std::to_string(1000 + 10 * k) + ", " + std::to_string(k * k) + "]";
         return c + "]}";
     }(),
     BACKGROUND, ": \"corners\" holds 65 corners; a zone has 3 to 64"},
    {"{\"corners\": [[1000, 0], [2000, 0], [1000, 0]]}", BACKGROUND,
     ": \"corners\" holds 3 corners, the last repeating the first; a zone has 3 to 64 besides it"},
    {"{\"corners\": [[1000, 0], [2000, 0, 1], [2000, 500]]}", BOTH, ": corner 2 (\"corners\"[1]) is not a pair [x, y]"},
    {"{\"corners\": [[1000, 0], [2000, 0], {\"x\": 1}]}", BOTH, ": corner 3 (\"corners\"[2]) is not a pair [x, y]"},
    {"{\"corners\": [[1000, 0], [2000, \"0\"], [2000, 500]]}", BOTH, ": corner 2 (\"corners\"[1]): y is not a number"},
    {"{\"corners\": [[1000, 0], [2000, 0], [1e400, 500]]}", BOTH, ":1:37: 1e400 is not a finite number"},
    {"{\"corners\": [[1000, 0], [2000, 0], [2000, -2e6]]}", BOTH,
     ": corner 3 (\"corners\"[2]): y is not a finite number within 1000000 mm"},
    {"{\"corners\": [[1000, 0], [2000, 0], [2000, 1000000.5]]}", BOTH,
     ": corner 3 (\"corners\"[2]): y is not a finite number within 1000000 mm"},
    /* Whole numbers beyond 64 bits, and the most negative one: refused, not wrapped. */
    {"{\"corners\": [[18446744073709549816, 0], [2000, 0], [2000, 500]]}", BOTH,
     ": corner 1 (\"corners\"[0]): x is not a finite number within 1000000 mm"},
    {"{\"corners\": [[1000, -9223372036854775808], [2000, 0], [2000, 500]]}", BOTH,
     ": corner 1 (\"corners\"[0]): y is not a finite number within 1000000 mm"},
    {"{\"corners\": [[1000, 0], [2000, 0], [99999999999999999999999, 500]]}", BOTH,
     ": corner 3 (\"corners\"[2]): x is not a finite number within 1000000 mm"},
    {zonesof("[[1000, 0], [2000, 0], [2000, -2e6]]"), BOTH,
     ": zone \"stop\": corner 3 (\"zones\"[0][\"corners\"][2]): y is not a finite number within 1000000 mm"},
    /* No floor inside. */
    {"{\"corners\": [[1000, 0], [2000, 0], [3000, 0]]}", BOTH,
     ": the corners lie on one line: the zone holds no floor and could never report"},
    {zonesof("[[1000, 1000], [1500.5, 1500.5], [3000, 3000], [2000, 2000]]"), BACKGROUND,
     ": zone \"stop\": the corners lie on one line: the zone holds no floor and could never report"},
    {zonesof("[[1000, 0], [1000, 0], [1000, 0], [1000, 0]]"), BACKGROUND,
     ": zone \"stop\": the corners lie on one line: the zone holds no floor and could never report"},
    /* The viewer's own limits, with the likely cause. */
    {"{\"corners\": [[1000, 0], [0, 900], [2000, 500]]}", VIEWER,
     ": corner 2 (\"corners\"[1]): x = 0 is the sensor's own row, which the viewer takes for an empty slot"},
    {"{\"corners\": [[1000, 0], [1200, 100], [2000, 500]]}", VIEWER,
     ": corner 2 (\"corners\"[1]) lies within 250 mm of corner 1, where the viewer would close the zone"},
    {"{\"corners\": [[0.6, -0.4], [1.8, -0.4], [1.8, 0.4], [0.6, 0.4]]}", VIEWER,
     ": corner 2 (\"corners\"[1]) lies within 250 mm of corner 1, where the viewer would close the zone; corners are "
     "in millimetres (1.5 m is 1500)"},
    {zonesof("[[1000, 0], [2000, 0], [2000, 500], [1000, 0]]"), VIEWER,
     ": zone \"stop\": corner 4 (\"zones\"[0][\"corners\"][3]) lies within 250 mm of corner 1, where the viewer "
     "would close the zone; leave out the closing corner: the zone closes by itself"},
};

/* What watch and serve say of a zones file under a rule, before any scanner:
 * none is there to try (port 1). */
struct said {
    int status;
    std::string err, out;
};
said watchsays(const std::string &zones, bool viewer)
{
    std::vector<std::string> args = {VARDELLO_REC_BIN, "watch", zones, "--live", "--tcp", "127.0.0.1:1"};
    if (viewer)
        args.insert(args.end(), {"--rule", "viewer"});
    /* A file taken goes on to connect, again and again: stopped here. */
    outcome o = runcommand(args, 10);
    return {o.status, o.err, o.out};
}
said servesays(const std::string &zones, bool viewer)
{
    std::vector<std::string> args = {VARDELLO_REC_BIN, "serve", "--live", "--tcp", "127.0.0.1:1", "--zone", zones,
                                     "--listen", "127.0.0.1:0"};
    if (viewer)
        args.insert(args.end(), {"--rule", "viewer"});
    outcome o = runcommand(args, 10);
    return {o.status, o.err, o.out};
}

TEST(ZonesFile, EachMistakeRefusedAlikeByWatchAndServeBeforeAnyScan)
{
    std::string dir = scratchdir();
    std::string zones = dir + "/zones.json";
    for (const row &r : rows) {
        writefile(zones, r.text);
        for (bool viewer : {false, true}) {
            if ((r.rule == BACKGROUND && viewer) || (r.rule == VIEWER && !viewer))
                continue;
            SCOPED_TRACE(r.text.substr(0, 200) + (viewer ? " (viewer)" : " (background)"));
            said s = servesays(zones, viewer);
            EXPECT_EQ(s.status, 2);
            EXPECT_EQ(s.err, "vardello-rec serve: " + zones + r.message + "\n");
            said w = watchsays(zones, viewer);
            EXPECT_EQ(w.status, 2);
            EXPECT_EQ(w.err, "vardello-rec: " + zones + r.message + "\n");
            EXPECT_EQ(w.out, "");
        }
    }
    said missing = servesays(dir + "/none.json", false);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "vardello-rec serve: " + dir + "/none.json: cannot open: No such file or directory\n");
}

/* What is taken, with what is said of it: the note or warning, and the run goes on. */
TEST(ZonesFile, ClosingCornerDroppedAndOddOutlinesTakenWithAWarning)
{
    std::string dir = scratchdir();
    std::string zones = dir + "/zones.json";
    std::string room = dir + "/room.rec";
    writefile(room, simulated(3, 1));
    struct taken {
        std::string text;
        bool viewer;
        const char *said; /* after "ZONES" */
    };
    const taken cases[] = {
        {zonesof("[[1000, 0], [2000, 0], [2000, 500], [1000, 0]]"), false,
         ": zone \"stop\": note: corner 4 (\"zones\"[0][\"corners\"][3]) repeats corner 1 and is left out: a zone "
         "closes by itself"},
        {"{\"corners\": [[1000, -2000], [4000, 2000], [4000, -2000], [1000, 2000]]}", true,
         ": warning: the edge from corner 1 to 2 crosses the edge from corner 3 to 4; the point-in-polygon rule "
         "decides what is inside, as in the viewer"},
        {"{\"corners\": [[0.6, -0.4], [1.8, -0.4], [1.8, 0.4], [0.6, 0.4]]}", false,
         ": warning: the zone spans only 1.2 by 0.8 mm; corners are in millimetres (1.5 m is 1500)"},
        {zonesof("[[1000, 0], [2000, 0], [2000, 500]], \"min_points\": 5"), true,
         ": zone \"stop\": note: \"min_points\" does not count under the viewer's rule, which reports every new "
         "point"},
    };
    for (const taken &t : cases) {
        SCOPED_TRACE(t.text);
        writefile(zones, t.text);
        std::vector<std::string> args = {"serve", room, "--zone", zones, "--listen", "127.0.0.1:0", "--rate", "100"};
        if (t.viewer)
            args.insert(args.end(), {"--rule", "viewer"});
        outcome o = rec(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(lines(o.err).at(0), "vardello-rec serve: " + zones + t.said);
        EXPECT_NE(o.err.find("3 frames served"), std::string::npos) << o.err;
    }
}

/* The recording's scanner sees 240 degrees ahead to 5.6 m: a zone behind it,
 * or wholly beyond its reach, is taken with a warning; one it can see in
 * part is not. */
TEST(ZonesFile, ZoneTheScannerCannotSeeIsWarnedOf)
{
    std::string dir = scratchdir();
    std::string zones = dir + "/zones.json";
    std::string room = dir + "/room.rec";
    writefile(room, simulated(3, 1));
    struct reach {
        const char *corners;
        const char *warning; /* null: none */
    };
    const reach cases[] = {
        {"[[-1000, -400], [-1800, -400], [-1800, 400], [-1000, 400]]",
         "zone \"stop\" lies wholly outside what the scanner sees (steps 44 to 725, from -119.5 to 119.9 degrees, x "
         "ahead, y to the left): behind it, or between its steps; it can never report"},
        {"[[100000, -400], [180000, -400], [180000, 400], [100000, 400]]",
         "zone \"stop\" lies wholly beyond the scanner's reach of 5600 mm (its nearest point in view is 100000 mm "
         "away): it can never report"},
        {"[[5000, -400], [9000, -400], [9000, 400], [5000, 400]]", nullptr},
        {"[[-3000, -3000], [3000, -3000], [3000, 3000], [-3000, 3000]]", nullptr},
    };
    for (const reach &c : cases) {
        SCOPED_TRACE(c.corners);
        writefile(zones, zonesof(c.corners));
        outcome o = rec({"serve", room, "--zone", zones, "--listen", "127.0.0.1:0", "--rate", "100"});
        EXPECT_EQ(o.status, 0) << o.err;
        if (c.warning)
            EXPECT_EQ(lines(o.err).at(0), "vardello-rec serve: " + zones + ": warning: " + c.warning);
        else
            EXPECT_EQ(o.err.find("warning"), std::string::npos) << o.err;
    }
}

} // namespace
