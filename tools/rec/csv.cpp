/*
 * csv: every measured step of every frame as one row of numbers: the range
 * as recorded (before gap filling) and the point the viewer's own
 * conversion makes of that range.
 */
#include "rec.h"
#include "rows.h"

#include <climits>
#include <vector>

namespace {

/* Rows gather to about this many bytes before they go to the stream:
 * more than its buffer, so that they go out without being copied there. */
enum { ROWS_OUT = 1 << 21 };

/* What every frame's row of a step starts with after the frame: "step,degrees,". */
struct stepprefix {
    char text[32];
    int length;
};

} // namespace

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
    std::vector<stepprefix> steps;
    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        stepprefix s;
        char *p = putnumber(s.text, i);
        *p++ = ',';
        p = putnumber(p, urg_index2deg(&urg, i));
        *p++ = ',';
        s.length = (int)(p - s.text);
        steps.push_back(s);
    }
    rowbuffer rows = {};
    int result = FRAME_READ;
    bool room = true;
    while (!stdoutfailed() && (result = nextframe(&r)) == FRAME_READ) {
        int k = r.frames - 1;
        if (k < fr.first)
            continue;
        /* The viewer's conversion of every step at once, as its chain makes it. */
        steppoints(coords + params.area_min_);
        char frame[24];
        char *q = putnumber(frame, k);
        *q++ = ',';
        size_t framelength = (size_t)(q - frame);
        if (!(room = rowroom(&rows, steps.size() * (sizeof frame + sizeof steps[0].text + rowlimit(3)))))
            break;
        char *p = rows.bytes + rows.used;
        for (int i = params.area_min_; i <= params.area_max_; ++i) {
            const stepprefix &s = steps[(size_t)(i - params.area_min_)];
            std::memcpy(p, frame, sizeof frame);
            p += framelength;
            std::memcpy(p, s.text, sizeof s.text);
            p += s.length;
            p = putnumber(p, data[i]);
            *p++ = ',';
            p = putnumber(p, coords[i].x);
            *p++ = ',';
            p = putnumber(p, coords[i].y);
            *p++ = '\n';
        }
        rows.used = (size_t)(p - rows.bytes);
        if (rows.used >= ROWS_OUT) {
            fwrite(rows.bytes, 1, rows.used, stdout);
            rows.used = 0;
        }
        if (k == fr.last)
            break;
    }
    if (rows.used > 0)
        fwrite(rows.bytes, 1, rows.used, stdout);
    rowrelease(&rows);
    if (!room)
        complain("%s: no memory for the rows of frame %d", file, r.frames - 1);
    clearprogress();
    int status = stdoutfailed() || !room ? 1 : endofreading(&r, result, &fr);
    closerecording(&r);
    return endcsv(status);
}
