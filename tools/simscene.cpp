/*
 * simscene: writes a recording of the synthetic room, frame after frame (with
 * -v, a visitor comes in from the given frame on instead of the loop walker),
 * through the driver's own header and frame writers, so that what it makes
 * is exactly what the program would record and can replay.
 */
#include "Vardello.h"
#include "scene.h"
#include "readvalue.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

enum { DEFAULT_FRAMES = 400, DEFAULT_SEED = 1, DEFAULT_WIDTH = 240 };

void simusage(void)
{
    fputs("Usage: simscene -o <outputfile> [-n <frames>] [-s <seed>] [-w 240|270] [-v <frame>]\n", stderr);
}

} // namespace

int main(int argc, char **argv)
{
    const char *outname = nullptr;
    long long frames = DEFAULT_FRAMES, seed = DEFAULT_SEED, width = DEFAULT_WIDTH, walk = SCENE_LOOP;
    int c;
    while ((c = getopt(argc, argv, "o:n:s:w:v:")) != -1) {
        bool ok = true;
        switch (c) {
        case 'o': outname = optarg; break;
        case 'n': ok = readvalue(optarg, 1, INT_MAX, &frames); break;
        case 's': ok = readvalue(optarg, 0, UINT_MAX, &seed); break;
        case 'w': ok = readvalue(optarg, 0, INT_MAX, &width) && (width == 240 || width == 270); break;
        case 'v': ok = readvalue(optarg, 0, INT_MAX, &walk); break;
        default: ok = false; break;
        }
        if (!ok) {
            simusage();
            return 1;
        }
    }
    if (!outname || optind != argc) {
        simusage();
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

    FILE *out = fopen(outname, "wb");
    if (!out) {
        fprintf(stderr, "simscene: cannot write %s\n", outname);
        free(data);
        return 1;
    }
    int failed = recordheader(out);
    for (long long k = 0; k < frames && failed == 0; ++k) {
        scene_walkscan(&params, (int)walk, (int)k, (unsigned)seed, data);
        failed = recordframe(out);
    }
    if (fclose(out) != 0)
        failed = -1;
    free(data);
    if (failed) {
        fprintf(stderr, "simscene: cannot write %s\n", outname);
        return 1;
    }
    return 0;
}
