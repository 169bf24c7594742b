/*
 * csv: every measured step of every frame as one row of numbers: the range
 * as recorded (before gap filling) and the point the viewer's own
 * conversion makes of that range.
 */
#include "rec.h"

#include <climits>

int reccsv(int argc, char **argv)
{
    const char *frames = nullptr;
    const optiondef defs[] = {{"frames", 0, &frames}};
    char *file;
    int args = parseargs(argc, argv, defs, 1, &file, 1, "csv FILE [--frames A-B]");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    framerange fr = {false, 0, INT_MAX};
    if (frames && !parserange(frames, &fr))
        return 1;
    if (!stdoutopen())
        return 1;
    recording r;
    if (openrecording(&r, file, true))
        return 1;

    startcsv("frame,step,degrees,range_mm,x_mm,y_mm");
    int result = FRAME_READ;
    while (!stdoutfailed() && (result = nextframe(&r)) == FRAME_READ) {
        int k = r.frames - 1;
        if (k < fr.first)
            continue;
        for (int i = params.area_min_; i <= params.area_max_; ++i) {
            point p = steppoint(i);
            printf("%d,%d,%d,%ld,%d,%d\n", k, i, urg_index2deg(&urg, i), data[i], p.x, p.y);
        }
        if (k == fr.last)
            break;
    }
    clearprogress();
    int status = stdoutfailed() ? 1 : endofreading(&r, result, &fr);
    closerecording(&r);
    return endcsv(status);
}
