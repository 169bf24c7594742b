/*
 * segments: the segments the viewer keeps and draws in every frame, as rows
 * of numbers, with no window. The chain works on program-wide state, so
 * frames run in parallel in worker processes, each reading the recording
 * itself and handling every n-th frame; the rows are put back in frame
 * order, so that the output is the same whatever the number of workers.
 */
#include "rec.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum { MAX_WORKERS = 1024 };

/* The viewer's segment stages on the scan in data, in a frame's order but
 * without drawing, and a row for every segment kept. False when a segment
 * record or the array could not be had (reported). */
bool framesegments(int frame, int maxhole, std::string *rows)
{
    filterholes(maxhole, MIN_FIRST_DISTANCE);
    pelement longest;
    if (scanchain(0, &longest) < 0)
        return false;
    bool ok = linesarray || numelements == 0;
    for (int k = 0; ok && k < numelements; ++k) {
        pelement s = linesarray[k];
        point f = coords[s->firstpoint], l = coords[s->lastpoint];
        char row[160];
        int n = snprintf(row, sizeof row, "%d,%d,%d,%d,%d,%d,%d,%.3f,%d\n", frame, s->firstpoint, s->lastpoint, f.x,
                         f.y, l.x, l.y, (double)s->length, s == longest ? 1 : 0);
        rows->append(row, (size_t)n);
    }
    releasesegments();
    return ok;
}

/* What a worker sends for each of its frames, and once at its end. */
enum { PIECE_ROWS = 1, PIECE_END = 2 };
struct piece {
    int kind;
    int frame;          /* ROWS: the frame; END: whole frames read */
    int result;         /* END: how reading ended, or -1 when the range was done */
    int failed;         /* END: FAILED_MEMORY or FAILED_OPEN, or 0 */
    long long frameat;  /* where that frame starts */
    long long end;      /* END: just past the last whole frame */
    long long length;   /* ROWS: bytes of rows that follow */
};
enum { RANGE_DONE = -1 };
enum { FAILED_MEMORY = 1, FAILED_OPEN = 2, FAILED_SCAN = 3 };

bool writeall(int fd, const void *bytes, size_t n)
{
    const char *p = (const char *)bytes;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool readall(int fd, void *bytes, size_t n)
{
    char *p = (char *)bytes;
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

/* Reads frames from r on; the frames of this worker (every n-th of the
 * range, from the w-th) get their rows, sent to fd, or written to the
 * standard output when fd is -1. How it ended is left in *end. */
void runframes(recording *r, const framerange *fr, int maxhole, int w, int n, int fd, piece *end)
{
    std::string rows;
    int result;
    bool failed = false;
    while ((result = nextframe(r)) == FRAME_READ) {
        int k = r->frames - 1;
        if (k >= fr->first && (k - fr->first) % n == w) {
            rows.clear();
            failed = !framesegments(k, maxhole, &rows);
            if (failed)
                break;
            if (fd < 0) {
                fwrite(rows.data(), 1, rows.size(), stdout);
                if (stdoutfailed())
                    break;
            } else {
                piece p = {PIECE_ROWS, k, 0, 0, r->frameat, 0, (long long)rows.size()};
                if (!writeall(fd, &p, sizeof p) || !writeall(fd, rows.data(), rows.size()))
                    return;
            }
        }
        if (k == fr->last) {
            result = RANGE_DONE;
            break;
        }
    }
    *end = piece{PIECE_END, r->frames, result, failed ? FAILED_MEMORY : 0, r->frameat, r->end, 0};
}

/* Starts n workers and writes their rows in frame order. False when a
 * worker ended without saying how. */
bool runworkers(recording *r, const framerange *fr, int maxhole, int n, piece *end)
{
    std::vector<int> fds(n, -1);
    std::vector<pid_t> pids(n, -1);
    fflush(stdout);
    fflush(stderr);
    /* The parent reads no frame: each worker has arrays of its own, so that
     * arrays of a long scan are not counted once more for every fork. */
    releasescan();
    bool started = true;
    for (int w = 0; w < n && started; ++w) {
        int p[2];
        if (pipe(p) != 0) {
            started = false;
            break;
        }
        pid_t pid = fork();
        if (pid < 0) {
            close(p[0]);
            close(p[1]);
            started = false;
            break;
        }
        if (pid == 0) {
            close(p[0]);
            for (int v = 0; v < w; ++v)
                close(fds[v]);
            /* Every worker meets a damaged frame; one of them tells. */
            if (w > 0) {
                int null = open("/dev/null", O_WRONLY);
                if (null >= 0)
                    dup2(null, STDERR_FILENO);
            }
            recording mine;
            piece last = {PIECE_END, 0, FRAME_BAD, FAILED_OPEN, r->headerend, r->headerend, 0};
            if (!allocatescan())
                last.failed = FAILED_SCAN;
            else if (reopenrecording(&mine, r))
                runframes(&mine, fr, maxhole, w, n, p[1], &last);
            writeall(p[1], &last, sizeof last);
            _exit(0);
        }
        close(p[1]);
        fds[w] = p[0];
        pids[w] = pid;
    }

    bool ok = started;
    std::string rows;
    for (long long k = fr->first; ok; ++k) {
        if (k > fr->last) {
            *end = piece{PIECE_END, (int)k, RANGE_DONE, 0, r->frameat, r->end, 0};
            break;
        }
        int w = (int)((k - fr->first) % n);
        piece p;
        if (!readall(fds[w], &p, sizeof p)) {
            ok = false;
            break;
        }
        if (p.kind == PIECE_END) {
            *end = p;
            break;
        }
        rows.resize((size_t)p.length);
        if (p.kind != PIECE_ROWS || p.frame != k || !readall(fds[w], &rows[0], rows.size())) {
            ok = false;
            break;
        }
        fwrite(rows.data(), 1, rows.size(), stdout);
        if (stdoutfailed())
            break;
        r->frames = (int)k + 1;
        r->frameat = p.frameat;
        noteprogress(r);
    }
    for (int w = 0; w < n; ++w)
        if (fds[w] >= 0)
            close(fds[w]);
    /* Workers still reading past the range end on the closed pipe. */
    for (int w = 0; w < n; ++w)
        if (pids[w] > 0)
            waitpid(pids[w], nullptr, 0);
    if (!started)
        complain("cannot start %d workers: %s", n, strerror(errno));
    else if (!ok)
        complain("%s: a worker ended without finishing its frames", r->name);
    return ok;
}

int cores(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

} // namespace

int recsegments(int argc, char **argv)
{
    const char *frames = nullptr, *hole = nullptr, *jobs = nullptr;
    const optiondef defs[] = {{"frames", 0, &frames}, {nullptr, 'p', &hole}, {nullptr, 'j', &jobs}};
    char *file;
    int args = parseargs(argc, argv, defs, 3, &file, 1, "segments FILE [--frames A-B] [-p N] [-j N]");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    framerange fr = {false, 0, INT_MAX};
    long long maxhole = DEFAULT_MAXHOLE, workers = cores();
    if (frames && !parserange(frames, &fr))
        return 1;
    if (hole && !parseint("-p", hole, INT_MIN, INT_MAX, &maxhole))
        return 1;
    if (jobs && !parseint("-j", jobs, 1, MAX_WORKERS, &workers))
        return 1;
    if (!stdoutopen())
        return 1;
    recording r;
    if (openrecording(&r, file, true))
        return 1;

    startcsv("frame,first_step,last_step,first_x_mm,first_y_mm,last_x_mm,last_y_mm,length_mm,longest");
    piece end;
    bool ok = true;
    if (workers == 1)
        runframes(&r, &fr, (int)maxhole, 0, 1, -1, &end);
    else
        ok = runworkers(&r, &fr, (int)maxhole, (int)workers, &end);
    clearprogress();
    fflush(stdout);
    int status = ok && !stdoutfailed() ? 0 : 1;
    if (status == 0) {
        r.frames = end.frame;
        r.frameat = end.frameat;
        r.end = end.end;
        if (end.failed == FAILED_MEMORY) {
            complain("%s: frame %d: no memory for its segments", file, r.frames - 1);
            status = 1;
        } else if (end.failed == FAILED_SCAN) {
            complain("%s: no memory for scans of %d ranges", file, data_max);
            status = 1;
        } else if (end.failed == FAILED_OPEN) {
            complain("%s: cannot be opened again by a worker", file);
            status = 1;
        } else {
            status = endofreading(&r, end.result, &fr);
        }
    }
    closerecording(&r);
    return endcsv(status);
}
