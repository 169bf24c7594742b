/*
 * watch's zone file: {"corners": [[x, y], ...]}, the zone's corners in mm in
 * the sensor's frame, in the order the viewer's slots hold them. A corner is
 * what a press at the window's pixel (column, row) makes: x = 5000 - 10 row,
 * y = 6000 - 10 column. Anything the viewer could not hold, or would take
 * another way, is refused with its place in the file.
 */
#include "rec.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

using json = nlohmann::json;

/* Far beyond any scanner's reach, and well inside an int for the zone pass. */
const double CORNER_LIMIT = 1e6;
/* A zone file is a few lines; anything much larger is something else. */
const long long ZONE_FILE_LIMIT = 1 << 20;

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

} // namespace

bool readzone(const char *name, zonefile *z)
{
    z->corners.clear();
    FILE *f = openregular(name);
    if (!f)
        return false;
    std::string text;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0 && (long long)text.size() <= ZONE_FILE_LIMIT)
        text.append(block, n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        complain("%s: cannot read: %s", name, strerror(errno ? errno : EIO));
        return false;
    }
    if ((long long)text.size() > ZONE_FILE_LIMIT) {
        complain("%s: not a zone file: longer than %lld bytes", name, ZONE_FILE_LIMIT);
        return false;
    }
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error &e) {
        int line, column;
        lineandcolumn(text, e.byte > 0 ? e.byte - 1 : 0, &line, &column);
        /* The library's reason, without its own numbering and place. */
        std::string why = e.what();
        size_t at = why.find(": ", why.find("parse error"));
        why = at == std::string::npos ? why : why.substr(at + 2);
        complain("%s:%d:%d: not JSON: %s", name, line, column, why.c_str());
        return false;
    } catch (const json::out_of_range &e) {
        /* A number beyond a double: the library names it, not its place. */
        std::string why = e.what();
        size_t open = why.find('\''), close = why.rfind('\'');
        std::string number = open < close ? why.substr(open + 1, close - open - 1) : "a number";
        size_t at = open < close ? text.find(number) : std::string::npos;
        int line = 1, column = 1;
        if (at != std::string::npos)
            lineandcolumn(text, at, &line, &column);
        complain("%s:%d:%d: %s is not a finite number", name, line, column, number.c_str());
        return false;
    }
    if (!doc.is_object() || !doc.contains("corners")) {
        complain("%s: no \"corners\": a zone file is {\"corners\": [[x, y], ...]}", name);
        return false;
    }
    const json &corners = doc["corners"];
    if (!corners.is_array()) {
        complain("%s: \"corners\" is not a list of [x, y] pairs", name);
        return false;
    }
    size_t count = corners.size();
    if (count < 3 || count > ZONE_SLOTS - 1) {
        complain("%s: \"corners\" holds %zu corner%s; a zone has 3 to %d (the viewer's %d slots, the last one "
                 "for the press that closes it)",
                 name, count, count == 1 ? "" : "s", ZONE_SLOTS - 1, ZONE_SLOTS);
        return false;
    }
    for (size_t k = 0; k < count; ++k) {
        const json &c = corners[k];
        std::string place = "corner " + std::to_string(k + 1) + " (\"corners\"[" + std::to_string(k) + "])";
        if (!c.is_array() || c.size() != 2) {
            complain("%s: %s is not a pair [x, y]", name, place.c_str());
            return false;
        }
        double v[2];
        for (int j = 0; j < 2; ++j) {
            const char *axis = j == 0 ? "x" : "y";
            if (!c[j].is_number()) {
                complain("%s: %s: %s is not a number", name, place.c_str(), axis);
                return false;
            }
            v[j] = c[j].get<double>();
            if (!std::isfinite(v[j]) || std::fabs(v[j]) > CORNER_LIMIT) {
                complain("%s: %s: %s is not a finite number within %.0f mm", name, place.c_str(), axis,
                         CORNER_LIMIT);
                return false;
            }
        }
        /* The slots hold floats: the corner as the viewer would hold it. */
        float x = (float)v[0], y = (float)v[1];
        if (x == 0) {
            complain("%s: %s: x = 0 is the sensor's own row, which the viewer takes for an empty slot", name,
                     place.c_str());
            return false;
        }
        /* As the zone pass measures it: a press this near the first corner
         * closes the zone instead of adding a corner. */
        if (k > 0) {
            point first = {(int)z->corners[0][0], (int)z->corners[0][1]};
            point here = {(int)x, (int)y};
            if (ppdistance(first, here) <= ZONE_CLOSE_DISTANCE) {
                complain("%s: %s lies within %d mm of corner 1, where the viewer would close the zone", name,
                         place.c_str(), (int)ZONE_CLOSE_DISTANCE);
                return false;
            }
        }
        z->corners.push_back({x, y});
    }
    /* The zone pass truncates the slots to whole millimetres for its test. */
    std::vector<std::array<double, 2>> at;
    for (const auto &c : z->corners)
        at.push_back({(double)c[0], (double)c[1]});
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j) {
            size_t i2 = (i + 1) % count, j2 = (j + 1) % count;
            /* Neighbouring edges share a corner: only crossings elsewhere count. */
            if (j == i2 || i == j2)
                continue;
            if (crossing(at[i].data(), at[i2].data(), at[j].data(), at[j2].data())) {
                complain("%s: warning: the edge from corner %zu to %zu crosses the edge from corner %zu to %zu; "
                         "the point-in-polygon rule decides what is inside, as in the viewer",
                         name, i + 1, i2 + 1, j + 1, j2 + 1);
                return true;
            }
        }
    return true;
}

void usezone(const zonefile *z)
{
    std::memset(mouse_x, 0, sizeof mouse_x);
    std::memset(mouse_y, 0, sizeof mouse_y);
    size_t n = z->corners.size();
    for (size_t k = 0; k < n; ++k) {
        mouse_x[k] = z->corners[k][0];
        mouse_y[k] = z->corners[k][1];
    }
    /* The press that closes it, on the first corner. */
    mouse_x[n] = z->corners[0][0];
    mouse_y[n] = z->corners[0][1];
    q = (int)n + 1;
}
