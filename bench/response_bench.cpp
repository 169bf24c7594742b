/*
 * Response time over the simulated scanner: from the last byte of the scan
 * in which the zone's rule has its answer to its event being written, for
 * vardello-rec watch under the background rule (its "entered" line), under
 * the viewer's rule (its report line) and for the viewer itself (its report
 * line, which reaches the console at the end of the frame). The scanner
 * serves a recording built here: a wall outside the zone, then
 *  - for the viewer's rule, the zone's background learned from an object
 *    held still in its first frames, then an object of three steps in every
 *    other scan, each time on cells no scan hit before, so that every
 *    appearance is one report;
 *  - for the background rule, the empty room learned, then an object of
 *    three steps for two scans (the default --on) and none for eight (more
 *    than --off), so that every second scan of an object is one "entered".
 *
 *   response_bench background [RPM]  watch, the background rule, over TCP
 *   response_bench watch [RPM]       watch --rule viewer, over TCP
 *   response_bench viewer [RPM]      at /dev/ttyACM0 (root, a free port, a display)
 *
 * Each line of the scanner's log ("scan K", written once the scan is all
 * sent) and of the program's output is stamped when this program reads it.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Vardello.h"
#include "scene.h"

namespace {

enum {
    LEARN = 200,      /* frames of the still object, 100 steps each: the background */
    APPEARANCES = 12000,
    FRAMES = LEARN + 2 * APPEARANCES,
    WIDE = 100,
    WIDTH = 3
};

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

enum { CYCLE = 10, SHOWN = 2 }; /* the background rule's: scans of a cycle, with the object */
bool background = false;

/* Whether frame f of the recording is one the rule answers with an event. */
bool appearance(int f, int *j)
{
    if (background) {
        if (f < LEARN || (f - LEARN) % CYCLE != SHOWN - 1)
            return false;
        *j = (f - LEARN) / CYCLE;
        return true;
    }
    if (f < LEARN || (f - LEARN) % 2 == 0)
        return false;
    *j = (f - LEARN) / 2;
    return true;
}

/* The recording: 240 degrees, a wall at 4000 mm (outside the zone). */
void writebench(const char *path)
{
    urg_parameter_t p;
    scene_preset(240, &p);
    usescanner(&p, p.area_max_ + 1);
    std::vector<long> ranges((size_t)data_max);
    data = ranges.data();
    FILE *f = fopen(path, "wb");
    recordheader(f);
    for (int k = 0; k < FRAMES; ++k) {
        for (int i = 0; i < data_max; ++i)
            ranges[(size_t)i] = i < p.area_min_ ? 0 : 4000;
        int j;
        if (background) {
            if (k >= LEARN && (k - LEARN) % CYCLE < SHOWN)
                for (int i = p.area_front_; i < p.area_front_ + WIDTH; ++i)
                    ranges[(size_t)i] = 1300;
        } else if (k < LEARN)
            for (int i = p.area_front_ - WIDE / 2; i < p.area_front_ + WIDE / 2; ++i)
                ranges[(size_t)i] = 1200;
        else if (appearance(k, &j)) {
            /* Forty places across the zone, then one millimetre farther. */
            int first = p.area_front_ - 60 + 3 * (j % 40);
            for (int i = first; i < first + WIDTH; ++i)
                ranges[(size_t)i] = 1300 + j / 40;
        }
        recordframe(f);
    }
    fclose(f);
    data = nullptr;
}

pid_t spawn(const std::vector<std::string> &args, int *out, const std::vector<std::string> &env = {})
{
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(fds[0]);
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
}

/* Lines of a pipe as they come, each with the time it was read. */
struct linereader {
    int fd;
    std::string pending;
    bool ended = false;
    template <class F> void take(F each)
    {
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        double t = now();
        if (n <= 0) {
            ended = n == 0 || (errno != EAGAIN && errno != EINTR);
            return;
        }
        pending.append(buffer, (size_t)n);
        size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            each(pending.substr(start, end - start), t);
            start = end + 1;
        }
        pending.erase(0, start);
    }
};

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[(size_t)std::min((double)v.size() - 1, q * (double)(v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char **argv)
{
    bool viewer = argc > 1 && !strcmp(argv[1], "viewer");
    background = argc > 1 && !strcmp(argv[1], "background");
    if (argc < 2 || (!viewer && !background && strcmp(argv[1], "watch"))) {
        fprintf(stderr, "Usage: response_bench background|watch|viewer [RPM]\n");
        return 1;
    }
    std::string rpm = argc > 2 ? argv[2] : "6000";
    /* Learning ends well inside the recording's empty first frames. */
    char learn[32];
    snprintf(learn, sizeof learn, "%.6f", LEARN / 2 * 60.0 / atof(rpm.c_str()));
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/response-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string rec = std::string(dir) + "/bench.rec", zone = std::string(dir) + "/zone.json";
    writebench(rec.c_str());
    /* x 1000 to 2600 mm ahead, y within a metre: on the window's grid, the
     * presses (700, 400), (700, 240), (500, 240), (500, 400), and (700, 400)
     * again to close. */
    FILE *z = fopen(zone.c_str(), "w");
    fputs("{\"corners\": [[1000, -1000], [2600, -1000], [2600, 1000], [1000, 1000]]}\n", z);
    fclose(z);

    int simout;
    std::vector<std::string> simargs = {SIMSCANNER_BIN, "-v", "-i", rec, "-r", rpm};
    if (viewer)
        simargs.push_back("-L");
    else
        simargs.insert(simargs.end(), {"--tcp", "0"});
    pid_t sim = spawn(simargs, &simout);
    linereader simlines{simout, {}};
    std::string address;
    while (address.empty() && !simlines.ended)
        simlines.take([&](const std::string &l, double) {
            if (address.empty())
                address = l;
        });
    if (address.empty() || (viewer && address.find("/dev/pts") != 0)) {
        fprintf(stderr, "response_bench: the simulated scanner did not start (%s)\n", address.c_str());
        return 1;
    }

    int progout;
    pid_t prog;
    if (viewer)
        prog = spawn({VARDELLO_BIN, "-l", std::to_string(FRAMES + 100), "-p", "1"}, &progout,
                     {std::string("LD_PRELOAD=") + EVENTSHIM, "E2E_PRESSES=1:700,400 1:700,240 1:500,240 1:500,400 1:700,400"});
    else if (background)
        prog = spawn({VARDELLO_REC_BIN, "watch", zone, "--live", "--tcp", address, "--learn", learn}, &progout);
    else
        prog = spawn({VARDELLO_REC_BIN, "watch", zone, "--live", "--tcp", address, "--rule", "viewer", "-p", "1"},
                     &progout);
    linereader proglines{progout, {}};

    std::vector<double> served;  /* when scan n to this client was all sent */
    std::vector<int> scanframe;  /* its frame of the recording */
    std::map<long long, double> firstreport; /* the program's frame n: when its first report came */
    long long frames = 0;                    /* the viewer's frames so far */
    std::regex event(background ? R"re(\{"event":"entered",.*"frame":(\d+),)re" : R"re(\{"frame":(\d+),)re");
    double deadline = now() + 2.0 * FRAMES * 60.0 / atof(rpm.c_str()) + 30;
    while (!proglines.ended && now() < deadline && firstreport.size() < 1200) {
        struct pollfd p[2] = {{simout, POLLIN, 0}, {progout, POLLIN, 0}};
        if (poll(p, 2, 1000) <= 0)
            continue;
        if (p[0].revents)
            simlines.take([&](const std::string &l, double t) {
                if (l.compare(0, 5, "scan ") == 0) {
                    served.push_back(t);
                    scanframe.push_back(atoi(l.c_str() + 5) % FRAMES);
                }
            });
        if (p[1].revents)
            proglines.take([&](const std::string &l, double t) {
                std::smatch m;
                if (!viewer && std::regex_search(l, m, event))
                    firstreport.emplace(std::stoll(m[1]), t);
                else if (viewer && l.find("Le coordinate del nuovo ostacolo") != std::string::npos)
                    firstreport.emplace(frames, t);
                else if (viewer && l.find("numelements adesso vale") != std::string::npos)
                    ++frames;
            });
        /* The recording looped: its objects are all known now. */
        if (scanframe.size() > 1 && scanframe.back() < scanframe[scanframe.size() - 2])
            break;
    }
    kill(prog, SIGTERM);
    waitpid(prog, nullptr, 0);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    std::vector<double> ms;
    int stray = 0;
    for (const auto &r : firstreport) {
        int j;
        if (r.first >= (long long)served.size() || !appearance(scanframe[(size_t)r.first], &j)) {
            ++stray;
            continue;
        }
        ms.push_back(1000.0 * (r.second - served[(size_t)r.first]));
    }
    int shown = 0;
    for (int f : scanframe) {
        int j;
        shown += appearance(f, &j);
    }
    unlink(rec.c_str());
    unlink(zone.c_str());
    rmdir(dir);
    if (ms.empty()) {
        fprintf(stderr, "response_bench: no event measured\n");
        return 1;
    }
    printf("%s at %s rpm (a scan every %.1f ms): %zu events of %d appearances served, %d elsewhere\n",
           viewer ? "viewer" : background ? "watch, background rule" : "watch, viewer's rule", rpm.c_str(), 60000.0 / atof(rpm.c_str()), ms.size(), shown, stray);
    printf("  ms from the scan's last byte to the event: median %.3f, 99th percentile %.3f, worst %.3f\n",
           percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
    return stray ? 1 : 0;
}
