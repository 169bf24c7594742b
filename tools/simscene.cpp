/*
 * simscene: writes a recording of the synthetic room, frame after frame (with
 * -e, a visitor comes in from the given frame on instead of the loop walker;
 * with --visit, scripted visits; with --noise and the rest, a real
 * scanner's faults),
 * through the core's own recording writer, so that what it makes is exactly
 * what the program would record and can replay. The recording is written
 * under a temporary name beside its own and renamed only once it is whole.
 */
#include "Vardello.h"
#include "scene.h"
#include "readvalue.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { DEFAULT_FRAMES = 400, DEFAULT_SEED = 1, DEFAULT_WIDTH = 240 };

#ifndef VARDELLO_VERSION
#define VARDELLO_VERSION "unknown"
#endif

const char USAGE[] =
    "Usage: simscene -o <outputfile> [-n <frames>] [-s <seed>] [-w 240|270] [-e <frame>] [--noise MM[,PERCENT]] "
    "[--drift MM] [--mixed] [--lost PERCENT] [--visit KIND] [--zones FILE]\n";
const char OPTIONS[] =
    "  -o FILE               write the recording to FILE (made whole under a temporary name)\n"
    "  -n N                  frames to write (default 400)\n"
    "  -s N                  seed of the noise and the lost echoes (default 1)\n"
    "  -w 240|270            the scanner: 240 degrees, 5.6 m, 10 scans/s, or 270 degrees, 30 m, 40 scans/s\n"
    "  -e N                  a visitor who comes in from frame N on instead of the walker round the room\n"
    "  --noise MM[,PERCENT]  Gaussian range noise of standard deviation MM, or PERCENT of the range where\n"
    "                        that is more (e.g. 10,1), in place of the default noise of at most 6 mm\n"
    "  --drift MM            every reading drifts by up to MM, one slow swing every 300 s\n"
    "  --mixed               a beam across a depth edge reads the near side, the far side or between\n"
    "  --lost PERCENT        that share of the readings lost at random, in place of the default runs\n"
    "  --visit KIND          scripted visits from 10 s on, repeated: walk (through both zones), stand (30 s\n"
    "                        in the stop zone), object (a small one left 20 s in it), warn (15 s in the\n"
    "                        warning zone beside the table), tour (the four in turn every 120 s)\n"
    "  --zones FILE          also write the zones file the visits are made for (stop, warn and door)\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n";

void simusage(FILE *to)
{
    fputs(USAGE, to);
}

/* "MM" or "MM,PERCENT", each a number from 0 to 10000. */
bool readnoise(const char *text, scenenoise *noise)
{
    char *end;
    errno = 0;
    double mm = strtod(text, &end), percent = 0;
    if (end == text || errno != 0 || !(mm >= 0 && mm <= 10000))
        return false;
    if (*end == ',') {
        const char *rest = end + 1;
        percent = strtod(rest, &end);
        if (end == rest || errno != 0 || !(percent >= 0 && percent <= 100))
            return false;
    }
    if (*end != '\0')
        return false;
    noise->sigma = mm;
    noise->percent = percent;
    return true;
}

/* A number from lo to hi, the whole argument. */
bool readnumber(const char *text, double lo, double hi, double *value)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(v >= lo && v <= hi))
        return false;
    *value = v;
    return true;
}

/* Writes the zones file the visits are made for; false after a message. */
bool writezones(const char *name)
{
    FILE *f = fopen(name, "w");
    if (!f || fputs(scene_zonesfile(), f) < 0 || fclose(f) != 0) {
        fprintf(stderr, "simscene: cannot write %s\n", name);
        return false;
    }
    return true;
}

/* The temporary file being written, removed if a signal ends the run. */
char pending[4096];

void removepending(int sig)
{
    if (pending[0])
        unlink(pending);
    signal(sig, SIG_DFL);
    raise(sig);
}

/* A new file beside name, with the mode a plain fopen would give it. */
FILE *opentemporary(const char *name)
{
    std::string temp = std::string(name) + ".partial-XXXXXX";
    if (temp.size() >= sizeof pending)
        return nullptr;
    std::copy(temp.begin(), temp.end(), pending);
    pending[temp.size()] = '\0';
    signal(SIGINT, removepending);
    signal(SIGTERM, removepending);
    signal(SIGHUP, removepending);
    /* A file-size limit is a failed write, like a full disk. */
    signal(SIGXFSZ, SIG_IGN);
    int fd = mkstemp(pending);
    if (fd < 0) {
        pending[0] = '\0';
        return nullptr;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(pending);
        pending[0] = '\0';
    }
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    const char *outname = nullptr, *zonesname = nullptr;
    long long frames = DEFAULT_FRAMES, seed = DEFAULT_SEED, width = DEFAULT_WIDTH, walk = SCENE_LOOP;
    scenenoise noise = {0, 0, 0, 0, 0};
    bool noisy = false;
    int visit = SCENE_VISIT_NONE;
    enum { OPT_NOISE = 256, OPT_DRIFT, OPT_MIXED, OPT_LOST, OPT_VISIT, OPT_ZONES, OPT_VERSION };
    const struct option longs[] = {
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, OPT_VERSION},
        {"noise", required_argument, nullptr, OPT_NOISE}, {"drift", required_argument, nullptr, OPT_DRIFT},
        {"mixed", no_argument, nullptr, OPT_MIXED},   {"lost", required_argument, nullptr, OPT_LOST},
        {"visit", required_argument, nullptr, OPT_VISIT}, {"zones", required_argument, nullptr, OPT_ZONES},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "ho:n:s:w:e:v:", longs, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 'h':
            simusage(stdout);
            fputs(OPTIONS, stdout);
            return 0;
        case OPT_VERSION: printf("simscene %s\n", VARDELLO_VERSION); return 0;
        case 'o': outname = optarg; break;
        case 'n': ok = readvalue(optarg, 1, INT_MAX, &frames); break;
        case 's': ok = readvalue(optarg, 0, UINT_MAX, &seed); break;
        case 'w': ok = readvalue(optarg, 0, INT_MAX, &width) && (width == 240 || width == 270); break;
        case 'e':
        case 'v': /* the visitor's older letter, which simscanner uses for its log */
            ok = readvalue(optarg, 0, INT_MAX, &walk);
            break;
        case OPT_NOISE: ok = noisy = readnoise(optarg, &noise); break;
        case OPT_DRIFT: ok = noisy = readnumber(optarg, 0, 10000, &noise.drift); break;
        case OPT_MIXED: noise.mixed = 1; noisy = true; break;
        case OPT_LOST: ok = noisy = readnumber(optarg, 0, 100, &noise.lost); break;
        case OPT_VISIT: ok = (visit = scene_visitnamed(optarg)) > SCENE_VISIT_NONE; break;
        case OPT_ZONES: zonesname = optarg; break;
        default: ok = false; break;
        }
        if (!ok) {
            simusage(stderr);
            return 1;
        }
    }
    if (!outname || optind != argc || (visit != SCENE_VISIT_NONE && walk != SCENE_LOOP)) {
        simusage(stderr);
        return 1;
    }
    if (zonesname && !writezones(zonesname))
        return 1;

    /* The globals the writer reads. */
    urg_parameter_t scanner;
    scene_preset((int)width, &scanner);
    usescanner(&scanner, scanner.area_max_ + 1);
    currentx = currenty = currentphi = 0; /* the sensor stands still */
    data = (long *)calloc((size_t)data_max, sizeof *data);
    if (!data) {
        perror("malloc (data)");
        return 1;
    }

    /* A device or a pipe cannot be renamed into place: written straight. */
    struct stat existing;
    bool straight = stat(outname, &existing) == 0 && !S_ISREG(existing.st_mode);
    FILE *out = straight ? fopen(outname, "wb") : opentemporary(outname);
    if (!out) {
        fprintf(stderr, "simscene: cannot write %s\n", outname);
        free(data);
        return 1;
    }
    int failed = recordheader(out);
    for (long long k = 0; k < frames && failed == RECORD_WRITTEN; ++k) {
        scene_scriptscan(&params, (int)walk, visit, noisy ? &noise : nullptr, (int)k, (unsigned)seed, data);
        failed = recordframe(out);
    }
    if (fclose(out) != 0)
        failed = RECORD_FAILED;
    free(data);
    if (failed == RECORD_WRITTEN && !straight && rename(pending, outname) != 0)
        failed = RECORD_FAILED;
    if (failed != RECORD_WRITTEN && !straight)
        unlink(pending);
    pending[0] = '\0';
    if (failed != RECORD_WRITTEN) {
        fprintf(stderr, "simscene: cannot write %s\n", outname);
        return 1;
    }
    return 0;
}
