/*
 * The segment chain's benchmark: each stage of a frame and the whole chain
 * from raw ranges to the longest kept segment, per scan, on the bundled
 * recording, the synthetic 270-degree scan, a scan with a tooth per degree
 * (the most kept segments) and any recording named with --recording, beside
 * its peers on the same points: a plain conversion loop, a careful
 * Douglas-Peucker of its own and GEOS's line simplifiers. With --verify it
 * instead checks the split against the direct one, frame by frame.
 */
#include "Vardello.h"
#include "carefuldp.h"
#include "../tests/directsplit.h"
#include "scene.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef HAVE_GEOS
#include <geos_c.h>
#endif

/* The replay pause belongs to the viewer, not to the reader: every recording
 * is read whole at start-up through readheader and getscan, and waiting 50 ms
 * a frame there would only make start-up slow. Nothing here ever sleeps. */
int usleep(useconds_t) noexcept
{
    return 0;
}

namespace {

enum {
    REPETITIONS = 15,
    /* Per repetition, fixed: the untimed set-up of some stages costs far more
     * than the stage, and would stretch a run timed by the clock. */
    ITERATIONS = 2000,
    SYNTHETIC_FRAMES = 64,
    SYNTHETIC_SEED = 1,
    SYNTHETIC_WIDTH = 270, /* degrees */
    TEETH_FRAMES = 8,
    /* The split's worst case costs a good part of a second a frame. */
    WORST_ITERATIONS = 2,
    WORST_REPETITIONS = 3
};

/* One scanner's frames and what each stage needs as its input, made once. */
struct scanset {
    std::string name;
    urg_t sensor;
    urg_parameter_t parameters;
    int entries;                             /* data_max */
    std::vector<std::vector<long>> raw;      /* as recorded */
    std::vector<std::vector<long>> filled;   /* after the hole filter */
    std::vector<std::vector<point>> points;  /* after the conversion */
    std::vector<long> databuf;               /* what data points at */
    std::vector<point> coordbuf;             /* what coords points at */
};

/* Makes set the program's scan source: the globals the stages read. */
void activate(scanset *set)
{
    urg = set->sensor;
    params = set->parameters;
    data_max = set->entries;
    set->databuf.assign((size_t)set->entries, 0);
    set->coordbuf.assign((size_t)set->entries, point{0, 0});
    data = set->databuf.data();
    coords = set->coordbuf.data();
}

void convertscan(void)
{
    steppoints(coords + params.area_min_);
}

void freelist(pelement list)
{
    while (list) {
        pelement next = list->pnextl;
        releaserecord(list);
        list = next;
    }
}

/* Runs the hole filter and the conversion on every raw frame of set. */
void prepare(scanset *set)
{
    activate(set);
    for (const std::vector<long> &frame : set->raw) {
        std::memcpy(data, frame.data(), frame.size() * sizeof *data);
        filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
        set->filled.emplace_back(data, data + set->entries);
        convertscan();
        set->points.emplace_back(coords, coords + set->entries);
    }
}

/* Reads every frame of the recording at path; false, with a message, when it
 * cannot be read or holds no frame. */
bool loadrecording(const char *path, scanset *set)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot open\n", path);
        return false;
    }
    int rejected = readheader(f);
    if (rejected != HEADER_ACCEPTED) {
        fprintf(stderr, "%s: incorrect format (%d)\n", path, rejected);
        fclose(f);
        return false;
    }
    set->name = path;
    set->sensor = urg;
    set->parameters = params;
    set->entries = data_max;
    std::vector<long> buffer((size_t)data_max, 0);
    data = buffer.data();
    int result;
    while ((result = getscan(f)) == SCAN_READY)
        set->raw.push_back(buffer);
    closescan(); /* its frame buffer is sized for this recording only */
    fclose(f);
    data = nullptr;
    if (result != SCAN_ENDED || set->raw.empty()) {
        fprintf(stderr, "%s: %zu frames, then a damaged frame\n", path, set->raw.size());
        return !set->raw.empty();
    }
    return true;
}

void makesynthetic(scanset *set)
{
    set->name = "synthetic1081";
    std::memset(&set->sensor, 0, sizeof set->sensor);
    scene_preset(SYNTHETIC_WIDTH, &set->sensor.parameters_);
    set->parameters = set->sensor.parameters_;
    set->entries = urg_dataMax(&set->sensor);
    for (int k = 0; k < SYNTHETIC_FRAMES; ++k) {
        std::vector<long> frame((size_t)set->entries, 0);
        scene_scan(&set->parameters, k, SYNTHETIC_SEED, frame.data());
        set->raw.push_back(frame);
    }
}

/* The 270-degree scanner's frames with a sharp tooth every degree over a
 * room's wall, each tooth's flanks steep enough to be kept: the most kept
 * segments a real scanner could give, where ordering them costs the most. */
void maketeeth(scanset *set)
{
    set->name = "teeth1081";
    std::memset(&set->sensor, 0, sizeof set->sensor);
    scene_preset(SYNTHETIC_WIDTH, &set->sensor.parameters_);
    set->parameters = set->sensor.parameters_;
    set->entries = urg_dataMax(&set->sensor);
    const urg_parameter_t &p = set->parameters;
    for (int k = 0; k < TEETH_FRAMES; ++k) {
        std::vector<long> frame((size_t)set->entries, 0);
        for (int i = p.area_min_; i <= p.area_max_; ++i)
            frame[(size_t)i] = 3000 + 40 * k + ((i + k) % 4 == 0 ? 400 : 0);
        set->raw.push_back(frame);
    }
}

/* The split's worst frame: as many steps as a source may measure, all in one
 * whole degree, their ranges zigzagging out from 90 m so that every split
 * cuts off the last step and the next search covers all but one point. */
void makezigzag(scanset *set)
{
    set->name = "zigzag16384";
    std::memset(&set->sensor, 0, sizeof set->sensor);
    urg_parameter_t &p = set->sensor.parameters_;
    std::strcpy(p.sensor_type, "ZIGZAG");
    p.distance_max_ = 200000;
    p.area_total_ = STEP_LIMIT * 720;
    p.area_front_ = STEP_LIMIT / 2;
    p.area_min_ = 0;
    p.area_max_ = STEP_LIMIT - 1;
    set->parameters = p;
    set->entries = urg_dataMax(&set->sensor);
    std::vector<long> frame((size_t)set->entries, 0);
    for (int i = 0; i < STEP_LIMIT; ++i)
        frame[(size_t)i] = 90000 + (i % 2 ? -5 : 5) * i;
    set->raw.push_back(frame);
}

/* The whole chain up to the choice of the longest, as render does it. */
pelement corechain(void)
{
    framestep f;
    framebegin(&f, FRAME_FILTER, DEFAULT_MAXHOLE);
    framechain(&f);
    pelement longest = f.longest;
    frameend(&f);
    return longest;
}

/* The same with the direct split in pla's place, the peer it is measured against. */
pelement directchain(void)
{
    filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
    convertscan();
    pelement longest = nullptr;
    lineslist = newscanrecord();
    if (lineslist) {
        directsplit(lineslist, SPLIT_TOLERANCE);
        lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
        lineslist = clean_list(lineslist);
        createlinesarray(lineslist);
        longest = longestsegment();
    }
    releasesegments();
    return longest;
}

template <void (*split)(pelement, double)>
pelement chain(void)
{
    return split == pla ? corechain() : directchain();
}

/* ---- Benchmarks ----------------------------------------------------------- */

using timer = std::chrono::steady_clock;

/* Times only work(f) for frame f, cycling through the frames; before(f) and
 * after(f) set up and clean up outside the measured time. */
template <class Before, class Work, class After>
void timed(benchmark::State &state, const scanset *set, Before before, Work work, After after)
{
    size_t frames = set->raw.size();
    size_t f = 0;
    for (auto _ : state) {
        before(f);
        timer::time_point start = timer::now();
        work(f);
        timer::time_point stop = timer::now();
        after(f);
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        f = f + 1 == frames ? 0 : f + 1;
    }
}

void nothing(size_t) {}

void loadfilled(const scanset *set, size_t f)
{
    std::memcpy(data, set->filled[f].data(), (size_t)set->entries * sizeof *data);
}

void loadpoints(const scanset *set, size_t f)
{
    std::memcpy(coords, set->points[f].data(), (size_t)set->entries * sizeof *coords);
}

/* This frame's split list, in lineslist. */
void splitframe(const scanset *set, size_t f)
{
    loadpoints(set, f);
    numelements = 0;
    lineslist = newscanrecord();
    pla(lineslist, SPLIT_TOLERANCE);
}

void bmholes(benchmark::State &state, scanset *set)
{
    activate(set);
    timed(
        state, set,
        [&](size_t f) { std::memcpy(data, set->raw[f].data(), (size_t)set->entries * sizeof *data); },
        [&](size_t) { filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE); }, nothing);
}

void bmconvert(benchmark::State &state, scanset *set)
{
    activate(set);
    timed(
        state, set, [&](size_t f) { loadfilled(set, f); }, [&](size_t) { convertscan(); }, nothing);
    benchmark::DoNotOptimize(coords[params.area_max_]);
}

/* The floor of the conversion: the ranges times a cosine and sine table,
 * truncated, with nothing else. */
struct floorconversion {
    int lo, n;
    std::vector<double> cosine, sine;
    std::vector<point> out;

    explicit floorconversion(const scanset *set)
        : lo(set->parameters.area_min_), n(set->parameters.area_max_ - set->parameters.area_min_ + 1),
          cosine((size_t)n), sine((size_t)n), out((size_t)n)
    {
        for (int k = 0; k < n; ++k) {
            double theta = urg_index2deg(&set->sensor, lo + k) / 180.0 * PI_APPROX;
            cosine[(size_t)k] = cos(theta);
            sine[(size_t)k] = sin(theta);
        }
    }
    void run()
    {
        const long *r = data + lo;
        for (int k = 0; k < n; ++k) {
            double v = (double)r[k];
            out[(size_t)k].x = (int)(cosine[(size_t)k] * v);
            out[(size_t)k].y = (int)(sine[(size_t)k] * v);
        }
        benchmark::DoNotOptimize(out.data());
    }
};

void bmfloor(benchmark::State &state, scanset *set)
{
    activate(set);
    floorconversion conversion(set);
    timed(
        state, set, [&](size_t f) { loadfilled(set, f); }, [&](size_t) { conversion.run(); }, nothing);
}

template <void (*split)(pelement, double)>
void bmsplit(benchmark::State &state, scanset *set)
{
    activate(set);
    size_t segments = 0;
    timed(
        state, set,
        [&](size_t f) {
            loadpoints(set, f);
            numelements = 0;
        },
        [&](size_t) {
            lineslist = newscanrecord();
            split(lineslist, SPLIT_TOLERANCE);
        },
        [&](size_t) {
            segments += (size_t)numelements;
            freelist(lineslist);
            lineslist = nullptr;
        });
    state.counters["segments"] = benchmark::Counter((double)segments, benchmark::Counter::kAvgIterations);
}

void bmpeer(benchmark::State &state, scanset *set)
{
    std::vector<int> stack, vertices;
    stack.reserve((size_t)set->entries);
    vertices.reserve((size_t)set->entries);
    const int lo = set->parameters.area_min_, hi = set->parameters.area_max_;
    size_t segments = 0;
    timed(
        state, set, nothing,
        [&](size_t f) { carefuldp(set->points[f].data(), lo, hi, SPLIT_TOLERANCE, stack, vertices); },
        [&](size_t) { segments += vertices.size() - 1; });
    state.counters["segments"] = benchmark::Counter((double)segments, benchmark::Counter::kAvgIterations);
}

void bmradials(benchmark::State &state, scanset *set)
{
    activate(set);
    timed(
        state, set, [&](size_t f) { splitframe(set, f); },
        [&](size_t) { lineslist = filter_radials(lineslist, RADIAL_TOLERANCE); },
        [&](size_t) {
            freelist(lineslist);
            lineslist = nullptr;
        });
}

void bmorder(benchmark::State &state, scanset *set)
{
    activate(set);
    timed(
        state, set,
        [&](size_t f) {
            splitframe(set, f);
            lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
        },
        [&](size_t) {
            lineslist = clean_list(lineslist);
            createlinesarray(lineslist);
            benchmark::DoNotOptimize(longestsegment());
            destroytree(lineslist);
            lineslist = nullptr;
            free(linesarray);
            linesarray = nullptr;
        },
        nothing);
}

template <void (*split)(pelement, double)>
void bmchain(benchmark::State &state, scanset *set)
{
    activate(set);
    numelements = 0;
    timed(
        state, set,
        [&](size_t f) { std::memcpy(data, set->raw[f].data(), (size_t)set->entries * sizeof *data); },
        [&](size_t) { benchmark::DoNotOptimize(chain<split>()); }, nothing);
}

#ifdef HAVE_GEOS
/* Each frame's measured points as a GEOS line string, made once. */
struct geosframes {
    GEOSContextHandle_t context;
    std::vector<GEOSGeometry *> lines;
};

void geosquiet(const char *, void *) {}

geosframes *makegeosframes(const scanset *set)
{
    geosframes *g = new geosframes;
    g->context = GEOS_init_r();
    GEOSContext_setNoticeMessageHandler_r(g->context, geosquiet, nullptr);
    GEOSContext_setErrorMessageHandler_r(g->context, geosquiet, nullptr);
    const urg_parameter_t &p = set->parameters;
    unsigned n = (unsigned)(p.area_max_ - p.area_min_ + 1);
    std::vector<double> xy(2 * (size_t)n);
    for (const std::vector<point> &frame : set->points) {
        for (unsigned k = 0; k < n; ++k) {
            xy[2 * k] = frame[p.area_min_ + k].x;
            xy[2 * k + 1] = frame[p.area_min_ + k].y;
        }
        GEOSCoordSequence *seq = GEOSCoordSeq_copyFromBuffer_r(g->context, xy.data(), n, 0, 0);
        g->lines.push_back(GEOSGeom_createLineString_r(g->context, seq));
    }
    return g;
}

template <GEOSGeometry *(*simplify)(GEOSContextHandle_t, const GEOSGeometry *, double)>
void bmgeos(benchmark::State &state, scanset *set, geosframes *g)
{
    size_t vertices = 0;
    timed(
        state, set, nothing,
        [&](size_t f) {
            GEOSGeometry *simple = simplify(g->context, g->lines[f], SPLIT_TOLERANCE);
            vertices += (size_t)GEOSGetNumCoordinates_r(g->context, simple);
            GEOSGeom_destroy_r(g->context, simple);
        },
        nothing);
    state.counters["vertices"] = benchmark::Counter((double)vertices, benchmark::Counter::kAvgIterations);
}
#endif

/* ---- Side by side --------------------------------------------------------- */

/* The time of work(f) alone, with before(f) and after(f) around it. */
template <class Before, class Work, class After>
double stopwatch(size_t f, Before before, Work work, After after)
{
    before(f);
    timer::time_point start = timer::now();
    work(f);
    timer::time_point stop = timer::now();
    after(f);
    return std::chrono::duration<double>(stop - start).count();
}

/* a(f) and b(f), each giving the time of its own work, one right after the
 * other on the same frame, frame after frame: the machine's swings in speed
 * fall on both alike. The manual time is a's; the counters give b's time per
 * scan and a's time over b's. */
template <class A, class B>
void versus(benchmark::State &state, const scanset *set, A a, B b)
{
    size_t frames = set->raw.size(), f = 0;
    double suma = 0, sumb = 0;
    for (auto _ : state) {
        double ta = a(f), tb = b(f);
        suma += ta;
        sumb += tb;
        state.SetIterationTime(ta);
        f = f + 1 == frames ? 0 : f + 1;
    }
    state.counters["peer_us"] = benchmark::Counter(sumb * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = sumb > 0 ? suma / sumb : 0.0;
}

double splittime(scanset *set, size_t f)
{
    return stopwatch(
        f,
        [&](size_t g) {
            loadpoints(set, g);
            numelements = 0;
        },
        [&](size_t) {
            lineslist = newscanrecord();
            pla(lineslist, SPLIT_TOLERANCE);
        },
        [&](size_t) {
            freelist(lineslist);
            lineslist = nullptr;
        });
}

void bmsplitvspeer(benchmark::State &state, scanset *set)
{
    activate(set);
    std::vector<int> stack, vertices;
    stack.reserve((size_t)set->entries);
    vertices.reserve((size_t)set->entries);
    const int lo = set->parameters.area_min_, hi = set->parameters.area_max_;
    versus(
        state, set, [&](size_t f) { return splittime(set, f); },
        [&](size_t f) {
            return stopwatch(
                f, nothing,
                [&](size_t g) { carefuldp(set->points[g].data(), lo, hi, SPLIT_TOLERANCE, stack, vertices); },
                nothing);
        });
}

void bmconvertvsfloor(benchmark::State &state, scanset *set)
{
    activate(set);
    floorconversion conversion(set);
    auto load = [&](size_t f) { loadfilled(set, f); };
    versus(
        state, set, [&](size_t f) { return stopwatch(f, load, [](size_t) { convertscan(); }, nothing); },
        [&](size_t f) { return stopwatch(f, load, [&](size_t) { conversion.run(); }, nothing); });
}

#ifdef HAVE_GEOS
double geostime(geosframes *g, size_t f)
{
    return stopwatch(
        f, nothing,
        [&](size_t h) { GEOSGeom_destroy_r(g->context, GEOSSimplify_r(g->context, g->lines[h], SPLIT_TOLERANCE)); },
        nothing);
}

void bmsplitvsgeos(benchmark::State &state, scanset *set, geosframes *g)
{
    activate(set);
    versus(
        state, set, [&](size_t f) { return splittime(set, f); }, [&](size_t f) { return geostime(g, f); });
}

void bmchainvsgeos(benchmark::State &state, scanset *set, geosframes *g)
{
    activate(set);
    numelements = 0;
    versus(
        state, set,
        [&](size_t f) {
            return stopwatch(
                f, [&](size_t h) { std::memcpy(data, set->raw[h].data(), (size_t)set->entries * sizeof *data); },
                [](size_t) { benchmark::DoNotOptimize(chain<pla>()); }, nothing);
        },
        [&](size_t f) { return geostime(g, f); });
}
#endif

/* The console output, keeping each benchmark's median for the ratios. */
class medianreporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians; /* run name -> microseconds */
    std::map<std::string, double> ratios;  /* side-by-side run name -> median ratio */

    medianreporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
                auto ratio = run.counters.find("ratio");
                if (ratio != run.counters.end())
                    ratios[run.run_name.function_name] = ratio->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

template <class Function>
void add(const std::string &name, Function function)
{
    benchmark::RegisterBenchmark(name.c_str(), function)
        ->UseManualTime()
        ->Iterations(ITERATIONS)
        ->Repetitions(REPETITIONS)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
}

/* Only the split beside its peer, a few times: the worst frame. */
void registerworst(scanset *set)
{
    std::string name = set->name + "/split_vs_peer";
    benchmark::RegisterBenchmark(name.c_str(), [set](benchmark::State &s) { bmsplitvspeer(s, set); })
        ->UseManualTime()
        ->Iterations(WORST_ITERATIONS)
        ->Repetitions(WORST_REPETITIONS)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
}

void registerset(scanset *set)
{
    const std::string &n = set->name;
    add(n + "/holes", [set](benchmark::State &s) { bmholes(s, set); });
    add(n + "/convert", [set](benchmark::State &s) { bmconvert(s, set); });
    add(n + "/convert_floor", [set](benchmark::State &s) { bmfloor(s, set); });
    add(n + "/split", [set](benchmark::State &s) { bmsplit<pla>(s, set); });
    add(n + "/split_direct", [set](benchmark::State &s) { bmsplit<directsplit>(s, set); });
    add(n + "/split_peer", [set](benchmark::State &s) { bmpeer(s, set); });
    add(n + "/radials", [set](benchmark::State &s) { bmradials(s, set); });
    add(n + "/order_longest", [set](benchmark::State &s) { bmorder(s, set); });
    add(n + "/chain", [set](benchmark::State &s) { bmchain<pla>(s, set); });
    add(n + "/chain_direct", [set](benchmark::State &s) { bmchain<directsplit>(s, set); });
    add(n + "/split_vs_peer", [set](benchmark::State &s) { bmsplitvspeer(s, set); });
    add(n + "/convert_vs_floor", [set](benchmark::State &s) { bmconvertvsfloor(s, set); });
#ifdef HAVE_GEOS
    geosframes *g = makegeosframes(set);
    add(n + "/geos_simplify", [set, g](benchmark::State &s) { bmgeos<GEOSSimplify_r>(s, set, g); });
    add(n + "/geos_topology", [set, g](benchmark::State &s) { bmgeos<GEOSTopologyPreserveSimplify_r>(s, set, g); });
    add(n + "/split_vs_geos", [set, g](benchmark::State &s) { bmsplitvsgeos(s, set, g); });
    add(n + "/chain_vs_geos", [set, g](benchmark::State &s) { bmchainvsgeos(s, set, g); });
#endif
}

/* Each stage against its peer from the side-by-side runs: the median over
 * the repetitions of the time ours took over the time the peer took on the
 * same frames. */
void printratios(const std::vector<scanset *> &sets, const medianreporter &reporter)
{
    printf("\nSide by side, ours over the peer's time (medians, tolerance %.0f mm):\n", SPLIT_TOLERANCE);
    printf("  %-24s %12s %12s %12s %14s\n", "", "split/peer", "split/geos", "chain/geos", "convert/floor");
    for (const scanset *set : sets) {
        auto ratio = [&](const char *stage) {
            auto it = reporter.ratios.find(set->name + "/" + stage);
            char text[16] = "-";
            if (it != reporter.ratios.end())
                snprintf(text, sizeof text, "%.2f", it->second);
            return std::string(text);
        };
        printf("  %-24s %12s %12s %12s %14s\n", set->name.c_str(), ratio("split_vs_peer").c_str(),
               ratio("split_vs_geos").c_str(), ratio("chain_vs_geos").c_str(), ratio("convert_vs_floor").c_str());
    }
#ifndef HAVE_GEOS
    printf("GEOS was not found at build time: no figures against it.\n");
#endif
}

/* ---- Verification --------------------------------------------------------- */

struct piece {
    int firstpoint, lastpoint, ordnum;
    bool operator==(const piece &o) const
    {
        return firstpoint == o.firstpoint && lastpoint == o.lastpoint && ordnum == o.ordnum;
    }
};

template <void (*split)(pelement, double)>
std::vector<piece> splitpieces(int *count)
{
    numelements = 0;
    std::vector<piece> pieces;
    pelement list = newscanrecord();
    split(list, SPLIT_TOLERANCE);
    for (pelement p = list; p; p = p->pnextl)
        pieces.push_back({p->firstpoint, p->lastpoint, p->ordnum});
    *count = numelements;
    freelist(list);
    return pieces;
}

/* The frames of set on which the peer keeps other vertices than the ends
 * of pla's segments. */
size_t peerdiffers(scanset *set)
{
    activate(set);
    const int lo = set->parameters.area_min_, hi = set->parameters.area_max_;
    std::vector<int> stack, vertices, ends;
    size_t differing = 0;
    for (size_t f = 0; f < set->points.size(); ++f) {
        loadpoints(set, f);
        int count = 0;
        std::vector<piece> pieces = splitpieces<pla>(&count);
        ends.assign(1, lo);
        for (const piece &p : pieces)
            ends.push_back(p.lastpoint);
        carefuldp(set->points[f].data(), lo, hi, SPLIT_TOLERANCE, stack, vertices);
        if (vertices != ends)
            ++differing;
    }
    return differing;
}

/* Every frame of every file through pla and the direct split; 0 when all
 * agree record by record. */
int verify(int nfiles, char **files)
{
    int failures = 0;
    for (int k = 0; k < nfiles; ++k) {
        scanset set;
        if (!loadrecording(files[k], &set)) {
            ++failures;
            continue;
        }
        prepare(&set);
        size_t segments = 0, differing = 0;
        for (size_t f = 0; f < set.points.size(); ++f) {
            loadpoints(&set, f);
            int fastcount = 0, directcount = 0;
            std::vector<piece> fast = splitpieces<pla>(&fastcount);
            std::vector<piece> direct = splitpieces<directsplit>(&directcount);
            segments += direct.size();
            if (fast != direct || fastcount != directcount) {
                if (differing == 0)
                    fprintf(stderr, "%s: frame %zu: %zu segments against %zu direct\n", files[k], f,
                            fast.size(), direct.size());
                ++differing;
            }
        }
        printf("%s: %zu frames, %zu segments, %zu frames differ; the peer differs on %zu\n", files[k],
               set.points.size(), segments, differing, peerdiffers(&set));
        if (differing)
            ++failures;
    }
    return failures ? 1 : 0;
}

void benchusage(const char *program)
{
    fprintf(stderr,
            "Usage: %s [--recording FILE]... [benchmark options]\n"
            "       %s --verify FILE...\n",
            program, program);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--verify") == 0) {
        if (argc == 2) {
            benchusage(argv[0]);
            return 2;
        }
        return verify(argc - 2, argv + 2);
    }

    /* Our own options first; the rest belongs to the benchmark library. */
    std::vector<const char *> recordings;
    std::vector<char *> rest = {argv[0]};
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--recording") == 0 && k + 1 < argc)
            recordings.push_back(argv[++k]);
        else if (std::strncmp(argv[k], "--recording=", 12) == 0)
            recordings.push_back(argv[k] + 12);
        else
            rest.push_back(argv[k]);
    }
    int restc = (int)rest.size();
    benchmark::Initialize(&restc, rest.data());
    if (restc > 1) {
        benchusage(argv[0]);
        return 2;
    }

    std::vector<scanset *> sets;
    scanset *sample = new scanset;
    if (loadrecording(VARDELLO_DATA_DIR "/sample.rec", sample)) {
        sample->name = "sample726";
        sets.push_back(sample);
    } else {
        delete sample;
    }
    scanset *synthetic = new scanset;
    makesynthetic(synthetic);
    sets.push_back(synthetic);
    scanset *teeth = new scanset;
    maketeeth(teeth);
    sets.push_back(teeth);
    for (const char *path : recordings) {
        scanset *set = new scanset;
        if (!loadrecording(path, set))
            return 1;
        sets.push_back(set);
    }
    for (scanset *set : sets) {
        prepare(set);
        registerset(set);
        printf("%s: %zu frames; the peer keeps other vertices on %zu\n", set->name.c_str(), set->raw.size(),
               peerdiffers(set));
    }
    scanset *worst = new scanset;
    makezigzag(worst);
    prepare(worst);
    registerworst(worst);
    sets.push_back(worst);

    medianreporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printratios(sets, reporter);
    benchmark::Shutdown();
    return 0;
}
