/*
 * segments: the segments the viewer keeps and draws in every frame, as rows
 * of numbers, with no window. The main thread finds the frames in the
 * file's bytes and hands runs of them to worker threads, each with the
 * chain's state of its own, which widen the ranges and turn them into rows;
 * the runs go out in frame order, a bounded number of them at a time, so
 * that the output is the same whatever the number of workers and whatever
 * the size of the file. A frame record that is not of the plain form a
 * recorder writes, and everything after it, goes through the viewer's own
 * reader, which says what is wrong with it.
 */
#include "rec.h"
#include "rows.h"

#include <cerrno>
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
/* The pose and count lines of a plain frame record fit in this. */
enum { PLAIN_LINES = 48 };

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

/* Frames first.. of the range, then their rows: either the file's bytes of
 * plain frame records (raw, each frame's ranges at an offset in at) or the
 * ranges as the viewer's reader widened them. */
struct run {
    bool plain;
    unsigned char *raw;
    size_t rawroom;
    std::vector<size_t> at;
    long *ranges; /* frames x data_max */
    int first;
    int frames;
    rowbuffer rows;
    int failed;   /* FAILED_MEMORY or FAILED_SCAN at frame failedat, or 0 */
    int failedat;
    bool done;    /* the rows are there; under the lock */
};

/* The rows of every frame of a run into its rows, on this thread's chain;
 * own is this thread's scan array. */
void runsegments(run *b, long *own, bool arrays, int maxhole)
{
    b->rows.used = 0;
    b->failed = arrays ? 0 : FAILED_SCAN;
    b->failedat = b->first;
    for (int f = 0; arrays && f < b->frames; ++f) {
        if (b->plain) {
            widenranges(b->raw + b->at[(size_t)f], own, data_max);
            data = own;
        } else {
            data = b->ranges + (size_t)f * (size_t)data_max;
        }
        if (!framesegments(b->first + f, maxhole, &b->rows)) {
            b->failed = FAILED_MEMORY;
            b->failedat = b->first + f;
            break;
        }
    }
    data = own;
}

/* Where the frames are found. While plain, the file's bytes are read
 * straight from its descriptor at next; from the first frame record that is
 * not plain on, the stream is moved to that record and the viewer's reader
 * reads every frame. */
struct framesource {
    recording *r;
    const framerange *fr;
    bool plain;
    int fd;
    long long at;   /* where the next frame record starts */
    long long next; /* the first byte not yet read into a run */
    int frames;     /* whole frames found */
    std::vector<unsigned char> carry; /* bytes read past the last whole frame */
    size_t block;   /* bytes read at a time */
    char count[16]; /* data_max's line */
    size_t countlength;
    size_t perrun;
};

/* Digits, an optional minus before them, at most nine of them (any int). */
size_t plainnumber(const unsigned char *p, const unsigned char *end)
{
    const unsigned char *q = p;
    if (q < end && *q == '-')
        ++q;
    const unsigned char *digits = q;
    while (q < end && *q >= '0' && *q <= '9' && q - digits < 10)
        ++q;
    size_t n = (size_t)(q - digits);
    return n == 0 || n > 9 ? 0 : (size_t)(q - p);
}

enum { NOT_PLAIN = 0, NEED_MORE = -1 };

/* The length of the plain frame record at p, with *ranges the offset of
 * its ranges: after a frame its closing newline, then "X Y PHI\n", data_max
 * and a newline, and the ranges. NEED_MORE when the bytes up to end agree
 * with that form but stop short of it; NOT_PLAIN for anything else, which
 * the viewer's reader may still take or say what is wrong with. */
long long plainframe(const framesource &s, const unsigned char *p, const unsigned char *end, size_t *ranges)
{
    /* Short of the longest lines: the next bytes may still make them plain. */
    if (end - p < PLAIN_LINES)
        return NEED_MORE;
    const unsigned char *q = p, *stop = p + PLAIN_LINES;
    if (s.frames > 0 && *q++ != '\n')
        return NOT_PLAIN;
    for (int k = 0; k < 3; ++k) {
        size_t n = plainnumber(q, stop);
        if (n == 0 || q + n >= stop || q[n] != (k < 2 ? ' ' : '\n'))
            return NOT_PLAIN;
        q += n + 1;
    }
    if (q + s.countlength >= stop || std::memcmp(q, s.count, s.countlength) != 0 || q[s.countlength] != '\n')
        return NOT_PLAIN;
    q += s.countlength + 1;
    *ranges = (size_t)(q - p);
    size_t length = *ranges + 4 * (size_t)data_max;
    return (size_t)(end - p) < length ? (long long)NEED_MORE : (long long)length;
}

/* From here on the viewer's reader reads the frames. */
void toreader(framesource *s)
{
    s->plain = false;
    s->carry.clear();
    s->r->frames = s->frames;
    fseeko(s->r->file, s->at, SEEK_SET); /* a regular file: it can */
}

bool makeroom(run *b, size_t room)
{
    if (b->rawroom >= room)
        return true;
    unsigned char *raw = (unsigned char *)realloc(b->raw, room);
    if (!raw)
        return false;
    b->raw = raw;
    b->rawroom = room;
    return true;
}

/* Fills b with plain frames; false when the range ended. When they stop
 * being plain the source turns to the viewer's reader, and b is sent with
 * the plain frames it has. */
bool readplain(framesource *s, run *b, ending *end)
{
    b->plain = true;
    b->at.clear();
    size_t total = s->carry.size(), pos = 0;
    if (!makeroom(b, total + s->block)) {
        toreader(s);
        return true;
    }
    if (total > 0)
        std::memcpy(b->raw, s->carry.data(), total);
    for (;;) {
        long long length = NEED_MORE;
        while ((size_t)b->frames < s->perrun) {
            size_t ranges = 0;
            length = plainframe(*s, b->raw + pos, b->raw + total, &ranges);
            if (length <= 0)
                break;
            int k = s->frames++;
            s->r->frameat = s->at;
            s->at += length;
            if (k >= s->fr->first) {
                if (b->frames++ == 0)
                    b->first = k;
                b->at.push_back(pos + ranges);
            }
            pos += (size_t)length;
            if (k == s->fr->last) {
                end->result = RANGE_DONE;
                s->r->frames = s->frames;
                return false;
            }
        }
        if ((size_t)b->frames == s->perrun)
            break;
        if (length == NOT_PLAIN) {
            toreader(s);
            return true;
        }
        if (b->frames > 0)
            break; /* this run goes; the frame cut by its end comes with the next */
        /* Nothing for the run yet: the frames skipped before the range go. */
        std::memmove(b->raw, b->raw + pos, total - pos);
        total -= pos;
        pos = 0;
        ssize_t n = 0;
        if (!makeroom(b, total + s->block) ||
            (n = pread(s->fd, b->raw + total, s->block, (off_t)s->next)) <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            /* The end of the file, or a failure the reader will meet again. */
            toreader(s);
            return true;
        }
        total += (size_t)n;
        s->next += n;
    }
    s->carry.assign(b->raw + pos, b->raw + total);
    s->r->frames = s->frames;
    noteprogress(s->r);
    return true;
}

/* Fills b with the next frames of the range through the viewer's reader;
 * false when reading ended, with how in *end. */
bool readstream(framesource *s, run *b, ending *end)
{
    recording *r = s->r;
    b->plain = false;
    if (!b->ranges)
        b->ranges = (long *)malloc(s->perrun * (size_t)data_max * sizeof *b->ranges);
    if (!b->ranges) {
        end->failed = FAILED_SCAN;
        return false;
    }
    long *own = data;
    while ((size_t)b->frames < s->perrun) {
        data = b->ranges + (size_t)b->frames * (size_t)data_max;
        end->result = nextframe(r);
        if (end->result != FRAME_READ)
            break;
        int k = r->frames - 1;
        if (k >= s->fr->first) {
            if (b->frames++ == 0)
                b->first = k;
        }
        if (k == s->fr->last) {
            end->result = RANGE_DONE;
            break;
        }
    }
    data = own;
    return end->result == FRAME_READ;
}

/* The next run of frames into b; false when reading ended, with how in *end. */
bool readrun(framesource *s, run *b, ending *end)
{
    b->frames = 0;
    b->done = false;
    if (s->plain) {
        bool more = readplain(s, b, end);
        if (!more || b->frames > 0)
            return more;
    }
    return readstream(s, b, end);
}

void startsource(framesource *s, recording *r, const framerange *fr)
{
    s->r = r;
    s->fr = fr;
    s->fd = fileno(r->file);
    s->at = s->next = ftello(r->file);
    s->frames = r->frames;
    size_t frame = 4 * (size_t)data_max + PLAIN_LINES;
    size_t perrun = RUN_BYTES / ((size_t)data_max * sizeof(long) + 1);
    s->perrun = perrun < 1 ? 1 : perrun > (size_t)RUN_FRAMES ? (size_t)RUN_FRAMES : perrun;
    s->block = s->perrun * frame;
    /* Frames too long for a run are read one by one by the stream. */
    s->plain = s->fd >= 0 && s->at >= 0 && frame <= RUN_BYTES;
    s->countlength = (size_t)snprintf(s->count, sizeof s->count, "%d", data_max);
}

void releaserun(run *b)
{
    free(b->raw);
    free(b->ranges);
    rowrelease(&b->rows);
    *b = run{};
}

/* This thread alone: each run read, turned into rows and written. */
ending runalone(recording *r, const framerange *fr, int maxhole)
{
    ending end = {FRAME_READ, 0, 0};
    framesource s;
    startsource(&s, r, fr);
    run b = {};
    long *own = data;
    bool reading = true;
    while (reading) {
        reading = readrun(&s, &b, &end);
        if (b.frames == 0)
            break;
        runsegments(&b, own, true, maxhole);
        if (b.rows.used > 0)
            fwrite(b.rows.bytes, 1, b.rows.used, stdout);
        if (b.failed) {
            end.failed = b.failed;
            end.failedat = b.failedat;
            break;
        }
        if (stdoutfailed())
            break;
    }
    releaserun(&b);
    return end;
}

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
    /* coords and the scan array are this thread's. */
    bool arrays = allocatescan();
    long *own = data;
    std::unique_lock<std::mutex> hold(pl->lock);
    for (;;) {
        pl->work.wait(hold, [pl] { return pl->stopping || pl->claimed < pl->published; });
        if (pl->stopping)
            break;
        run *b = &pl->runs[(size_t)(pl->claimed++ % (long long)pl->runs.size())];
        hold.unlock();
        runsegments(b, own, arrays, pl->maxhole);
        hold.lock();
        b->done = true;
        pl->finished.notify_all();
    }
    hold.unlock();
    releasescan();
    return nullptr;
}

/* n workers; the rows of each run go out once it and all before it are done. */
ending runworkers(recording *r, const framerange *fr, int maxhole, int n)
{
    ending end = {FRAME_READ, 0, 0};
    pipeline pl;
    pl.maxhole = maxhole;
    pl.runs.assign((size_t)n * RUNS_PER_WORKER, run{});
    std::vector<pthread_t> workers;
    for (int w = 0; w < n; ++w) {
        pthread_t t;
        if (pthread_create(&t, nullptr, workerloop, &pl) != 0)
            break;
        workers.push_back(t);
    }
    /* No worker could be started: this thread does the work alone. */
    if (workers.empty())
        return runalone(r, fr, maxhole);

    framesource s;
    startsource(&s, r, fr);
    const long long slots = (long long)pl.runs.size();
    long long written = 0;
    bool reading = true;
    for (;;) {
        std::unique_lock<std::mutex> hold(pl.lock);
        if (reading && pl.published - written < slots) {
            hold.unlock();
            run *b = &pl.runs[(size_t)(pl.published % slots)];
            reading = readrun(&s, b, &end);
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
    for (run &b : pl.runs)
        releaserun(&b);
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
    int args = parseargs(argc, argv, defs, 3, &file, 1, "segments FILE [--frames A-B] [-p N] [-j N]\n"
                                                           "  --frames A-B          only these frames, counted from 0, both ends included\n"
                                                           "  -p N                  fill runs of missing readings up to N - 1 wide (default 5)\n"
                                                           "  -j N                  worker threads (default one a core); the rows are the same\n"
                                                           "                        whatever N");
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
    ending end = n == 1 ? runalone(&r, &fr, (int)maxhole) : runworkers(&r, &fr, (int)maxhole, n);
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
