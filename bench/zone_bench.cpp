/*
 * The safety zone monitor's benchmark: per scan, the zone pass and the
 * obstacle step for every point, as render runs them, with a closed zone of
 * all ten slots (nine corners and the closing press) over the bundled
 * recording, while learning and while detecting, and with no zone at all.
 * The work is the core's zonepoint, as the frame runs it, without the
 * drawing the viewer adds; the console goes to /dev/null, so its
 * formatting is counted and no terminal is.
 */
#include "Vardello.h"
#include "../tests/scanchain.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

/* Recordings are read whole at start-up; the viewer's pause has no place here. */
int usleep(useconds_t) noexcept
{
    return 0;
}

namespace {

std::vector<std::vector<point>> scans; /* each frame's points, as render makes them */

bool loadpoints(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f || readheader(f) != HEADER_ACCEPTED) {
        fprintf(stderr, "%s: cannot be read\n", path);
        if (f)
            fclose(f);
        return false;
    }
    std::vector<long> ranges((size_t)data_max, 0);
    std::vector<point> points((size_t)data_max, point{0, 0});
    data = ranges.data();
    coords = points.data();
    while (getscan(f) == SCAN_READY) {
        filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
        steppoints(coords + params.area_min_);
        scans.push_back(points);
    }
    closescan();
    fclose(f);
    data = nullptr;
    coords = nullptr;
    return !scans.empty();
}

/* Nine corners around the room ahead of the sensor, its walls, furniture and
 * the walker's loop, and the tenth press beside the first. */
const int ZONE_PRESSES[][2] = {{900, 400}, {930, 200}, {800, 50},  {600, 40},  {400, 50},
                               {350, 200}, {350, 400}, {500, 450}, {700, 450}, {900, 390}};


std::vector<point> coordbuf;

/* One scan as render runs it; without the zone pass, only the obstacle step
 * on the zone as the last pass left it. */
void monitor(const std::vector<point> &scan, bool zonepass = true)
{
    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        coords[i] = scan[(size_t)i];
        if (zonepass)
            zonepoint(i);
        else
            obstaclestep(i);
    }
}

/* The console to /dev/null while a benchmark runs, and back for its report. */
struct quietconsole {
    int saved;
    quietconsole()
    {
        fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~quietconsole()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void start(void)
{
    coordbuf.assign((size_t)data_max, point{0, 0});
    coords = coordbuf.data();
    coordsfilled = 0;
}

void BM_nozone(benchmark::State &state)
{
    quietconsole quiet;
    start();
    std::memset(mouse_x, 0, sizeof mouse_x);
    std::memset(mouse_y, 0, sizeof mouse_y);
    q = a = b = nVert = 0;
    size_t f = 0;
    for (auto _ : state) {
        monitor(scans[f]);
        f = (f + 1) % scans.size();
    }
}

void BM_learning(benchmark::State &state)
{
    quietconsole quiet;
    start();
    clickzone(ZONE_PRESSES, ZONE_SLOTS);
    size_t f = 0;
    double inzone = 0;
    for (auto _ : state) {
        b = 0;
        monitor(scans[f]);
        inzone += b;
        f = (f + 1) % scans.size();
    }
    state.counters["inzone"] = benchmark::Counter(inzone, benchmark::Counter::kAvgIterations);
}

void BM_detecting(benchmark::State &state)
{
    quietconsole quiet;
    start();
    clickzone(ZONE_PRESSES, ZONE_SLOTS);
    size_t f = 0;
    while (b <= LEARNING_POINTS) {
        monitor(scans[f]);
        f = (f + 1) % scans.size();
    }
    for (auto _ : state) {
        monitor(scans[f]);
        f = (f + 1) % scans.size();
    }
}

/* Detecting, the obstacle step alone: what the zone pass adds is the rest. */
void BM_detectingstep(benchmark::State &state)
{
    quietconsole quiet;
    start();
    clickzone(ZONE_PRESSES, ZONE_SLOTS);
    size_t f = 0;
    while (b <= LEARNING_POINTS) {
        monitor(scans[f]);
        f = (f + 1) % scans.size();
    }
    for (auto _ : state) {
        monitor(scans[f], false);
        f = (f + 1) % scans.size();
    }
}

} // namespace

BENCHMARK(BM_nozone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_learning)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_detecting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_detectingstep)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    std::string recording = VARDELLO_DATA_DIR "/sample.rec";
    for (int k = 1; k + 1 < argc; ++k)
        if (std::strcmp(argv[k], "--recording") == 0)
            recording = argv[k + 1];
    if (!loadpoints(recording.c_str()))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
