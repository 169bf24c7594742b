/*
 * The safety zone monitor, across its two modules: the driver's vertex entry
 * from SDL presses, the zone pass's vertex count and closing, and the obstacle
 * step's learning, reports, neighbours and cells, on scans laid out by hand.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <SDL.h>

#include "Vardello.h"

namespace {

SDL_Event press(int column, int row, Uint8 button = SDL_BUTTON_LEFT, Uint8 type = SDL_MOUSEBUTTONDOWN)
{
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.button.type = type;
    e.button.button = button;
    e.button.x = (Uint16)column;
    e.button.y = (Uint16)row;
    return e;
}

struct pixel {
    int column, row;
};

/* The cell at flat index x * 8000 + y, as the matrix is laid out row by row. */
int &cellat(long long flat)
{
    return matrice[flat / MATRIX_SIDE][flat % MATRIX_SIDE];
}

bool inmatrix(point p)
{
    long long flat = (long long)p.x * MATRIX_SIDE + p.y;
    return flat >= 0 && flat < (long long)MATRIX_SIDE * MATRIX_SIDE;
}

int &cellof(point p)
{
    return cellat((long long)p.x * MATRIX_SIDE + p.y);
}

/* Starts every test with no zone, no learning, and coords never written;
 * clears every cell a test may have marked. */
class ZoneState : public testing::Test {
  protected:
    int contaClick = 0;
    std::vector<point> scan;
    std::vector<long long> touched;

    void SetUp() override
    {
        forget();
        scanner(0, 20, 21);
    }
    void TearDown() override
    {
        for (long long flat : touched)
            cellat(flat) = 0;
        forget();
        coords = nullptr;
    }
    void forget()
    {
        std::memset(mouse_x, 0, sizeof mouse_x);
        std::memset(mouse_y, 0, sizeof mouse_y);
        q = a = b = nVert = coordsfilled = 0;
    }

    void scanner(int first, int last, int entries)
    {
        params.area_min_ = first;
        params.area_max_ = last;
        data_max = entries;
        scan.assign((size_t)entries, point{0, 0});
        coords = scan.data();
    }
    void presses(const std::vector<pixel> &at)
    {
        for (const pixel &p : at) {
            SDL_Event e = press(p.column, p.row);
            vertexentry(&e, &contaClick);
        }
    }
    /* Sets a cell as a test's background and remembers to clear it. */
    void mark(point p)
    {
        touched.push_back((long long)p.x * MATRIX_SIDE + p.y);
        cellof(p) = 1;
    }
    /* Writes an entry of coords as no frame would, outside the loop. */
    void put(int k, point p)
    {
        if (inmatrix(p))
            touched.push_back((long long)p.x * MATRIX_SIDE + p.y);
        scan[(size_t)k] = p;
    }
    /* One frame as render runs it: each step's point, the zone pass, then
     * the obstacle step. Steps not named hold a point beyond the zone.
     * Returns the console. */
    std::string frame(const std::map<int, point> &points)
    {
        testing::internal::CaptureStdout();
        for (int i = params.area_min_; i <= params.area_max_; ++i) {
            auto at = points.find(i);
            put(i, at == points.end() ? FAR : at->second);
            drawzone();
            checkobstacle(i);
        }
        return testing::internal::GetCapturedStdout();
    }

    static constexpr point FAR = {4000, 0};
};

/* The reports in a frame's console, in order. */
std::vector<point> reports(const std::string &out)
{
    std::vector<point> found;
    const std::string head = "Le coordinate del nuovo ostacolo sono x=";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        point p;
        EXPECT_EQ(sscanf(out.c_str() + at, "Le coordinate del nuovo ostacolo sono x=%d e y=%d", &p.x, &p.y), 2);
        found.push_back(p);
    }
    return found;
}

std::string watchlines(int n, int value)
{
    std::string s;
    for (int k = 0; k < n; ++k)
        s += "matrice " + std::to_string(value) + " \n ";
    return s;
}

std::string report(point p)
{
    return "Le coordinate del nuovo ostacolo sono x=" + std::to_string(p.x) + " e y=" + std::to_string(p.y) +
           " \n ";
}

/* ---- Vertex entry ---------------------------------------------------------- */

struct entrycase {
    const char *name;
    std::vector<SDL_Event> events;
    int q;
    std::vector<point> slots; /* the first q slots */
};

void PrintTo(const entrycase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<SDL_Event> tenpressesandtwo()
{
    std::vector<SDL_Event> e;
    for (int k = 0; k < 12; ++k)
        e.push_back(press(100 + 10 * k, 100 + k));
    return e;
}

const entrycase entrycases[] = {
    /* The row gives x and the column y: ahead of the sensor is up the screen. */
    {"RowGivesXColumnGivesY",
     {press(600, 300), press(625, 300), press(0, 799), press(1199, 0), press(600, 500)},
     5,
     {{2000, 0}, {2000, -250}, {-2990, 6000}, {5000, -5990}, {0, 0}}},
    {"OnlyLeftPresses",
     {press(600, 300, SDL_BUTTON_RIGHT), press(600, 300, SDL_BUTTON_MIDDLE),
      press(600, 300, SDL_BUTTON_LEFT, SDL_MOUSEBUTTONUP), press(600, 300, SDL_BUTTON_LEFT, SDL_MOUSEMOTION),
      press(610, 290)},
     1,
     {{2100, -100}}},
    {"EleventhPressStoresNothing",
     tenpressesandtwo(),
     10,
     {{4000, 5000}, {3990, 4900}, {3980, 4800}, {3970, 4700}, {3960, 4600}, {3950, 4500}, {3940, 4400},
      {3930, 4300}, {3920, 4200}, {3910, 4100}}},
};

class VertexEntry : public ZoneState, public testing::WithParamInterface<entrycase> {};

TEST_P(VertexEntry, FillsTheNextSlot)
{
    const entrycase &c = GetParam();
    for (const SDL_Event &e : c.events)
        vertexentry(&e, &contaClick);
    EXPECT_EQ(q, c.q);
    for (int k = 0; k < ZONE_SLOTS; ++k) {
        point want = k < c.q ? c.slots[(size_t)k] : point{0, 0};
        EXPECT_EQ(mouse_x[k], (float)want.x) << "slot " << k;
        EXPECT_EQ(mouse_y[k], (float)want.y) << "slot " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Zone, VertexEntry, testing::ValuesIn(entrycases),
                         [](const testing::TestParamInfo<entrycase> &i) { return std::string(i.param.name); });

/* ---- Zone pass --------------------------------------------------------------- */

struct passcase {
    const char *name;
    std::vector<pixel> presses;
    int nvert;
    bool closed;
};

void PrintTo(const passcase &c, std::ostream *os)
{
    *os << c.name;
}

/* Vertex 0 at column 600, row 300 is (2000, 0); the next two corners of the
 * square are (2000, -2000) and (500, -2000), the fourth (500, 0). */
const pixel V0 = {600, 300}, V1 = {800, 300}, V2 = {800, 450}, V3 = {600, 450};

std::vector<pixel> tenapart()
{
    std::vector<pixel> p;
    for (int k = 0; k < 10; ++k)
        p.push_back({100 + 100 * k, 100 + 50 * (k % 2)});
    return p;
}

const passcase passcases[] = {
    {"NoPress", {}, 0, false},
    {"OneVertex", {V0}, 0, false},
    {"Open", {V0, V1, V2}, 2, false},
    {"ClosedBySecondPress", {V0, {601, 301}}, 1, true},
    {"ClosedAt250mm", {V0, V1, V2, {625, 300}}, 3, true},
    {"OpenAt260mm", {V0, V1, V2, {626, 300}}, 3, false},
    {"OpenAt18PixelsDiagonally", {V0, V1, V2, {618, 318}}, 3, false},
    {"SquareOfFivePresses", {V0, V1, V2, V3, {601, 301}}, 4, true},
    {"PressesAfterClosingChangeNothing", {V0, V1, V2, V3, {601, 301}, {300, 100}, {600, 301}}, 4, true},
    {"TenApartStayOpen", tenapart(), 9, false},
    /* Row 500 is x = 0, which marks an empty slot. In slot 0 the distances
     * are still measured from it. */
    {"Row500InSlot0", {{700, 500}, V1, V2, {701, 501}}, 3, true},
    /* Last before the closing press, it is left out of the count. */
    {"Row500LastBeforeClosing", {V0, V1, {800, 500}, {601, 301}}, 2, true},
    {"Row500InsideTheChain", {V0, V1, {800, 500}, V3, {601, 301}}, 4, true},
    /* 224 mm from vertex 0 (200, 0), yet it cannot close the zone. */
    {"Row500CannotClose", {{600, 480}, V1, {610, 500}}, 1, false},
};

class ZonePass : public ZoneState, public testing::WithParamInterface<passcase> {};

TEST_P(ZonePass, CountsVerticesAndCloses)
{
    const passcase &c = GetParam();
    presses(c.presses);
    const int passes = 3;
    for (int k = 0; k < passes; ++k) {
        drawzone();
        EXPECT_EQ(nVert, c.nvert) << "pass " << k;
    }
    EXPECT_EQ(a, c.closed ? passes : 0);
}

INSTANTIATE_TEST_SUITE_P(Zone, ZonePass, testing::ValuesIn(passcases),
                         [](const testing::TestParamInfo<passcase> &i) { return std::string(i.param.name); });

/* ---- Obstacle step ----------------------------------------------------------- */

/* A square zone 4 m wide around the sensor, closed by a fifth press: x and
 * y from -2000 to 2000 mm. */
class Obstacle : public ZoneState {
  protected:
    void SetUp() override
    {
        ZoneState::SetUp();
        presses({{400, 300}, {800, 300}, {800, 700}, {400, 700}, {401, 301}});
    }
};

struct phasecase {
    const char *name;
    int before; /* b */
    bool learned, reported;
};

void PrintTo(const phasecase &c, std::ostream *os)
{
    *os << c.name;
}

class Phase : public Obstacle, public testing::WithParamInterface<phasecase> {};

/* A lone in-zone point on a fresh cell, with nothing marked around it. */
TEST_P(Phase, FollowsTheInZoneCount)
{
    const phasecase &c = GetParam();
    b = c.before;
    const point p = {1000, 200};
    std::string out = frame({{12, p}});
    EXPECT_EQ(b, c.before + 1);
    EXPECT_EQ(cellof(p), c.learned || c.reported ? 1 : 0);
    EXPECT_EQ(out, watchlines(13, 0) + (c.reported ? report(p) : "") + watchlines(8, 0));
}

INSTANTIATE_TEST_SUITE_P(Obstacle, Phase,
                         testing::Values(phasecase{"First", 0, true, false},
                                         phasecase{"Point2000IsLearned", 1999, true, false},
                                         phasecase{"Point2001IsLeftAlone", 2000, false, false},
                                         phasecase{"Point2002IsReported", 2001, false, true}),
                         [](const testing::TestParamInfo<phasecase> &i) { return std::string(i.param.name); });

TEST_F(Obstacle, PointsOutsideTheZoneChangeNothing)
{
    b = 2001;
    const point outside = {2500, 100};
    std::string out = frame({{10, outside}});
    EXPECT_EQ(b, 2001);
    EXPECT_EQ(cellof(outside), 0);
    EXPECT_EQ(out, watchlines(21, 0));
}

/* Inside the polygon its vertices would make, but the zone is open. */
TEST_F(ZoneState, OpenZoneNeitherLearnsNorCounts)
{
    presses({{400, 300}, {800, 300}, {800, 700}, {400, 700}});
    const point inside = {1000, 200};
    std::string out = frame({{10, inside}});
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(cellof(inside), 0);
    EXPECT_EQ(out, watchlines(21, 0));
}

/* In-zone points on fresh cells at every step, detecting: a report at i
 * marks a cell that steps i + 1 to i + 4 see among their neighbours. */
TEST_F(Obstacle, ReportSilencesTheNextFourSteps)
{
    b = 2001;
    std::map<int, point> fresh;
    for (int i = 0; i <= 20; ++i)
        fresh[i] = {1000 + 10 * i, 100};
    std::vector<point> got = reports(frame(fresh));
    std::vector<point> want = {fresh[0], fresh[5], fresh[10], fresh[15], fresh[20]};
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].x, want[k].x);
        EXPECT_EQ(got[k].y, want[k].y);
    }

    /* The next frame on new cells, but step 10 on the cell step 0 was
     * reported on: never reported twice, and it silences 11 to 14 in turn. */
    std::map<int, point> again;
    for (int i = 0; i <= 20; ++i)
        again[i] = {1000 + 10 * i, 300};
    again[10] = fresh[0];
    got = reports(frame(again));
    want = {again[0], again[5], again[15], again[20]};
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].x, want[k].x);
        EXPECT_EQ(got[k].y, want[k].y);
    }
}

struct forwardcase {
    const char *name;
    int learnedstep; /* step that learned a cell in the previous frame, or -1 */
    bool reported;
};

void PrintTo(const forwardcase &c, std::ostream *os)
{
    *os << c.name;
}

class ForwardNeighbour : public Obstacle, public testing::WithParamInterface<forwardcase> {};

/* Step 10 is tested while steps 11 to 14 still hold the last frame's points:
 * one of them on a learned cell is enough, though it has gone since. Steps 6
 * to 9 already hold this frame's. */
TEST_P(ForwardNeighbour, StillHoldsTheLastFramesPoint)
{
    const forwardcase &c = GetParam();
    const point learned = {1500, -300}, p = {1000, 200};
    if (c.learnedstep >= 0)
        frame({{c.learnedstep, learned}});
    else
        frame({});
    b = 2001;
    std::vector<point> got = reports(frame({{10, p}}));
    EXPECT_EQ(got.size(), c.reported ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Obstacle, ForwardNeighbour,
                         testing::Values(forwardcase{"NoneLearned", -1, true}, forwardcase{"AtIPlus2", 12, false},
                                         forwardcase{"AtIPlus4", 14, false}, forwardcase{"AtIPlus5", 15, true},
                                         forwardcase{"BehindAtIMinus2", 8, true}),
                         [](const testing::TestParamInfo<forwardcase> &i) { return std::string(i.param.name); });

/* The watch cell is that of (540, -540): y < 0 lands in the row below. */
TEST_F(Obstacle, WatchLineShowsTheCellOf540Minus540)
{
    std::string out = frame({{5, {540, -540}}});
    EXPECT_EQ(out, watchlines(6, 0) + watchlines(15, 1));
    EXPECT_EQ(matrice[539][7460], 1);
    EXPECT_EQ(matrice[540][540], 0);
}

struct ownoutsidecase {
    const char *name;
    point p;
};

void PrintTo(const ownoutsidecase &c, std::ostream *os)
{
    *os << c.name;
}

class OwnCellOutside : public Obstacle, public testing::WithParamInterface<ownoutsidecase> {};

/* In the zone but below flat index 0: counted, never learned or reported. */
TEST_P(OwnCellOutside, IsCountedOnly)
{
    const point p = GetParam().p;
    std::string out = frame({{10, p}});
    EXPECT_EQ(b, 1);
    EXPECT_EQ(out, watchlines(21, 0)) << "nothing learned onto the watch cell either";
    b = 2001;
    out = frame({{10, p}});
    EXPECT_EQ(b, 2002);
    EXPECT_EQ(out, watchlines(21, 0));
}

INSTANTIATE_TEST_SUITE_P(Obstacle, OwnCellOutside,
                         testing::Values(ownoutsidecase{"BehindTheSensor", {-5, 10}},
                                         ownoutsidecase{"OnTheLateralLineToTheRight", {0, -1}},
                                         ownoutsidecase{"FarBehind", {-1999, 1999}}),
                         [](const testing::TestParamInfo<ownoutsidecase> &i) { return std::string(i.param.name); });

TEST_F(Obstacle, OwnCellAtTheEdgeOfTheMatrix)
{
    b = 2001;
    const point first = {0, 5};
    EXPECT_EQ(reports(frame({{10, first}})).size(), 1u);
    EXPECT_EQ(matrice[0][5], 1);
}

struct neighbourcase {
    const char *name;
    point neighbour; /* at step 8, two before the tested step 10 */
    point marked;    /* a cell set beforehand, named by the point of its row and column */
    bool reported;
};

void PrintTo(const neighbourcase &c, std::ostream *os)
{
    *os << c.name;
}

class NeighbourCell : public Obstacle, public testing::WithParamInterface<neighbourcase> {};

TEST_P(NeighbourCell, OutsideTheMatrixIsUnmarked)
{
    const neighbourcase &c = GetParam();
    mark(c.marked);
    b = 2001;
    EXPECT_EQ(reports(frame({{8, c.neighbour}, {10, {1000, 200}}})).size(), c.reported ? 1u : 0u);
}

/* (536871, 0) is at flat index 4,294,968,000, which 32 bits would wrap to 704. */
INSTANTIATE_TEST_SUITE_P(
    Obstacle, NeighbourCell,
    testing::Values(neighbourcase{"LastCell", {7999, 7999}, {7999, 7999}, false},
                    neighbourcase{"RowBelowForNegativeY", {540, -540}, {539, 7460}, false},
                    neighbourcase{"OnePastTheLastCell", {7999, 8000}, {7999, 7999}, true},
                    neighbourcase{"EightMetresAheadOnTheRight", {8000, -1}, {7999, 7999}, false},
                    neighbourcase{"EightMetresAhead", {8000, 0}, {7999, 7999}, true},
                    neighbourcase{"FarEnoughToWrap32Bits", {536871, 0}, {0, 704}, true},
                    neighbourcase{"BehindTheSensor", {-1, 7999}, {0, 7999}, true}),
    [](const testing::TestParamInfo<neighbourcase> &i) { return std::string(i.param.name); });

/* Entries of coords that hold no point of any frame: only the measured steps
 * 6 to 23 of 30 are ever written, and in the first frame not yet the steps
 * after the one being tested. Each stands on a marked cell here. */
TEST_F(Obstacle, NeighboursWithoutAPointAreUnmarked)
{
    scanner(6, 23, 30);
    const point stale = {1200, -700};
    mark(stale);
    for (int k : {2, 3, 4, 5, 24, 25, 26, 27})
        put(k, stale);
    /* The origin is a point that a lost echo gives, and here a learned cell:
     * never-written entries, zero like it, must not be taken for it. */
    mark({0, 0});
    b = 2001;
    std::vector<point> got = reports(frame({{6, {1000, 200}}, {21, {1000, 400}}}));
    EXPECT_EQ(got.size(), 2u) << "first frame";

    /* Once written, zero points on the origin's cell do count. */
    std::map<int, point> origins;
    for (int i = 6; i <= 23; ++i)
        origins[i] = {0, 0};
    frame(origins);
    origins[6] = {1000, 600};
    got = reports(frame(origins));
    EXPECT_EQ(got.size(), 0u) << "second frame";
}

/* Days of running: both counters stop at the largest int instead of
 * wrapping, so the zone stays closed and learning never starts again. */
TEST_F(Obstacle, CountersStopAtTheirLimit)
{
    a = INT_MAX - 1;
    for (int k = 0; k < 3; ++k)
        drawzone();
    EXPECT_EQ(a, INT_MAX);
    b = INT_MAX;
    const point p = {1000, 200};
    EXPECT_EQ(reports(frame({{10, p}})).size(), 1u);
    EXPECT_EQ(b, INT_MAX);
}

} // namespace
