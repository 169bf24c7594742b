/*
 * Unit tests of the utility module: the plane geometry on integer millimetre
 * points, and the segment tree built from the segment list, its ordering, its
 * array layout and the refusal of duplicate keys, the tree held to one built
 * by the plain insertion on the simulator's lists and on adversarial ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Vardello.h"
#include "scene.h"
#include "segmentstate.h"

namespace {

/* ---- Point-to-point and point-to-segment distance ---------------------------- */

struct PPRow {
    point p1, p2;
    double distance;
};

/* Failures show the row instead of dumping its bytes. */
void PrintTo(const PPRow &row, std::ostream *os)
{
    *os << "(" << row.p1.x << "," << row.p1.y << ")-(" << row.p2.x << "," << row.p2.y << ")";
}

class PPDistance : public testing::TestWithParam<PPRow> {};

TEST_P(PPDistance, IsEuclideanAndSymmetric)
{
    const PPRow &row = GetParam();
    EXPECT_EQ(ppdistance(row.p1, row.p2), row.distance);
    EXPECT_EQ(ppdistance(row.p2, row.p1), row.distance);
}

INSTANTIATE_TEST_SUITE_P(Rows, PPDistance,
                         testing::Values(PPRow{{0, 0}, {3, 4}, 5.0}, PPRow{{-3, 0}, {0, 4}, 5.0},
                                         PPRow{{7, -2}, {7, -2}, 0.0}, PPRow{{1000, 0}, {0, 1000}, std::sqrt(2e6)},
                                         /* Differences beyond 32 bits must not wrap. */
                                         PPRow{{INT_MIN, 0}, {INT_MAX, 0}, 4294967295.0}));

struct PSRow {
    const char *name;
    point p;
    segment s;
    double distance;
};

void PrintTo(const PSRow &row, std::ostream *os) { *os << row.name; }

/* The arithmetic fixes every result to the bit: square roots of exact
 * integer sums, their squares compared as doubles, and |c| / |AB| with c
 * the exact cross product. */
const double limitside = 4294967295.0; /* INT_MAX - INT_MIN */
const PSRow psrows[] = {
    {"Perpendicular", {0, 10}, {{-10, 0}, {10, 0}}, 10.0},
    {"BeyondEndB", {20, 10}, {{-10, 0}, {10, 0}}, std::sqrt(200.0)},
    {"OnTheLineBeyondA", {-20, 0}, {{-10, 0}, {10, 0}}, 10.0},
    {"BeyondEndBSwappedChord", {-20, 5}, {{10, 0}, {-10, 0}}, std::sqrt(125.0)},
    {"FootOnEndPoint", {10, 10}, {{-10, 0}, {10, 0}}, 10.0},
    {"StartPoint", {-10, 0}, {{-10, 0}, {10, 0}}, 0.0},
    {"EndPoint", {10, 0}, {{-10, 0}, {10, 0}}, 0.0},
    {"OnTheChordInside", {3, 3}, {{0, 0}, {10, 10}}, 0.0},
    /* |c| / |AB| = 100 / sqrt(200), one unit in the last place below sqrt(50). */
    {"SlantedChord", {0, 0}, {{0, 10}, {10, 0}}, 100 / std::sqrt(200.0)},
    /* The foot is exactly B, but sqrt(18) squared is 17.999999999999996, so
     * |PA|^2 = 36 exceeds |PB|^2 + |AB|^2 and the result is |PB| = sqrt(18),
     * not 18 / sqrt(18), which is one unit in the last place above it. */
    {"FootOnBByTheRoundedSquares", {-6, 0}, {{0, 0}, {-3, 3}}, std::sqrt(18.0)},
    /* c = (2^30 + 1)(2^30 - 1) - 2^30 * 2^30 = -1: a product in doubles
     * would round it to 0. */
    {"NearlyOnAFarChord", {1073741824, 1073741823}, {{0, 0}, {1073741825, 1073741824}},
     1 / std::sqrt(1073741825.0 * 1073741825.0 + 1073741824.0 * 1073741824.0)},
    /* Corners of the int plane: |c| = (2^32 - 1)^2 is beyond 64 bits. */
    {"AtTheIntLimits", {INT_MAX, INT_MIN}, {{INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}},
     (limitside * limitside * 0.5 + limitside * limitside * 0.5) /
         std::sqrt(limitside * limitside + limitside * limitside)},
    /* A chord with coinciding ends: the distance to its one point, not 0/0. */
    {"ZeroLengthChord", {3, 4}, {{0, 0}, {0, 0}}, 5.0},
    {"ZeroLengthChordAwayFromOrigin", {-2, 7}, {{1, 3}, {1, 3}}, 5.0},
    {"ZeroLengthChordOnItsPoint", {0, 0}, {{0, 0}, {0, 0}}, 0.0},
};

class PSDistance : public testing::TestWithParam<PSRow> {};

TEST_P(PSDistance, IsTheDistanceToTheNearestPointOfTheSegment)
{
    const PSRow &row = GetParam();
    EXPECT_EQ(psdistance(row.p, row.s), row.distance);
}

INSTANTIATE_TEST_SUITE_P(Rows, PSDistance, testing::ValuesIn(psrows),
                         [](const testing::TestParamInfo<PSRow> &i) { return std::string(i.param.name); });

/* ---- Point in polygon ------------------------------------------------------------- */

struct PolyRow {
    int x, y;
    int inside;
};

void PrintTo(const PolyRow &row, std::ostream *os) { *os << "(" << row.x << "," << row.y << ")"; }

class PointInSquare : public testing::TestWithParam<PolyRow> {};

/* Left and bottom edges count as inside, right and top edges as outside,
 * whichever way round the boundary is given. */
TEST_P(PointInSquare, EitherVertexOrder)
{
    const PolyRow &row = GetParam();
    const float ccwx[] = {0, 10, 10, 0}, ccwy[] = {0, 0, 10, 10};
    const float cwx[] = {0, 0, 10, 10}, cwy[] = {10, 0, 0, 10};
    EXPECT_EQ(pointInPolygon(4, ccwx, ccwy, row.x, row.y), row.inside);
    EXPECT_EQ(pointInPolygon(4, cwx, cwy, row.x, row.y), row.inside);
}

INSTANTIATE_TEST_SUITE_P(Rows, PointInSquare,
                         testing::Values(PolyRow{5, 5, 1}, PolyRow{0, 5, 1}, PolyRow{10, 5, 0}, PolyRow{5, 0, 1},
                                         PolyRow{5, 10, 0}, PolyRow{15, 5, 0}, PolyRow{-1, 5, 0},
                                         PolyRow{5, -1, 0}));

TEST(PointInPolygon, ConcaveNotchIsOutside)
{
    /* An L: the square's upper right quarter is cut away. */
    const float x[] = {0, 10, 10, 5, 5, 0}, y[] = {0, 0, 5, 5, 10, 10};
    EXPECT_EQ(pointInPolygon(6, x, y, 7, 7), 0);
    EXPECT_EQ(pointInPolygon(6, x, y, 2, 7), 1);
    EXPECT_EQ(pointInPolygon(6, x, y, 7, 2), 1);
}

TEST(PointInPolygon, NoVerticesIsOutside)
{
    EXPECT_EQ(pointInPolygon(0, nullptr, nullptr, 0, 0), 0);
}

/* ---- The unused helpers: only what can go wrong -------------------------------- */

TEST(Extremes, OfFourEveryPositionCounts)
{
    const int rows[][6] = {
        /* c1..c4, largest, smallest */
        {9, 1, 2, 3, 9, 1},     {1, 9, 2, 3, 9, 1}, {2, 3, 9, 1, 9, 1},
        {3, 2, 1, 9, 9, 1},     {-5, -7, -6, -8, -5, -8},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(maxMouse(r[0], r[1], r[2], r[3]), r[4]);
        EXPECT_EQ(minMouse(r[0], r[1], r[2], r[3]), r[5]);
    }
}

TEST(Extremes, EqualArgumentsGiveTheSecond)
{
    /* 0.0 and -0.0 compare equal: the sign shows which one came back. */
    EXPECT_TRUE(std::signbit(::max(0.0, -0.0)));
    EXPECT_FALSE(std::signbit(::max(-0.0, 0.0)));
    EXPECT_TRUE(std::signbit(::min(0.0, -0.0)));
    EXPECT_FALSE(std::signbit(::min(-0.0, 0.0)));
    EXPECT_EQ(::max(2.0, 3.0), 3.0);
    EXPECT_EQ(::min(2.0, 3.0), 2.0);
}

/* ---- Segment tree and array ------------------------------------------------------- */

const char duplicatetext[] = "Elemento duplicato!!!!!!!!!!!!!!!!!\n";

int occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/* The tree as text: "(" left key right ")", so both shape and order show. */
std::string shape(pelement node)
{
    if (!node)
        return "";
    return "(" + shape(node->pnextl) + std::to_string(node->firstpoint) + shape(node->pnextr) + ")";
}

pelement newrecord(int first, int ordnum)
{
    pelement rec = (pelement)malloc(sizeof *rec);
    *rec = lato{};
    rec->ordnum = ordnum;
    rec->firstpoint = first;
    rec->lastpoint = first + 2;
    return rec;
}

/* Owns whatever tree and array a test leaves in the program-wide state. */
class SegmentTree : public SegmentState {
protected:
    /* A segment list in the given order, linked through pnextl. */
    static pelement makelist(const std::vector<std::pair<int, int>> &firstandordnum)
    {
        pelement head = nullptr, *tail = &head;
        for (const auto &fo : firstandordnum) {
            *tail = newrecord(fo.first, fo.second);
            tail = &(*tail)->pnextl;
        }
        return head;
    }
    static std::vector<int> arrayfirstpoints()
    {
        std::vector<int> v;
        for (int k = 0; k < numelements; ++k)
            v.push_back(linesarray[k]->firstpoint);
        return v;
    }
};

struct CleanRow {
    const char *name;
    std::vector<std::pair<int, int>> list; /* firstpoint, ordnum, in list order */
    std::vector<int> kept;                 /* firstpoints, ascending */
};

void PrintTo(const CleanRow &row, std::ostream *os) { *os << row.name; }

const CleanRow cleanrows[] = {
    {"AllRadial", {{0, 0}, {3, 0}, {6, 0}}, {}},
    {"OneKept", {{0, 9}}, {0}},
    {"RadialHeadReleased", {{0, 0}, {3, 2}, {6, 3}}, {3, 6}},
    {"RadialLastReleased", {{0, 1}, {3, 2}, {6, 0}}, {0, 3}},
    {"RadialInTheMiddle", {{0, 5}, {3, 0}, {6, 7}, {8, 8}}, {0, 6, 8}},
    {"FourKept", {{0, 1}, {3, 2}, {6, 3}, {8, 4}}, {0, 3, 6, 8}},
};

class CleanList : public SegmentTree, public testing::WithParamInterface<CleanRow> {};

/* Kept records of an ascending list form a chain along pnextr, and the
 * array lists them in step order; the radial ones are released (the leak
 * checker of the sanitizer build sees any that are not). */
TEST_P(CleanList, KeepsTheUnmarkedInStepOrder)
{
    const CleanRow &row = GetParam();
    numelements = 42; /* the previous frame's count must not leak in */
    lineslist = clean_list(makelist(row.list));

    ASSERT_EQ(numelements, (int)row.kept.size());
    std::string chain;
    for (auto it = row.kept.rbegin(); it != row.kept.rend(); ++it)
        chain = "(" + std::to_string(*it) + chain + ")";
    EXPECT_EQ(shape(lineslist), chain);

    createlinesarray(lineslist);
    EXPECT_EQ(arrayfirstpoints(), row.kept);
    if (!row.kept.empty()) {
        EXPECT_EQ(linesarray[0], lineslist);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CleanList, testing::ValuesIn(cleanrows),
                         [](const testing::TestParamInfo<CleanRow> &i) { return std::string(i.param.name); });

struct InsertRow {
    const char *name;
    std::vector<int> order;
    std::string shape;
};

void PrintTo(const InsertRow &row, std::ostream *os) { *os << row.name; }

const InsertRow insertrows[] = {
    {"Ascending", {0, 3, 6, 8}, "(0(3(6(8))))"},
    {"Descending", {8, 6, 3, 0}, "((((0)3)6)8)"},
    {"Mixed", {5, 2, 8, 1, 3}, "(((1)2(3))5(8))"},
};

class InsertNode : public SegmentTree, public testing::WithParamInterface<InsertRow> {};

TEST_P(InsertNode, BuildsASearchTreeAndAnAscendingArray)
{
    const InsertRow &row = GetParam();
    for (int first : row.order) {
        pelement rec = newrecord(first, 1);
        rec->pnextl = rec->pnextr = rec; /* stale links must be cleared */
        pelement root = insert_node(lineslist, rec);
        EXPECT_EQ(root, lineslist ? lineslist : rec);
        lineslist = root;
        ++numelements;
    }
    EXPECT_EQ(shape(lineslist), row.shape);

    createlinesarray(lineslist);
    std::vector<int> sorted = row.order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(arrayfirstpoints(), sorted);
}

INSTANTIATE_TEST_SUITE_P(Rows, InsertNode, testing::ValuesIn(insertrows),
                         [](const testing::TestParamInfo<InsertRow> &i) { return std::string(i.param.name); });

TEST_F(SegmentTree, InsertNodeRefusesADuplicateOnce)
{
    for (int first : {3, 0, 6})
        lineslist = insert_node(lineslist, newrecord(first, 1));
    const pelement root = lineslist;
    pelement dup = newrecord(6, 2);

    testing::internal::CaptureStderr();
    EXPECT_EQ(insert_node(lineslist, dup), root);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(occurrences(err, duplicatetext), 1) << err;
    /* Through perror: ": " and the reason open the next line. */
    EXPECT_EQ(occurrences(err, std::string(duplicatetext) + ": "), 1) << err;
    EXPECT_EQ(shape(lineslist), "((0)3(6))");
    free(dup);
}

/* The refused record is released by clean_list itself (no leak under the
 * sanitizer), the first of the two stays, and the count matches the array. */
TEST_F(SegmentTree, CleanListReleasesARefusedDuplicate)
{
    pelement list = makelist({{0, 1}, {3, 2}, {3, 3}, {6, 4}});
    const pelement firstthree = list->pnextl;

    testing::internal::CaptureStderr();
    lineslist = clean_list(list);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(occurrences(err, duplicatetext), 1) << err;
    ASSERT_EQ(numelements, 3);
    createlinesarray(lineslist);
    EXPECT_EQ(arrayfirstpoints(), (std::vector<int>{0, 3, 6}));
    EXPECT_EQ(linesarray[1], firstthree);
    EXPECT_EQ(linesarray[1]->ordnum, 2);
}

/* ---- The tree against the plain insertion ----------------------------------- */

/* Shape, keys and creation numbers, "(" left key:ordnum right ")". */
void treetext(pelement node, std::string *text)
{
    if (!node)
        return;
    *text += "(";
    treetext(node->pnextl, text);
    *text += std::to_string(node->firstpoint) + ":" + std::to_string(node->ordnum);
    treetext(node->pnextr, text);
    *text += ")";
}

/* The tree insert_node builds from the records in list order, made here by
 * the plain walk from the root on a copy of their keys: its text, how many it
 * took and how many it refused. */
struct plaintree {
    std::string text;
    int taken = 0, refused = 0;
};

plaintree insertplainly(const std::vector<std::pair<int, int>> &list)
{
    struct node {
        int key, ordnum, left, right;
    };
    std::vector<node> nodes;
    plaintree t;
    for (const auto &fo : list) {
        if (fo.second == 0)
            continue; /* radial: released, never inserted */
        int parent = -1, at = nodes.empty() ? -1 : 0;
        while (at >= 0 && nodes[(size_t)at].key != fo.first) {
            parent = at;
            at = fo.first < nodes[(size_t)at].key ? nodes[(size_t)at].left : nodes[(size_t)at].right;
        }
        if (at >= 0) {
            ++t.refused;
            continue;
        }
        nodes.push_back({fo.first, fo.second, -1, -1});
        if (parent >= 0) {
            node &p = nodes[(size_t)parent];
            (fo.first < p.key ? p.left : p.right) = (int)nodes.size() - 1;
        }
        ++t.taken;
    }
    struct writer {
        const std::vector<node> &nodes;
        void operator()(int at, std::string *text) const
        {
            if (at < 0)
                return;
            const node &n = nodes[(size_t)at];
            *text += "(";
            (*this)(n.left, text);
            *text += std::to_string(n.key) + ":" + std::to_string(n.ordnum);
            (*this)(n.right, text);
            *text += ")";
        }
    };
    writer{nodes}(nodes.empty() ? -1 : 0, &t.text);
    return t;
}

/* Fails the calling test, naming what, unless clean_list gives the plain
 * insertion's tree, count and refusals, and the array lists the tree's
 * records in ascending step order. Consumes list. */
void expectplaintree(pelement list, const char *what)
{
    std::vector<std::pair<int, int>> copy;
    for (pelement p = list; p; p = p->pnextl)
        copy.push_back({p->firstpoint, p->ordnum});
    plaintree plain = insertplainly(copy);

    testing::internal::CaptureStderr();
    lineslist = clean_list(list);
    const std::string err = testing::internal::GetCapturedStderr();

    std::string text;
    treetext(lineslist, &text);
    EXPECT_EQ(text, plain.text) << what;
    EXPECT_EQ(numelements, plain.taken) << what;
    EXPECT_EQ(occurrences(err, duplicatetext), plain.refused) << what;
    createlinesarray(lineslist);
    for (int k = 1; k < numelements; ++k)
        EXPECT_LT(linesarray[k - 1]->firstpoint, linesarray[k]->firstpoint) << what << " at " << k;
    destroytree(lineslist);
    lineslist = nullptr;
    free(linesarray);
    linesarray = nullptr;
}

class PlainTree : public SegmentTree {};

/* Every kept list the split and the radial filter leave for the simulated
 * room: ascending, so the tree is a chain. */
TEST_F(PlainTree, OfTheSimulatorsScans)
{
    for (int width : {240, 270}) {
        urg_parameter_t scanner;
        ASSERT_EQ(scene_preset(width, &scanner), 0);
        usescanner(&scanner, scanner.area_max_ + 1);
        std::vector<long> ranges((size_t)data_max);
        std::vector<point> points((size_t)data_max);
        data = ranges.data();
        coords = points.data();
        for (int frame = 0; frame < 400; frame += 7) {
            scene_scan(&params, frame, 2, data);
            filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
            steppoints(coords + params.area_min_);
            lineslist = newscanrecord();
            ASSERT_NE(lineslist, nullptr);
            pla(lineslist, SPLIT_TOLERANCE);
            lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
            pelement list = lineslist;
            lineslist = nullptr;
            expectplaintree(list, "simulated scan");
            if (HasFailure())
                break;
        }
    }
    data = nullptr;
    coords = nullptr;
}

/* Lists in every order a caller could pass: rising and falling runs, from
 * both ends inwards, shuffled, with repeated keys (the first is kept) and
 * radial records among them, long ones whose plain tree is thousands deep. */
TEST_F(PlainTree, OfAdversarialLists)
{
    unsigned long long state = 2024;
    auto next = [&](int bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (int)((state >> 33) % (unsigned long long)bound);
    };
    for (int trial = 0; trial < 400; ++trial) {
        int n = trial < 8 ? trial : 1 + next(trial % 10 == 0 ? 3000 : 60);
        std::vector<int> keys((size_t)n);
        for (int k = 0; k < n; ++k)
            keys[(size_t)k] = k * 3 - 1000;
        switch (trial % 6) {
        case 0: /* rising: the chain */
            break;
        case 1: /* falling */
            std::reverse(keys.begin(), keys.end());
            break;
        case 2: /* from both ends inwards: a zigzag as deep as the list */
            for (int k = 0; k < n; ++k)
                keys[(size_t)k] = (k % 2 ? n - 1 - k / 2 : k / 2) * 3 - 1000;
            break;
        case 3: /* rising with one step back */
            if (n > 2)
                std::swap(keys[(size_t)next(n)], keys[(size_t)next(n)]);
            break;
        default: /* shuffled */
            for (int k = n - 1; k > 0; --k)
                std::swap(keys[(size_t)k], keys[(size_t)next(k + 1)]);
            break;
        }
        std::vector<std::pair<int, int>> list;
        for (int k = 0; k < n; ++k) {
            int key = keys[(size_t)k];
            if (trial % 5 == 4 && k > 0 && next(4) == 0)
                key = keys[(size_t)next(k)]; /* a key seen before */
            list.push_back({key, next(6) == 0 ? 0 : k + 1});
        }
        expectplaintree(makelist(list), "adversarial list");
        if (HasFailure()) {
            ADD_FAILURE() << "trial " << trial << " of " << n;
            return;
        }
    }
}

} // namespace

/* The frame's records come from a pool: none is handed out twice while it
 * is in use, the pool is used again once all of them are back, and records
 * beyond it or made by malloc are freed (the sanitizer would show a leak or
 * a bad free). */
TEST(RecordPool, NoRecordInUseIsHandedOutAgain)
{
    pelement first = takerecord();
    pelement second = takerecord();
    releaserecord(first);
    pelement third = takerecord();
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    releaserecord(second);
    releaserecord(third);
    EXPECT_EQ(takerecord(), first); /* all back: from the start again */
    releaserecord(first);

    std::vector<pelement> many;
    for (int k = 0; k < STEP_LIMIT; ++k)
        many.push_back(takerecord());
    std::sort(many.begin(), many.end());
    EXPECT_EQ(std::adjacent_find(many.begin(), many.end()), many.end());
    for (pelement p : many)
        releaserecord(p);
    releaserecord((pelement)malloc(sizeof(lato)));
    EXPECT_EQ(takerecord(), first);
    releaserecord(first);
}
