/*
 * csv: every measured step of every frame as one row of numbers: the range
 * as recorded (before gap filling) and the point the viewer's own
 * conversion makes of that range.
 */
#include "rec.h"
#include "rows.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace {

/* Rows gather to about this many bytes before they go out: few enough that
 * their block stays in the processor's cache from one write to the next
 * (at 2 MB, fetching it back for every row cost a third of the time). */
enum { ROWS_OUT = 1 << 15 };

/* What every frame's row of a step starts with after the frame: "step,degrees,". */
struct stepprefix {
    char text[32];
    int length;
};

/* Rows straight to the descriptor: the stream would copy every block,
 * however large, at least its own buffer's size first, and that copy cost
 * more than reading the frames. A write that fails hands the rest to the
 * stream, which fails the same way and keeps the error where every
 * subcommand's ending looks for it. */
void putrows(const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t put = write(STDOUT_FILENO, bytes, length);
        if (put <= 0) {
            if (put < 0 && errno == EINTR)
                continue;
            fwrite(bytes, 1, length, stdout);
            return;
        }
        bytes += put;
        length -= (size_t)put;
    }
}

} // namespace

int reccsv(int argc, char **argv)
{
    const char *frames = nullptr;
    const optiondef defs[] = {{"frames", 0, &frames}};
    char *file;
    int args = parseargs(argc, argv, defs, 1, &file, 1,
                         "  --frames A-B          only these frames, counted from 0, both ends included;\n"
                         "                        A- runs to the end, A alone is that frame\n"
                         "Rows: frame, step, degrees, range in mm as recorded, x and y in mm.");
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
    fieldtable fields;
    makefields(&fields);
    rowbuffer rows = {};
    int result = FRAME_READ;
    bool room = true;
    /* The header first, and nothing else through the stream after it. */
    fflush(stdout);
    while (!stdoutfailed() && (result = nextframe(&r)) == FRAME_READ) {
        int k = r.frames - 1;
        if (k < fr.first)
            continue;
        /* The viewer's conversion of every step at once, as its chain makes it. */
        steppoints(coords + params.area_min_);
        const long *ranges = data + params.area_min_;
        const point *points = coords + params.area_min_;
        char frame[24];
        char *after = putnumber(frame, k);
        *after++ = ',';
        size_t framelength = (size_t)(after - frame);
        if (!(room = rowroom(&rows, steps.size() * (sizeof frame + sizeof steps[0].text + rowlimit(3)))))
            break;
        char *p = rows.bytes + rows.used;
        for (size_t i = 0; i < steps.size(); ++i) {
            const stepprefix &s = steps[i];
            std::memcpy(p, frame, sizeof frame);
            p += framelength;
            std::memcpy(p, s.text, sizeof s.text);
            p += s.length;
            p = putfield(&fields, p, ranges[i]);
            p = putfield(&fields, p, points[i].x);
            p = putfield(&fields, p, points[i].y);
            p[-1] = '\n';
        }
        rows.used = (size_t)(p - rows.bytes);
        if (rows.used >= ROWS_OUT) {
            putrows(rows.bytes, rows.used);
            rows.used = 0;
        }
        if (k == fr.last)
            break;
    }
    if (rows.used > 0)
        putrows(rows.bytes, rows.used);
    rowrelease(&rows);
    if (!room)
        complain("%s: no memory for the rows of frame %d", file, r.frames - 1);
    clearprogress();
    int status = stdoutfailed() || !room ? 1 : endofreading(&r, result, &fr);
    closerecording(&r);
    return endcsv(status);
}
