/*
 * The zones file: reading and checking it, for both rules. One reader for
 * watch, serve and the service, so that a file means the same everywhere
 * and is refused with the same words. Everything is checked before a scan
 * is taken; a refusal names the file, the zone and the corner.
 */
#include "zones.h"

#include "rec.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using json = nlohmann::json;

/* Far beyond any scanner's reach, and well inside an int for the zone pass. */
const double CORNER_LIMIT = 1e6;
/* A zones file is a few lines; anything much larger is something else. */
const long long ZONES_FILE_LIMIT = 1 << 20;
enum {
    MAX_ZONES = 16,
    MIN_CORNERS = 3,
    MAX_CORNERS = 64,
    NAME_LIMIT = 32,
    DEFAULT_MIN_POINTS = 3,
    MAX_MIN_POINTS = 1000,
    /* {"zones": [{"corners": [[x, y]]}]} is five levels deep; the limit
     * keeps a hostile file from costing more than its size. */
    MAX_DEPTH = 8
};
/* A zone that fits in this span on both axes was most likely written in metres. */
const double METRES_SPAN = 100;

/* Line and column (from 1) of byte offset at in text. */
void lineandcolumn(const std::string &text, size_t at, int *line, int *column)
{
    *line = 1;
    *column = 1;
    for (size_t k = 0; k < at && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++*line;
            *column = 1;
        } else {
            ++*column;
        }
    }
}

/* The side of c from the line through a and b: -1, 0 or 1. */
int side(const double *a, const double *b, const double *c)
{
    double cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    return (cross > 0) - (cross < 0);
}

bool between(double a, double b, double v)
{
    return std::min(a, b) <= v && v <= std::max(a, b);
}

/* Whether the segments pq and rs share a point. */
bool crossing(const double *p, const double *q, const double *r, const double *s)
{
    int d1 = side(p, q, r), d2 = side(p, q, s), d3 = side(r, s, p), d4 = side(r, s, q);
    if (d1 * d2 < 0 && d3 * d4 < 0)
        return true;
    auto on = [](const double *a, const double *b, const double *c) {
        return side(a, b, c) == 0 && between(a[0], b[0], c[0]) && between(a[1], b[1], c[1]);
    };
    return on(p, q, r) || on(p, q, s) || on(r, s, p) || on(r, s, q);
}

/* Whether every corner lies on one line (or on one point): such a zone
 * holds no floor, and so can never report. */
bool collinear(const std::vector<std::array<double, 2>> &c)
{
    size_t far = 0;
    double farthest = 0;
    for (size_t k = 1; k < c.size(); ++k) {
        double d = std::hypot(c[k][0] - c[0][0], c[k][1] - c[0][1]);
        if (d > farthest) {
            farthest = d;
            far = k;
        }
    }
    if (farthest == 0)
        return true;
    for (const auto &p : c) {
        double cross = (c[far][0] - c[0][0]) * (p[1] - c[0][1]) - (c[far][1] - c[0][1]) * (p[0] - c[0][0]);
        /* The distance from the line, to within the doubles' rounding. */
        if (std::fabs(cross) / farthest > 1e-6)
            return false;
    }
    return true;
}

bool goodname(const std::string &name)
{
    if (name.empty() || name.size() > NAME_LIMIT)
        return false;
    for (char ch : name)
        if (!(std::isalnum((unsigned char)ch) || ch == '_' || ch == '-'))
            return false;
    return true;
}

/* What the parser's callback found wrong: a key given twice, or nesting
 * deeper than a zones file goes. */
struct refusal {
    std::string message;
};

/* The JSON path of the parser's place, "zones"[0]["corners"], for messages. */
struct level {
    bool object;
    std::set<std::string> keys;
    std::string key; /* the object's latest key */
    long index = 0;  /* the array's elements so far */
};

std::string pathof(const std::vector<level> &stack, size_t levels)
{
    std::string path;
    for (size_t k = 0; k < levels; ++k) {
        if (stack[k].object)
            path += (path.empty() ? "" : "[") + json(stack[k].key).dump() + (path.empty() ? "" : "]");
        else
            path += "[" + std::to_string(stack[k].index - 1) + "]";
    }
    return path;
}

/* The whole text as JSON, or a message (without the file's name in front,
 * but with a place after it when the parser gives one: ":L:C: ..."). */
bool parse(const std::string &text, json *doc, std::string *why)
{
    for (size_t at = 0; at < text.size(); ++at)
        if (text[at] == '\0') {
            /* The parser would take a NUL for the end of the text and
             * ignore what follows. */
            int line, column;
            lineandcolumn(text, at, &line, &column);
            *why = ":" + std::to_string(line) + ":" + std::to_string(column) +
                   ": a NUL byte: a zones file is JSON text, with nothing after its document";
            return false;
        }
    std::vector<level> stack;
    auto callback = [&stack](int, json::parse_event_t event, json &parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            if (!stack.empty() && !stack.back().object)
                ++stack.back().index;
            if (stack.size() >= MAX_DEPTH)
                throw refusal{": nested deeper than a zones file goes (" + std::to_string((int)MAX_DEPTH) +
                              " levels), at " + pathof(stack, stack.size())};
            stack.push_back(level{event == json::parse_event_t::object_start, {}, {}, 0});
            break;
        case json::parse_event_t::key: {
            level &l = stack.back();
            l.key = parsed.get<std::string>();
            if (!l.keys.insert(l.key).second) {
                std::string where = pathof(stack, stack.size() - 1);
                throw refusal{": " + (where.empty() ? "" : where + ": ") + json(l.key).dump() +
                              " is given twice (JSON readers differ on which one counts)"};
            }
            break;
        }
        case json::parse_event_t::value:
            if (!stack.empty() && !stack.back().object)
                ++stack.back().index;
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            stack.pop_back();
            break;
        }
        return true;
    };
    try {
        *doc = json::parse(text, callback);
    } catch (const refusal &r) {
        *why = r.message;
        return false;
    } catch (const json::parse_error &e) {
        int line, column;
        lineandcolumn(text, e.byte > 0 ? e.byte - 1 : 0, &line, &column);
        /* The library's reason, without its own numbering and place. */
        std::string reason = e.what();
        size_t at = reason.find(": ", reason.find("parse error"));
        reason = at == std::string::npos ? reason : reason.substr(at + 2);
        *why = ":" + std::to_string(line) + ":" + std::to_string(column) + ": not JSON: " + reason;
        return false;
    } catch (const json::out_of_range &e) {
        /* A number beyond a double: the library names it, not its place. */
        std::string reason = e.what();
        size_t open = reason.find('\''), close = reason.rfind('\'');
        std::string number = open < close ? reason.substr(open + 1, close - open - 1) : "a number";
        size_t at = open < close ? text.find(number) : std::string::npos;
        int line = 1, column = 1;
        if (at != std::string::npos)
            lineandcolumn(text, at, &line, &column);
        *why = ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + number + " is not a finite number";
        return false;
    }
    return true;
}

/* One zone's checks, for the rule; messages start with the file's name and
 * the zone's label ("zone \"stop\": ", or nothing for a bare {"corners"}). */
struct checker {
    const char *file;
    zonerule rule;

    bool refuse(const std::string &label, const char *format, ...) const __attribute__((format(printf, 3, 4)))
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        complain("%s: %s%s", file, label.c_str(), text);
        return false;
    }

    /* corners is the zone's "corners"; path its JSON path, for the places. */
    bool corners(const json &list, const std::string &label, const std::string &path, zonedef *z) const
    {
        if (!list.is_array())
            return refuse(label, "%s is not a list of [x, y] pairs", path.c_str());
        size_t count = list.size();
        bool viewer = rule == RULE_VIEWER;
        size_t most = viewer ? ZONE_SLOTS - 1 : MAX_CORNERS + 1;
        if (count < MIN_CORNERS || count > most)
            return toomany(label, path, count, false);
        z->corners.clear();
        for (size_t k = 0; k < count; ++k) {
            const json &c = list[k];
            std::string place = "corner " + std::to_string(k + 1) + " (" + path + "[" + std::to_string(k) + "])";
            if (!c.is_array() || c.size() != 2)
                return refuse(label, "%s is not a pair [x, y]", place.c_str());
            double v[2];
            for (int j = 0; j < 2; ++j) {
                const char *axis = j == 0 ? "x" : "y";
                if (!c[j].is_number())
                    return refuse(label, "%s: %s is not a number", place.c_str(), axis);
                /* Whole numbers beyond 64 bits come as doubles too, and
                 * every one of them is far beyond the limit. */
                v[j] = c[j].get<double>();
                if (!std::isfinite(v[j]) || std::fabs(v[j]) > CORNER_LIMIT)
                    return refuse(label, "%s: %s is not a finite number within %.0f mm", place.c_str(), axis,
                                  CORNER_LIMIT);
            }
            if (viewer) {
                /* The slots hold floats: the corner as the viewer would hold it. */
                float x = (float)v[0], y = (float)v[1];
                if (x == 0)
                    return refuse(label, "%s: x = 0 is the sensor's own row, which the viewer takes for an empty slot",
                                  place.c_str());
                /* As the zone pass measures it: a press this near the first
                 * corner closes the zone instead of adding a corner. */
                if (k > 0) {
                    point first = {(int)z->corners[0][0], (int)z->corners[0][1]};
                    point here = {(int)x, (int)y};
                    if (ppdistance(first, here) <= ZONE_CLOSE_DISTANCE)
                        return refuse(label, "%s lies within %d mm of corner 1, where the viewer would close the zone%s",
                                      place.c_str(), (int)ZONE_CLOSE_DISTANCE,
                                      likelycause(list, k, x == z->corners[0][0] && y == z->corners[0][1]).c_str());
                }
                v[0] = x;
                v[1] = y;
            }
            z->corners.push_back({v[0], v[1]});
        }
        /* GeoJSON's habit: the ring closed by repeating its first corner. */
        bool dropped = !viewer && z->corners.back() == z->corners.front();
        if (dropped)
            z->corners.pop_back();
        if (z->corners.size() < MIN_CORNERS || z->corners.size() > MAX_CORNERS)
            return toomany(label, path, count, dropped);
        if (!shape(label, z))
            return false;
        if (dropped)
            complain("%s: %snote: corner %zu (%s[%zu]) repeats corner 1 and is left out: a zone closes by itself",
                     file, label.c_str(), count, path.c_str(), count - 1);
        return true;
    }

    bool toomany(const std::string &label, const std::string &path, size_t count, bool closed) const
    {
        if (rule == RULE_VIEWER)
            return refuse(label,
                          "%s holds %zu corner%s; a zone has 3 to %d (the viewer's %d slots, the last one for the "
                          "press that closes it)",
                          path.c_str(), count, count == 1 ? "" : "s", ZONE_SLOTS - 1, ZONE_SLOTS);
        if (closed)
            return refuse(label, "%s holds %zu corners, the last repeating the first; a zone has %d to %d besides it",
                          path.c_str(), count, (int)MIN_CORNERS, (int)MAX_CORNERS);
        return refuse(label, "%s holds %zu corner%s; a zone has %d to %d", path.c_str(), count, count == 1 ? "" : "s",
                      (int)MIN_CORNERS, (int)MAX_CORNERS);
    }

    /* Why a corner may lie by the first: a ring closed on its first corner,
     * or a zone written in metres. */
    static std::string likelycause(const json &list, size_t k, bool same)
    {
        if (same && k + 1 == list.size())
            return "; leave out the closing corner: the zone closes by itself";
        double span = 0;
        for (size_t j = 0; j < list.size() && j <= k; ++j)
            span = std::max({span, std::fabs(list[j][0].get<double>()), std::fabs(list[j][1].get<double>())});
        if (span < METRES_SPAN)
            return "; corners are in millimetres (1.5 m is 1500)";
        return "";
    }

    /* What the corners make: an outline with floor inside; a crossing one
     * is taken, with a warning. */
    bool shape(const std::string &label, const zonedef *z) const
    {
        std::vector<std::array<double, 2>> at = z->corners;
        /* The zone pass truncates the viewer's slots to whole millimetres. */
        if (rule == RULE_VIEWER)
            for (auto &c : at)
                c = {std::trunc(c[0]), std::trunc(c[1])};
        if (collinear(at))
            return refuse(label, "the corners lie on one line: the zone holds no floor and could never report");
        size_t count = at.size();
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j) {
                size_t i2 = (i + 1) % count, j2 = (j + 1) % count;
                /* Neighbouring edges share a corner: only crossings elsewhere count. */
                if (j == i2 || i == j2)
                    continue;
                if (crossing(at[i].data(), at[i2].data(), at[j].data(), at[j2].data())) {
                    complain("%s: %swarning: the edge from corner %zu to %zu crosses the edge from corner %zu to %zu; "
                             "the point-in-polygon rule decides what is inside, as in the viewer",
                             file, label.c_str(), i + 1, i2 + 1, j + 1, j2 + 1);
                    i = count;
                    break;
                }
            }
        if (rule == RULE_BACKGROUND) {
            double lo[2] = {at[0][0], at[0][1]}, hi[2] = {at[0][0], at[0][1]};
            for (const auto &c : at)
                for (int j = 0; j < 2; ++j) {
                    lo[j] = std::min(lo[j], c[j]);
                    hi[j] = std::max(hi[j], c[j]);
                }
            if (hi[0] - lo[0] < METRES_SPAN && hi[1] - lo[1] < METRES_SPAN)
                complain("%s: %swarning: the zone spans only %g by %g mm; corners are in millimetres (1.5 m is 1500)",
                         file, label.c_str(), hi[0] - lo[0], hi[1] - lo[1]);
        }
        return true;
    }

    bool zone(const json &j, size_t index, std::set<std::string> *names, zonedef *z) const
    {
        std::string path = "\"zones\"[" + std::to_string(index) + "]";
        std::string label = "zone " + std::to_string(index + 1) + " (" + path + "): ";
        if (!j.is_object())
            return refuse(label, "not a zone {\"name\": ..., \"corners\": [[x, y], ...]}");
        for (auto it = j.begin(); it != j.end(); ++it)
            if (it.key() != "name" && it.key() != "corners" && it.key() != "min_points")
                return refuse(label, "unknown key %s: a zone holds \"name\", \"corners\" and \"min_points\"",
                              json(it.key()).dump().c_str());
        if (!j.contains("name"))
            return refuse(label, "no \"name\"");
        if (!j["name"].is_string())
            return refuse(label, "the name is not a string");
        z->name = j["name"].get<std::string>();
        if (z->name.empty())
            return refuse(label, "the name is empty; a name is 1 to %d of A-Z, a-z, 0-9, _ and -", (int)NAME_LIMIT);
        if (!goodname(z->name))
            return refuse(label, "the name %s is not 1 to %d of A-Z, a-z, 0-9, _ and - (it becomes a topic and a key)",
                          json(z->name).dump(-1, ' ', true, json::error_handler_t::replace).c_str(), (int)NAME_LIMIT);
        if (!names->insert(z->name).second)
            return refuse(label, "the name \"%s\" is another zone's too; names are unique", z->name.c_str());
        label = "zone \"" + z->name + "\": ";
        z->minpoints = DEFAULT_MIN_POINTS;
        if (j.contains("min_points")) {
            const json &m = j["min_points"];
            if (!(m.is_number_integer() || m.is_number_unsigned()) || m.get<double>() < 1 ||
                m.get<double>() > MAX_MIN_POINTS)
                return refuse(label, "\"min_points\" is not a whole number from 1 to %d", (int)MAX_MIN_POINTS);
            z->minpoints = m.get<int>();
            if (rule == RULE_VIEWER)
                complain("%s: %snote: \"min_points\" does not count under the viewer's rule, which reports every new "
                         "point",
                         file, label.c_str());
        }
        if (!j.contains("corners"))
            return refuse(label, "no \"corners\"");
        return corners(j["corners"], label, path + "[\"corners\"]", z);
    }
};

} // namespace

bool readzones(const char *name, zonerule rule, zoneset *z)
{
    FILE *f = openregular(name);
    if (!f)
        return false;
    std::string text;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0 && (long long)text.size() <= ZONES_FILE_LIMIT)
        text.append(block, n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        complain("%s: cannot read: %s", name, strerror(errno ? errno : EIO));
        return false;
    }
    if ((long long)text.size() > ZONES_FILE_LIMIT) {
        complain("%s: not a zones file: longer than %lld bytes", name, ZONES_FILE_LIMIT);
        return false;
    }
    json doc;
    std::string why;
    if (!parse(text, &doc, &why)) {
        complain("%s%s", name, why.c_str());
        return false;
    }
    const char *form = "a zones file is {\"zones\": [{\"name\": \"stop\", \"corners\": [[x, y], ...]}, ...]} or "
                       "{\"corners\": [[x, y], ...]}";
    if (!doc.is_object() || (!doc.contains("zones") && !doc.contains("corners"))) {
        complain("%s: no \"zones\" and no \"corners\": %s", name, form);
        return false;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "zones" && it.key() != "corners") {
            complain("%s: unknown key %s: %s", name,
                     json(it.key()).dump(-1, ' ', true, json::error_handler_t::replace).c_str(), form);
            return false;
        }
    if (doc.contains("zones") && doc.contains("corners")) {
        complain("%s: \"zones\" and \"corners\" both given: a file with \"zones\" gives each zone's corners in it",
                 name);
        return false;
    }
    zoneset read;
    read.file = name;
    if (doc.contains("corners")) {
        checker c = {name, rule};
        zonedef one;
        one.name = "zone";
        one.minpoints = DEFAULT_MIN_POINTS;
        if (!c.corners(doc["corners"], "", "\"corners\"", &one))
            return false;
        read.zones.push_back(one);
    } else {
        checker c = {name, rule};
        const json &zones = doc["zones"];
        if (!zones.is_array()) {
            complain("%s: \"zones\" is not a list of zones: %s", name, form);
            return false;
        }
        size_t most = rule == RULE_VIEWER ? 1 : MAX_ZONES;
        if (zones.empty() || zones.size() > most) {
            if (rule == RULE_VIEWER)
                complain("%s: \"zones\" holds %zu zones; the viewer's rule watches one", name, zones.size());
            else
                complain("%s: \"zones\" holds %zu zone%s; a zones file has 1 to %d", name, zones.size(),
                         zones.size() == 1 ? "" : "s", (int)MAX_ZONES);
            return false;
        }
        std::set<std::string> names;
        for (size_t k = 0; k < zones.size(); ++k) {
            zonedef one;
            if (!c.zone(zones[k], k, &names, &one))
                return false;
            read.zones.push_back(one);
        }
    }
    *z = read;
    return true;
}

void warnunreachable(const zoneset *z)
{
    const urg_parameter_t &p = urg.parameters_;
    if (p.area_total_ <= 0 || params.distance_max_ <= 0)
        return;
    double perstep = 2 * M_PI / p.area_total_, reach = (double)params.distance_max_;
    for (const zonedef &zone : z->zones) {
        /* Along each step's ray: the nearest point of the zone it meets. A
         * zone no step meets lies behind the scanner or between its steps;
         * one met only beyond the reach can never hold a point either. */
        const auto &c = zone.corners;
        size_t n = c.size();
        double nearest = INFINITY;
        for (int i = params.area_min_; i <= params.area_max_ && nearest > reach; ++i) {
            double dx = std::cos((i - p.area_front_) * perstep), dy = std::sin((i - p.area_front_) * perstep);
            for (size_t k = 0; k < n; ++k) {
                const auto &from = c[k], &to = c[(k + 1) % n];
                /* The ray t (dx, dy), t >= 0, against the edge from + s (to - from), 0 <= s <= 1. */
                double ex = to[0] - from[0], ey = to[1] - from[1];
                double det = ex * dy - ey * dx;
                if (det == 0)
                    continue;
                double t = (ex * from[1] - ey * from[0]) / det;
                double s = (dx * from[1] - dy * from[0]) / det;
                if (t >= 0 && s >= 0 && s <= 1)
                    nearest = std::min(nearest, t);
            }
        }
        /* The scanner inside the zone: every ray starts in it. */
        bool inside = false;
        for (size_t k = 0, j = n - 1; k < n; j = k++)
            if ((c[k][1] > 0) != (c[j][1] > 0) &&
                0 < (c[j][0] - c[k][0]) * (0 - c[k][1]) / (c[j][1] - c[k][1]) + c[k][0])
                inside = !inside;
        if (inside || nearest <= reach)
            continue;
        if (std::isfinite(nearest))
            complain("%s: warning: zone \"%s\" lies wholly beyond the scanner's reach of %ld mm (its nearest point "
                     "in view is %.0f mm away): it can never report",
                     z->file.c_str(), zone.name.c_str(), params.distance_max_, nearest);
        else
            complain("%s: warning: zone \"%s\" lies wholly outside what the scanner sees (steps %d to %d, from %.1f "
                     "to %.1f degrees, x ahead, y to the left): behind it, or between its steps; it can never report",
                     z->file.c_str(), zone.name.c_str(), params.area_min_, params.area_max_,
                     (params.area_min_ - p.area_front_) * perstep * 180 / M_PI,
                     (params.area_max_ - p.area_front_) * perstep * 180 / M_PI);
    }
}

void useviewerzone(const zoneset *z)
{
    std::memset(mouse_x, 0, sizeof mouse_x);
    std::memset(mouse_y, 0, sizeof mouse_y);
    const auto &c = z->zones.at(0).corners;
    size_t n = c.size();
    for (size_t k = 0; k < n; ++k) {
        mouse_x[k] = (float)c[k][0];
        mouse_y[k] = (float)c[k][1];
    }
    /* The press that closes it, on the first corner. */
    mouse_x[n] = (float)c[0][0];
    mouse_y[n] = (float)c[0][1];
    q = (int)n + 1;
    zonepass();
}
