/*
 * pla against the direct split, which measures every point by the distance
 * formula itself: on scans of the synthetic room, on point sets built to sit
 * on the edges of pla's shortcuts (the limits of its exact arithmetic, ties
 * and near ties between the formulas, repeated points), and on a zigzag along
 * one ray that splits once per step, both must give the same segment
 * records, one by one, and the same count.
 */
#include <gtest/gtest.h>

#include "Vardello.h"
#include "../directsplit.h"
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <vector>

namespace {


struct piece {
    int firstpoint, lastpoint, ordnum;
    bool operator==(const piece &o) const
    {
        return firstpoint == o.firstpoint && lastpoint == o.lastpoint && ordnum == o.ordnum;
    }
};

std::ostream &operator<<(std::ostream &os, const piece &p)
{
    return os << "{" << p.firstpoint << ".." << p.lastpoint << " #" << p.ordnum << "}";
}

/* The records split makes of coords[lo..hi], in list order, and the count. */
std::vector<piece> pieces(void (*split)(pelement, double), int lo, int hi, int *count)
{
    numelements = 7; /* carried over from an earlier frame */
    pelement root = (pelement)malloc(sizeof *root);
    root->ordnum = ++numelements;
    root->firstpoint = lo;
    root->lastpoint = hi;
    root->pnextl = nullptr;
    root->pnextr = nullptr;
    split(root, SPLIT_TOLERANCE);
    std::vector<piece> out;
    while (root) {
        out.push_back({root->firstpoint, root->lastpoint, root->ordnum});
        pelement next = root->pnextl;
        releaserecord(root);
        root = next;
    }
    *count = numelements;
    return out;
}

/* Fails the calling test, naming what, unless pla and the direct split agree
 * on coords[lo..hi]. */
void expectsame(int lo, int hi, const char *what)
{
    int fastcount = 0, directcount = 0;
    std::vector<piece> fast = pieces(pla, lo, hi, &fastcount);
    std::vector<piece> direct = pieces(directsplit, lo, hi, &directcount);
    ASSERT_EQ(fast, direct) << what;
    ASSERT_EQ(fastcount, directcount) << what;
}

void expectsame(const std::vector<point> &points, const char *what)
{
    std::vector<point> copy = points;
    coords = copy.data();
    expectsame(0, (int)copy.size() - 1, what);
    coords = nullptr;
}

/* A small deterministic generator, so that a failure can be replayed. */
struct rng {
    uint64_t state;
    uint64_t next()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 11;
    }
    long long in(long long lo, long long hi) { return lo + (long long)(next() % (uint64_t)(hi - lo + 1)); }
};

int clampint(long long v)
{
    return (int)(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

long long gcd(long long a, long long b)
{
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b) {
        long long t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* x, y with x * a + y * b == 1, for a and b without common factor. */
void bezout(long long a, long long b, long long *x, long long *y)
{
    long long r0 = a, r1 = b, x0 = 1, x1 = 0, y0 = 0, y1 = 1;
    while (r1) {
        long long qt = r0 / r1, t;
        t = r0 - qt * r1, r0 = r1, r1 = t;
        t = x0 - qt * x1, x0 = x1, x1 = t;
        t = y0 - qt * y1, y0 = y1, y1 = t;
    }
    *x = r0 < 0 ? -x0 : x0;
    *y = r0 < 0 ? -y0 : y0;
}

/* ---- Scans of the synthetic room ----------------------------------------- */

class RoomScans : public testing::TestWithParam<int> {};

TEST_P(RoomScans, SplitMatchesTheDirectOne)
{
    urg_parameter_t scanner;
    ASSERT_EQ(scene_preset(GetParam(), &scanner), 0);
    usescanner(&scanner, scanner.area_max_ + 1);
    std::vector<long> ranges((size_t)data_max);
    std::vector<point> points((size_t)data_max);
    data = ranges.data();
    coords = points.data();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        for (int frame = 0; frame < 400; ++frame) {
            scene_scan(&params, frame, seed, data);
            filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
            for (int i = params.area_min_; i <= params.area_max_; ++i)
                coords[i] = steppoint(i);
            expectsame(params.area_min_, params.area_max_, "room scan");
            if (HasFatalFailure()) {
                ADD_FAILURE() << "seed " << seed << " frame " << frame;
                break;
            }
        }
    }
    data = nullptr;
    coords = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Widths, RoomScans, testing::Values(240, 270));

/* ---- Hand-made point sets -------------------------------------------------- */

struct handrow {
    const char *name;
    std::vector<point> points;
};

const int BIG = INT32_MAX;
const int LIMIT = 1 << 29; /* where pla stops taking its integer shortcuts */
const int EXACT = 1 << 18; /* where pla stops searching in doubles */

const handrow handrows[] = {
    {"all collinear, some beyond both ends", {{0, 0}, {-300, 0}, {500, 0}, {1500, 0}, {1000, 0}, {700, 0}}},
    {"one point, then all the same point", {{5, 5}, {5, 5}, {5, 5}, {5, 5}}},
    {"chord with coinciding ends and a far point", {{100, 100}, {900, 100}, {300, 900}, {100, 100}}},
    {"coinciding ends, the farthest just beyond another",
     {{100, 100}, {1100, 100}, {100, 1101}, {-900, 101}, {100, 100}}},
    {"zero ranges at the origin among readings",
     {{0, 0}, {0, 0}, {2000, 10}, {0, 0}, {2000, 500}, {0, 0}, {0, 0}, {1900, 900}, {0, 0}}},
    {"exactly 70 mm from the chord", {{0, 0}, {500, 70}, {300, -70}, {1000, 0}}},
    {"exactly 70 mm beyond either end", {{0, 0}, {-42, -56}, {1042, 56}, {1000, 0}}},
    {"just over 70 mm", {{0, 0}, {500, 71}, {1000, 0}}},
    {"equal distances: the lowest index splits", {{0, 0}, {200, 300}, {800, 300}, {500, -300}, {1000, 0}}},
    {"mirrored about the chord's middle", {{-500, -500}, {-100, 400}, {100, -400}, {500, 500}}},
    {"perpendicular through each end", {{0, 0}, {0, 800}, {0, -90}, {1000, 800}, {1000, 0}}},
    {"near the 32-bit limits", {{-BIG, -BIG}, {BIG, -BIG}, {BIG, BIG}, {-BIG + 1, BIG}, {0, 0}, {BIG, BIG - 1}}},
    {"one point past the shortcut limit", {{0, 0}, {LIMIT, 3}, {900, 400}, {2000, 0}}},
    {"one point at the limit of the search in doubles", {{0, 0}, {EXACT, 3}, {900, 400}, {2000, 0}}},
    {"just inside the limit of the search in doubles",
     {{-EXACT + 1, -EXACT + 1}, {EXACT - 1, -EXACT + 1}, {0, 5}, {EXACT - 1, EXACT - 1}, {-EXACT + 1, EXACT - 1}}},
    {"a run of one point, the farthest, after a chord end like it",
     {{0, 0}, {0, 0}, {900, 50}, {0, 0}, {0, 0}, {0, 0}, {1800, -40}, {0, 0}, {2000, 0}}},
    {"the same point twice apart, the farthest",
     {{-2000, 100}, {-500, -300}, {0, 0}, {500, -300}, {0, 0}, {1000, 20}, {2000, 100}}},
    /* Between the ends and behind A, both 4 sqrt(500) off, 89.44271909999159
     * by the one formula and one unit more by the other. */
    {"one unit apart at one abscissa, the later farther", {{0, 0}, {-40, 120}, {-40, -80}, {80, 160}}},
    {"one unit apart at one abscissa, the earlier farther", {{0, 0}, {-40, -80}, {-40, 120}, {80, 160}}},
    /* Farthest at x = 0 beside a point of its height, and at y = 0 beside one
     * of its abscissa: neither is at the origin nor a repeat. */
    {"on the y axis at the height of the one before",
     {{1000, -1000}, {500, 300}, {0, 300}, {900, 10}, {950, -20}, {980, 5}, {1000, 1000}}},
    {"on the x axis at the abscissa of the one before",
     {{-1000, 1000}, {300, 500}, {300, 0}, {10, 900}, {-20, 950}, {5, 980}, {1000, 1000}}},
    /* The origin and (300, 1000) both 500 off the chord: the first wins. */
    {"the origin after a point as far", {{-1000, 500}, {300, 1000}, {200, 450}, {0, 0}, {-100, 480}, {0, 0}, {1000, 500}}},
    {"the origin before a point as far", {{-1000, 500}, {200, 450}, {0, 0}, {300, 1000}, {-100, 480}, {0, 0}, {1000, 500}}},
    /* The pair above moved by (40, 80): the point behind A is the origin. */
    {"the origin one unit farther than an earlier point",
     {{40, 80}, {0, 200}, {60, 125}, {80, 160}, {0, 0}, {100, 205}, {120, 240}}},
    {"every point repeated", {{0, 0}, {0, 0}, {500, 400}, {500, 400}, {1000, 0}, {1000, 0}, {1500, 400}, {1500, 400}}},
    {"just inside the shortcut limit",
     {{-LIMIT + 1, -LIMIT + 1}, {LIMIT - 1, -LIMIT + 1}, {0, 5}, {LIMIT - 1, LIMIT - 1}, {-LIMIT + 1, LIMIT - 1}}},
};

/* Failures name the row instead of dumping its bytes. */
void PrintTo(const handrow &row, std::ostream *os) { *os << row.name; }

class HandSets : public testing::TestWithParam<handrow> {};

TEST_P(HandSets, SplitMatchesTheDirectOne)
{
    expectsame(GetParam().points, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Rows, HandSets, testing::ValuesIn(handrows),
                         [](const testing::TestParamInfo<handrow> &i) { return std::to_string(i.index); });

/* ---- Generated adversarial point sets ------------------------------------- */

/* Magnitudes from millimetres to past the shortcuts' limit: squares are exact
 * in a double only under 2^26, and the shortcuts end at 2^29. */
const long long scales[] = {1000,    20000,         (1LL << 18) - 1, 1LL << 18,
                            1LL << 26, 1LL << 28, (1LL << 29) - 1, 1LL << 29, 1LL << 31};

/* A set around one chord A..B, B = A + m u with u's coordinates without
 * common factor and m from 0, coinciding ends, to 3: points at or just off 70 mm from it; on the perpendiculars
 * through its ends give or take a few units of dot product, where squared
 * square roots cannot tell the side, each with a twin moved along the chord
 * to the same distance from the line; runs whose cross products step by m;
 * on the line; repeated; mirrored; at the origin. Then a random walk, so that
 * the pieces below the first split meet such points too. */
std::vector<point> adversarial(rng &r, long long scale)
{
    long long ax = r.in(-scale, scale) / 2, ay = r.in(-scale, scale) / 2;
    long long ux, uy;
    do {
        ux = r.in(-scale, scale) / 6;
        uy = r.in(-scale, scale) / 6;
    } while (gcd(ux, uy) != 1);
    long long m = r.in(0, 3);
    long long bx = ax + m * ux, by = ay + m * uy;
    long long ex, ey; /* (ex, ey) . u == 1 */
    bezout(ux, uy, &ex, &ey);
    long long cx, cy; /* u x (cx, cy) == 1 */
    bezout(ux, -uy, &cy, &cx);
    double len = std::sqrt((double)ux * ux + (double)uy * uy);
    auto pt = [](long long x, long long y) { return point{clampint(x), clampint(y)}; };
    std::vector<point> p = {pt(ax, ay)};
    int n = (int)r.in(1, 24);
    for (int k = 0; k < n; ++k) {
        long long e = r.in(-2, 2), side = r.in(-3, 3);
        switch (r.in(0, 9)) {
        case 0: { /* on the perpendicular through A, dot product e, and its twin */
            long long px = ax - uy * side + e * ex, py = ay + ux * side + e * ey;
            long long shift = m ? r.in(1, m) : 1;
            p.push_back(pt(px, py));
            p.insert(p.begin() + (long)r.in(1, (long long)p.size() - 1), pt(px + shift * ux, py + shift * uy));
            break;
        }
        case 1: { /* the same through B */
            long long px = bx + uy * side - e * ex, py = by - ux * side - e * ey;
            long long shift = m ? r.in(1, m) : 1;
            p.push_back(pt(px, py));
            p.insert(p.begin() + (long)r.in(1, (long long)p.size() - 1), pt(px - shift * ux, py - shift * uy));
            break;
        }
        case 2: { /* 70 mm from the line, give or take a millimetre */
            double t = (double)r.in(0, 1000) / 1000 * (double)m, d = (double)(SPLIT_TOLERANCE + e) * (r.in(0, 1) ? 1 : -1);
            p.push_back(pt(ax + (long long)(t * ux - d * uy / len), ay + (long long)(t * uy + d * ux / len)));
            break;
        }
        case 3: { /* cross products one step apart, growing or shrinking */
            long long x0 = ax + ux * r.in(0, m) - uy * side, y0 = ay + uy * r.in(0, m) + ux * side;
            long long dir = r.in(0, 1) ? 1 : -1;
            for (long long j = 0; j < 6; ++j)
                p.push_back(pt(x0 + dir * j * cx, y0 + dir * j * cy));
            break;
        }
        case 4: /* on the line, inside or beyond the ends */
            p.push_back(pt(ax + ux * r.in(-1, m + 1), ay + uy * r.in(-1, m + 1)));
            break;
        case 5: /* a repeat */
            p.push_back(p[(size_t)r.in(0, (long long)p.size() - 1)]);
            break;
        case 6: { /* the mirror image about the chord's middle: the same distance */
            point q = p[(size_t)r.in(0, (long long)p.size() - 1)];
            p.push_back(pt(ax + bx - q.x, ay + by - q.y));
            break;
        }
        case 7: /* a zero range */
            p.push_back(pt(0, 0));
            break;
        case 8: { /* a run of copies of one point */
            point q = p[(size_t)r.in(0, (long long)p.size() - 1)];
            for (long long j = r.in(1, 5); j > 0; --j)
                p.push_back(q);
            break;
        }
        default:
            p.push_back(pt(ax + r.in(-scale, scale) / 8, ay + r.in(-scale, scale) / 8));
            break;
        }
    }
    /* A walk with steps near the tolerance, so that it splits again and again. */
    long long wx = p.back().x, wy = p.back().y;
    int walk = (int)r.in(0, 40);
    for (int k = 0; k < walk; ++k) {
        wx += r.in(-140, 140) * (scale / 1000);
        wy += r.in(-140, 140) * (scale / 1000);
        p.push_back(pt(wx, wy));
    }
    p.push_back(pt(bx, by));
    return p;
}

TEST(AdversarialSets, SplitMatchesTheDirectOne)
{
    rng r = {12345};
    for (long long scale : scales) {
        for (int trial = 0; trial < 1500; ++trial) {
            std::vector<point> points = adversarial(r, scale);
            expectsame(points, "adversarial set");
            if (HasFatalFailure()) {
                ADD_FAILURE() << "scale " << scale << " trial " << trial;
                return;
            }
        }
    }
}

/* ---- Ties between the distance's formulas ---------------------------------- */

/* A chord A..B = A + N u with points at the same distance m |u| from it by
 * each of the formulas: between the ends (m |u| from the chord's line), on
 * the perpendicular through an end, and on the chord's line behind A or
 * beyond B. The values computed for them are equal or one unit in the last
 * place apart, and those are the candidate maxima: every other point lies
 * nearer. With u = k (m, j + m) the point between the ends and the one behind
 * A share their abscissa. equal and oneulp count the pairs of candidates that
 * came out so. */
std::vector<point> equaldistances(rng &r, long long scale, int *equal, int *oneulp)
{
    long long n = r.in(2, 5), m = r.in(1, 3), j = r.in(1, n - 1), side = r.in(0, 1) ? 1 : -1;
    long long ux, uy;
    if (r.in(0, 2) == 0) {
        long long k = r.in(1, scale / 64 / (j + m) + 1);
        ux = k * m;
        uy = k * (j + m);
        side = 1;
    } else {
        do {
            ux = r.in(-scale, scale) / 64;
            uy = r.in(-scale, scale) / 64;
        } while (ux == 0 && uy == 0);
    }
    long long ax = r.in(-scale, scale) / 4, ay = r.in(-scale, scale) / 4;
    long long bx = ax + n * ux, by = ay + n * uy;
    auto pt = [](long long x, long long y) { return point{clampint(x), clampint(y)}; };
    std::vector<point> candidates = {
        pt(ax + j * ux - side * m * uy, ay + j * uy + side * m * ux),
        pt(ax - side * m * uy, ay + side * m * ux),
        pt(bx + side * m * uy, by - side * m * ux),
        pt(ax - m * ux, ay - m * uy),
        pt(bx + m * ux, by + m * uy),
    };
    for (size_t k = candidates.size() - 1; k > 0; --k)
        std::swap(candidates[k], candidates[(size_t)r.in(0, (long long)k)]);
    std::vector<point> p = {pt(ax, ay)};
    for (point c : candidates) {
        /* Nearer points between the candidates, within half the distance. */
        for (long long more = r.in(0, 3); more > 0; --more) {
            double t = (double)r.in(0, 1000) / 1000 * (double)n, d = (double)r.in(-500, 500) / 1000 * (double)m;
            p.push_back(pt(ax + (long long)(t * ux - d * uy), ay + (long long)(t * uy + d * ux)));
        }
        if (r.in(0, 3) > 0)
            p.push_back(c);
    }
    p.push_back(pt(bx, by));
    std::vector<double> values;
    for (size_t k = 1; k + 1 < p.size(); ++k)
        values.push_back(directdistance(p[k], p.front(), p.back()));
    std::sort(values.begin(), values.end());
    if (values.size() >= 2) {
        double top = values.back(), next = values[values.size() - 2];
        *equal += top == next;
        *oneulp += std::nextafter(next, top) == top && next != top;
    }
    return p;
}

TEST(FormulaTies, SplitMatchesTheDirectOne)
{
    rng r = {777};
    int equal = 0, oneulp = 0;
    for (long long scale : scales) {
        for (int trial = 0; trial < 600; ++trial) {
            std::vector<point> points = equaldistances(r, scale, &equal, &oneulp);
            expectsame(points, "formula ties");
            if (HasFatalFailure()) {
                ADD_FAILURE() << "scale " << scale << " trial " << trial;
                return;
            }
        }
    }
    /* The sets did hold the ties they are made for. */
    EXPECT_GT(equal, 100);
    EXPECT_GT(oneulp, 100);
}

/* Wider than any source may measure: the split leaves its search in doubles
 * to the narrower ranges it was made for. */
TEST(WideScan, SplitMatchesTheDirectOne)
{
    rng r = {99};
    std::vector<point> points;
    long long x = 0, y = 0;
    for (int i = 0; i < STEP_LIMIT + 3000; ++i) {
        x += r.in(-150, 150);
        y += r.in(-150, 150);
        points.push_back({(int)x, (int)y});
    }
    expectsame(points, "wide scan");
}

/* ---- Long chords -------------------------------------------------------- */

/* A chord across ±reach with three points about 100 mm off its middle whose
 * cross products are one unit apart: their distances differ by less than one
 * part in 2^31 of the chord, which only exact products tell apart; and a few
 * nearer points. */
std::vector<point> longchord(rng &r, long long reach)
{
    long long ax = -reach + r.in(0, reach / 16), ay = -reach + r.in(0, reach / 4);
    long long bx = reach - r.in(0, reach / 16), by = reach - r.in(0, reach / 4);
    while (gcd(bx - ax, by - ay) != 1)
        --bx;
    long long ux = bx - ax, uy = by - ay;
    long long cx, cy; /* u x (cx, cy) == 1, then moved along u to the nearest */
    bezout(ux, -uy, &cy, &cx);
    long double along = ((long double)cx * ux + (long double)cy * uy) / ((long double)ux * ux + (long double)uy * uy);
    long long shift = (long long)std::llround(along);
    cx -= shift * ux;
    cy -= shift * uy;
    long double len = std::sqrt((long double)ux * ux + (long double)uy * uy);
    long long side = r.in(0, 1) ? 1 : -1;
    long long mx = ax + ux / 2 + (long long)std::llround(-side * 100 * uy / len);
    long long my = ay + uy / 2 + (long long)std::llround(side * 100 * ux / len);
    std::vector<point> near = {{(int)(mx - cx), (int)(my - cy)}, {(int)mx, (int)my}, {(int)(mx + cx), (int)(my + cy)}};
    for (size_t k = near.size() - 1; k > 0; --k)
        std::swap(near[k], near[(size_t)r.in(0, (long long)k)]);
    std::vector<point> p = {{(int)ax, (int)ay}};
    for (point q : near) {
        double t = (double)r.in(1, 999) / 1000;
        p.push_back({(int)(ax + (long long)(t * ux)), (int)(ay + (long long)(t * uy)) + (int)r.in(-40, 40)});
        p.push_back(q);
    }
    p.push_back({(int)bx, (int)by});
    return p;
}

TEST(LongChords, SplitMatchesTheDirectOne)
{
    rng r = {4242};
    for (long long reach : {(1LL << 17) + 12345, (1LL << 18) - 1, (1LL << 28) + 98765, (1LL << 29) - 1, 1LL << 30}) {
        for (int trial = 0; trial < 300; ++trial) {
            expectsame(longchord(r, reach), "long chord");
            if (HasFatalFailure()) {
                ADD_FAILURE() << "reach " << reach << " trial " << trial;
                return;
            }
        }
    }
}

/* ---- A zigzag along one ray ---------------------------------------------- */

/* Ranges out from 90 m along the x axis, alternately 5 i mm farther and
 * nearer: the chord over steps 0..m has its farthest point, 5 (m - 1) mm
 * behind its first end, at step m - 1, so every split cuts off the last step
 * and the split goes one level deeper per step, down to [0, 15] whose
 * farthest point lies exactly 70 mm off. */
std::vector<point> zigzag(int n)
{
    std::vector<point> p((size_t)n);
    for (int i = 0; i < n; ++i)
        p[(size_t)i] = point{90000 + (i % 2 ? -5 : 5) * i, 0};
    return p;
}

TEST(Zigzag, SplitMatchesTheDirectOne)
{
    expectsame(zigzag(4096), "zigzag along one ray");
}

struct zigzagrun {
    std::vector<point> points;
    std::vector<piece> pieces;
    int count;
};

void *splitzigzag(void *arg)
{
    zigzagrun *run = (zigzagrun *)arg;
    coords = run->points.data();
    run->pieces = pieces(pla, 0, (int)run->points.size() - 1, &run->count);
    coords = nullptr;
    return nullptr;
}

/* A scan as wide as a source may measure, split on a stack a small fraction
 * of what one level per step would need: [0, 15], then every step to the
 * next, numbered from the last as they were cut off. */
TEST(Zigzag, WidestScanSplitsOnASmallStack)
{
    zigzagrun run = {zigzag(STEP_LIMIT), {}, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, splitzigzag, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);

    const int n = STEP_LIMIT, root = 8; /* pieces() counts on from 7 */
    std::vector<piece> expected = {{0, 15, root}};
    for (int k = 15; k + 1 < n; ++k)
        expected.push_back({k, k + 1, root + 1 + (n - 2 - k)});
    EXPECT_EQ(run.pieces, expected);
    EXPECT_EQ(run.count, root + n - 16);
}

} // namespace
