/*
 * simscene: writes a recording of the synthetic room, frame after frame (with
 * -e, a visitor comes in from the given frame on instead of the loop walker),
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
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { DEFAULT_FRAMES = 400, DEFAULT_SEED = 1, DEFAULT_WIDTH = 240 };

void simusage(FILE *to)
{
    fputs("Usage: simscene -o <outputfile> [-n <frames>] [-s <seed>] [-w 240|270] [-e <frame>]\n", to);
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
    const char *outname = nullptr;
    long long frames = DEFAULT_FRAMES, seed = DEFAULT_SEED, width = DEFAULT_WIDTH, walk = SCENE_LOOP;
    int c;
    while ((c = getopt(argc, argv, "ho:n:s:w:e:v:")) != -1) {
        bool ok = true;
        switch (c) {
        case 'h': simusage(stdout); return 0;
        case 'o': outname = optarg; break;
        case 'n': ok = readvalue(optarg, 1, INT_MAX, &frames); break;
        case 's': ok = readvalue(optarg, 0, UINT_MAX, &seed); break;
        case 'w': ok = readvalue(optarg, 0, INT_MAX, &width) && (width == 240 || width == 270); break;
        case 'e':
        case 'v': /* the visitor's older letter, which simscanner uses for its log */
            ok = readvalue(optarg, 0, INT_MAX, &walk);
            break;
        default: ok = false; break;
        }
        if (!ok) {
            simusage(stderr);
            return 1;
        }
    }
    if (!outname || optind != argc) {
        simusage(stderr);
        return 1;
    }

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
        scene_walkscan(&params, (int)walk, (int)k, (unsigned)seed, data);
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
