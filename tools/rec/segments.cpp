/*
 * segments: the segments the viewer keeps and draws in every frame, as rows
 * of numbers, with no window. With more than one worker the main thread
 * reads the recording into runs of frames that worker threads, each with
 * the chain's state of its own, turn into rows; the runs go out in frame
 * order, a bounded number of them at a time, so that the output is the same
 * whatever the number of workers and whatever the size of the file.
 */
#include "rec.h"
#include "rows.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

enum { MAX_WORKERS = 1024 };
/* A run holds up to this many frames, and their ranges at most RUN_BYTES:
 * long enough that handing it over costs nothing beside its chain work. */
enum { RUN_FRAMES = 32, RUN_BYTES = 1 << 20 };
/* Runs in flight for each worker: one at work, others read or written. */
enum { RUNS_PER_WORKER = 3 };
enum { RANGE_DONE = -1 };
enum { FAILED_MEMORY = 1, FAILED_SCAN = 3 };

/* The viewer's segment stages on the scan in data, in a frame's order but
 * without drawing, and a row for every segment kept. False when a segment
 * record, the array or room for the rows could not be had (reported when
 * the chain's). */
bool framesegments(int frame, int maxhole, rowbuffer *rows)
{
    filterholes(maxhole, MIN_FIRST_DISTANCE);
    pelement longest;
    if (scanchain(0, &longest) < 0)
        return false;
    bool ok = (linesarray || numelements == 0) && rowroom(rows, (size_t)numelements * rowlimit(9));
    char *p = rows->bytes + rows->used;
    for (int k = 0; ok && k < numelements; ++k) {
        pelement s = linesarray[k];
        point f = coords[s->firstpoint], l = coords[s->lastpoint];
        long long numbers[7] = {frame, s->firstpoint, s->lastpoint, f.x, f.y, l.x, l.y};
        for (long long v : numbers) {
            p = putnumber(p, v);
            *p++ = ',';
        }
        p = putfixed3(p, (double)s->length);
        *p++ = ',';
        *p++ = s == longest ? '1' : '0';
        *p++ = '\n';
    }
    if (ok)
        rows->used = (size_t)(p - rows->bytes);
    releasesegments();
    return ok;
}

/* How the frames ran out: the last nextframe result, or RANGE_DONE, and
 * FAILED_MEMORY (at frame failedat) or FAILED_SCAN, or 0. */
struct ending {
    int result;
    int failed;
    int failedat;
};

/* One worker's way: every frame on this thread, its rows straight out. */
ending runframes(recording *r, const framerange *fr, int maxhole)
{
    ending end = {FRAME_READ, 0, 0};
    rowbuffer rows = {};
    while ((end.result = nextframe(r)) == FRAME_READ) {
        int k = r->frames - 1;
        if (k >= fr->first) {
            rows.used = 0;
            if (!framesegments(k, maxhole, &rows)) {
                end = ending{end.result, FAILED_MEMORY, k};
                break;
            }
            if (rows.used > 0)
                fwrite(rows.bytes, 1, rows.used, stdout);
            if (stdoutfailed())
                break;
        }
        if (k == fr->last) {
            end.result = RANGE_DONE;
            break;
        }
    }
    rowrelease(&rows);
    return end;
}

/* Frames first.. of the range, their ranges as read, then their rows. */
struct run {
    long *ranges;  /* frames x data_max */
    int first;
    int frames;
    rowbuffer rows;
    int failed;    /* FAILED_MEMORY or FAILED_SCAN at frame failedat, or 0 */
    int failedat;
    bool done;     /* the rows are there; under the lock */
};

/* What the reader and the workers share, under lock. */
struct pipeline {
    std::mutex lock;
    std::condition_variable work, finished;
    std::vector<run> runs;
    long long published = 0, claimed = 0;
    bool stopping = false;
    int maxhole = 0;
};

void *workerloop(void *shared)
{
    pipeline *pl = (pipeline *)shared;
    /* coords is this thread's; data points into each run in turn. */
    bool arrays = allocatescan();
    long *own = data;
    std::unique_lock<std::mutex> hold(pl->lock);
    for (;;) {
        pl->work.wait(hold, [pl] { return pl->stopping || pl->claimed < pl->published; });
        if (pl->stopping)
            break;
        run *b = &pl->runs[(size_t)(pl->claimed++ % (long long)pl->runs.size())];
        hold.unlock();
        b->rows.used = 0;
        b->failed = arrays ? 0 : FAILED_SCAN;
        b->failedat = b->first;
        for (int f = 0; arrays && f < b->frames; ++f) {
            data = b->ranges + (size_t)f * (size_t)data_max;
            if (!framesegments(b->first + f, pl->maxhole, &b->rows)) {
                b->failed = FAILED_MEMORY;
                b->failedat = b->first + f;
                break;
            }
        }
        hold.lock();
        b->done = true;
        pl->finished.notify_all();
    }
    hold.unlock();
    data = own;
    releasescan();
    return nullptr;
}

/* Fills b with the next frames of the range; false when reading ended,
 * with how in *end. */
bool readrun(recording *r, const framerange *fr, run *b, size_t perrun, ending *end)
{
    b->frames = 0;
    b->done = false;
    if (!b->ranges)
        b->ranges = (long *)malloc(perrun * (size_t)data_max * sizeof *b->ranges);
    if (!b->ranges) {
        end->failed = FAILED_SCAN;
        return false;
    }
    while ((size_t)b->frames < perrun) {
        data = b->ranges + (size_t)b->frames * (size_t)data_max;
        end->result = nextframe(r);
        if (end->result != FRAME_READ)
            return false;
        int k = r->frames - 1;
        if (k >= fr->first) {
            if (b->frames++ == 0)
                b->first = k;
        }
        if (k == fr->last) {
            end->result = RANGE_DONE;
            return false;
        }
    }
    return true;
}

/* n workers; the rows of each run go out once it and all before it are done. */
ending runworkers(recording *r, const framerange *fr, int maxhole, int n)
{
    ending end = {FRAME_READ, 0, 0};
    pipeline pl;
    pl.maxhole = maxhole;
    pl.runs.assign((size_t)n * RUNS_PER_WORKER, run{});
    size_t bytesperframe = (size_t)data_max * sizeof(long) + 1;
    size_t perrun = RUN_BYTES / bytesperframe;
    perrun = perrun < 1 ? 1 : perrun > (size_t)RUN_FRAMES ? (size_t)RUN_FRAMES : perrun;
    std::vector<pthread_t> workers;
    for (int w = 0; w < n; ++w) {
        pthread_t t;
        if (pthread_create(&t, nullptr, workerloop, &pl) != 0)
            break;
        workers.push_back(t);
    }
    /* No worker could be started: this thread does the work alone. */
    if (workers.empty())
        return runframes(r, fr, maxhole);

    long *own = data;
    const long long slots = (long long)pl.runs.size();
    long long written = 0;
    bool reading = true;
    for (;;) {
        std::unique_lock<std::mutex> hold(pl.lock);
        if (reading && pl.published - written < slots) {
            hold.unlock();
            run *b = &pl.runs[(size_t)(pl.published % slots)];
            reading = readrun(r, fr, b, perrun, &end);
            if (b->frames > 0) {
                hold.lock();
                ++pl.published;
                pl.work.notify_one();
            }
            continue;
        }
        if (written == pl.published)
            break;
        run *b = &pl.runs[(size_t)(written % slots)];
        pl.finished.wait(hold, [b] { return b->done; });
        hold.unlock();
        if (b->rows.used > 0)
            fwrite(b->rows.bytes, 1, b->rows.used, stdout);
        ++written;
        if (b->failed) {
            end.failed = b->failed;
            end.failedat = b->failedat;
        }
        if (b->failed || stdoutfailed())
            break;
    }
    {
        std::lock_guard<std::mutex> hold(pl.lock);
        pl.stopping = true;
        pl.work.notify_all();
    }
    for (pthread_t t : workers)
        pthread_join(t, nullptr);
    data = own;
    for (run &b : pl.runs) {
        free(b.ranges);
        rowrelease(&b.rows);
    }
    return end;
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
    /* More threads than cores would only wait for one. */
    int n = (int)(workers < cores() ? workers : cores());
    ending end = n == 1 ? runframes(&r, &fr, (int)maxhole) : runworkers(&r, &fr, (int)maxhole, n);
    clearprogress();
    fflush(stdout);
    int status = stdoutfailed() ? 1 : 0;
    if (status == 0) {
        if (end.failed == FAILED_MEMORY) {
            complain("%s: frame %d: no memory for its segments", file, end.failedat);
            status = 1;
        } else if (end.failed == FAILED_SCAN) {
            complain("%s: no memory for scans of %d ranges", file, data_max);
            status = 1;
        } else {
            status = endofreading(&r, end.result, &fr);
        }
    }
    closerecording(&r);
    return endcsv(status);
}
