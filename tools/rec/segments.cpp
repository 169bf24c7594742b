/*
 * segments: the segments the viewer keeps and draws in every frame, as rows
 * of numbers, with no window. The file's frame records are split into byte
 * ranges; each worker thread reads a range, finds the first frame record in
 * it and walks the records from there, and the ranges are then checked
 * against each other in file order, so that every frame is counted once and
 * at its true place before its rows are made. Each worker has the chain's
 * state of its own; the rows go out in frame order, a bounded number of
 * ranges at a time, so the output is the same whatever the number of
 * workers and whatever the size of the file. A frame record that is not of
 * the plain form a recorder writes, and everything after it, goes through
 * the viewer's own reader, which says what is wrong with it.
 */
#include "rec.h"
#include "rows.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sched.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

enum { MAX_WORKERS = 1024 };
/* Frames of the viewer's reader go to a worker in runs of up to this many
 * frames, their ranges at most RUN_BYTES: long enough that handing a run
 * over costs nothing beside its chain work. A plain frame record longer
 * than RUN_BYTES is left to the reader too. */
enum { RUN_FRAMES = 32, RUN_BYTES = 1 << 20 };
/* A byte range holds at most SPAN_BYTES (or SPAN_FRAMES of the longest
 * frame records, when more), at least SPAN_FRAMES of them, and the file is
 * cut into RANGES_PER_WORKER for each worker when that stays in between:
 * small files are shared out evenly, large ones in pieces that fit a cache. */
enum { SPAN_BYTES = 128 << 10, SPAN_FRAMES = 4, RANGES_PER_WORKER = 16 };
/* Frames for each worker by default at the least: a thread's start costs
 * about as much as the chain on a few dozen of them. */
enum { WORKER_FRAMES = 256 };
/* A worker's stack: as large as the usual one of a thread. */
enum { WORKER_STACK = 8 << 20 };
/* Runs of the reader's frames in flight for each worker: one at work,
 * others read or written; byte ranges, which take longer the more the
 * machine is shared, more, so that one worker held up does not soon hold
 * up the others. */
enum { RUNS_PER_WORKER = 3, RANGES_IN_FLIGHT = 16 };
/* Places in a range tried as its first frame record before the first of
 * them is taken (the check between ranges sets any wrong one right). */
enum { RESYNC_TRIES = 16 };
enum { RANGE_DONE = -1 };
enum { FAILED_MEMORY = 1, FAILED_SCAN = 3 };
/* The closing newline, pose and count lines of a plain frame record fit in this. */
enum { PLAIN_LINES = 48 };

/* The viewer's segment stages on the scan in data, in a frame's order but
 * without drawing, and a row for every segment kept (without its first
 * column when frame is negative: the number is not known yet). False when a segment
 * record, the array or room for the rows could not be had (reported when
 * the chain's). No work per point: the chain takes them all at once. */
bool framesegments(int frame, int maxhole, rowbuffer *rows)
{
    framestep fs;
    framebegin(&fs, FRAME_FILTER, maxhole);
    bool ok = framechain(&fs) >= 0 && (fs.kept || fs.count == 0) &&
              rowroom(rows, (size_t)fs.count * rowlimit(9));
    char *p = rows->bytes + rows->used;
    for (int k = 0; ok && k < fs.count; ++k) {
        pelement s = fs.kept[k];
        point f = coords[s->firstpoint], l = coords[s->lastpoint];
        long long numbers[7] = {frame, s->firstpoint, s->lastpoint, f.x, f.y, l.x, l.y};
        for (int i = frame < 0 ? 1 : 0; i < 7; ++i) {
            p = putnumber(p, numbers[i]);
            *p++ = ',';
        }
        p = putfixed3(p, (double)s->length);
        *p++ = ',';
        *p++ = s == fs.longest ? '1' : '0';
        *p++ = '\n';
    }
    if (ok)
        rows->used = (size_t)(p - rows->bytes);
    frameend(&fs);
    return ok;
}

/* How the frames ran out: the last nextframe result, or RANGE_DONE, and
 * FAILED_MEMORY (at frame failedat) or FAILED_SCAN, or 0. */
struct ending {
    int result;
    int failed;
    int failedat;
};

/* How the walk over a range's frame records stopped: at the first record
 * at or after the range's end, at one of another form, or where the bytes
 * read ran out. */
enum { WALK_ON, WALK_OTHER, WALK_SHORT };
/* Where a range stands among the workers, under the lock: being read and
 * walked; walked; to be walked again from the true start the ranges
 * before it gave; checked, its frames counted at their place; its rows
 * made (or given up, once it lies past the plain frames). */
enum { RUN_WALKING, RUN_WALKED, RUN_REDO, RUN_SETTLED, RUN_DONE };

/* Frames first.. and their rows: the plain frame records that start in the
 * byte range from..to-1 (read into raw from from on, each frame's ranges at
 * an offset in at; raw is the buffer of the thread at work on it), or
 * frames as the viewer's reader widened them into ranges (frames x data_max). */
struct run {
    long long from, to;
    const unsigned char *raw;
    size_t got;
    long long start;    /* where the walk started, -1 when no place in the range would do */
    long long stop;     /* where it stopped */
    int why;            /* WALK_ON, WALK_OTHER or WALK_SHORT */
    long long redofrom; /* RUN_REDO: the true start */
    std::vector<size_t> at;
    long *ranges;
    bool plain;
    int first;
    int frames;
    rowbuffer rows;
    int failed; /* FAILED_MEMORY or FAILED_SCAN at frame failedat, or 0 */
    int failedat;
    int state;  /* RUN_*, under the lock; for the reader's runs RUN_DONE when the rows are there */
};

/* The rows of the frames of b that fr asks for, from its frame from on,
 * after those b->rows holds, on this thread's chain; own is this thread's
 * scan array. */
void runsegments(run *b, int from, long *own, bool arrays, int maxhole, const framerange *fr)
{
    int lo = fr->first > b->first ? fr->first - b->first : 0;
    int hi = fr->last - b->first < b->frames ? fr->last - b->first + 1 : b->frames;
    lo = std::max(lo, from);
    b->failed = arrays || lo >= hi ? 0 : FAILED_SCAN;
    b->failedat = b->first;
    for (int f = lo; !b->failed && f < hi; ++f) {
        if (b->plain) {
            widenranges(b->raw + b->at[(size_t)f], own, data_max);
            data = own;
        } else {
            data = b->ranges + (size_t)f * (size_t)data_max;
        }
        if (!framesegments(b->first + f, maxhole, &b->rows)) {
            b->failed = FAILED_MEMORY;
            b->failedat = b->first + f;
        }
    }
    data = own;
}

/* A thread's own buffers for the range at hand: its bytes, and its rows
 * made ahead of its check, without their numbers (each frame's ending at
 * an offset in aheadends). Only the rows stay with the range. */
struct workspace {
    unsigned char *raw;
    size_t rawroom;
    rowbuffer ahead;
    std::vector<size_t> aheadends;
};

bool makeroom(workspace *ws, size_t room)
{
    if (ws->rawroom >= room)
        return true;
    unsigned char *raw = (unsigned char *)realloc(ws->raw, room);
    if (!raw)
        return false;
    ws->raw = raw;
    ws->rawroom = room;
    return true;
}

void releaseworkspace(workspace *ws)
{
    free(ws->raw);
    rowrelease(&ws->ahead);
    *ws = workspace{};
}

void releaserun(run *b)
{
    free(b->ranges);
    rowrelease(&b->rows);
    *b = run{};
}

/* ---- plain frame records, found in byte ranges --------------------------- */

/* What the plain frames are read with, and how far they are known to be
 * true: each range's frames are counted from trueframe at trueat once the
 * ranges before it have been walked from the true start. */
struct plainpart {
    recording *r;
    const framerange *fr;
    int fd;
    char count[16]; /* data_max's line */
    size_t countlength;
    size_t longest;    /* the longest plain frame record */
    long long origin;  /* where the frame record of frame originframe starts */
    int originframe;
    long long span;    /* bytes of a range */
    long long trueat;  /* where the next frame record truly starts */
    int trueframe;     /* its number */
    bool over;         /* the plain frames ended at trueat: the reader reads on */
    bool rangedone;    /* or frame fr->last was among them */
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
 * its ranges: after a frame (leading) its closing newline, then
 * "X Y PHI\n", data_max and a newline, and the ranges. NEED_MORE when the
 * bytes up to end agree with that form but stop short of it; NOT_PLAIN for
 * anything else, which the viewer's reader may still take or say what is
 * wrong with. */
long long plainframe(const plainpart &pp, const unsigned char *p, const unsigned char *end, bool leading,
                     size_t *ranges)
{
    /* Short of the longest lines: the next bytes may still make them plain. */
    if (end - p < PLAIN_LINES)
        return NEED_MORE;
    const unsigned char *q = p, *stop = p + PLAIN_LINES;
    if (leading && *q++ != '\n')
        return NOT_PLAIN;
    for (int k = 0; k < 3; ++k) {
        size_t n = plainnumber(q, stop);
        if (n == 0 || q + n >= stop || q[n] != (k < 2 ? ' ' : '\n'))
            return NOT_PLAIN;
        q += n + 1;
    }
    if (q + pp.countlength >= stop || std::memcmp(q, pp.count, pp.countlength) != 0 || q[pp.countlength] != '\n')
        return NOT_PLAIN;
    q += pp.countlength + 1;
    *ranges = (size_t)(q - p);
    size_t length = *ranges + 4 * (size_t)data_max;
    return (size_t)(end - p) < length ? (long long)NEED_MORE : (long long)length;
}

/* The bytes of b's range, and enough after it for a record that starts
 * at its last byte; fewer where the file ends (or cannot be read, which
 * the reader then meets again). */
void readrange(const plainpart &pp, run *b, workspace *ws)
{
    b->plain = true;
    b->got = 0;
    size_t want = (size_t)(b->to - b->from) + pp.longest;
    bool room = makeroom(ws, want);
    b->raw = ws->raw;
    if (!room)
        return; /* none read: the reader reads on from the range's true start */
    while (b->got < want) {
        ssize_t n = pread(pp.fd, ws->raw + b->got, want - b->got, (off_t)(b->from + (long long)b->got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        b->got += (size_t)n;
    }
}

/* The plain frame records of b from at on, as long as they start in its
 * range; leading: the first is after a frame, so it opens with the closing
 * newline of that one. */
void walk(const plainpart &pp, run *b, long long at, bool leading)
{
    b->at.clear();
    b->start = at;
    for (;;) {
        if (at >= b->to) {
            b->why = WALK_ON;
            break;
        }
        size_t offset = (size_t)(at - b->from), ranges = 0;
        long long length =
            offset > b->got ? (long long)NEED_MORE : plainframe(pp, b->raw + offset, b->raw + b->got, leading, &ranges);
        if (length <= 0) {
            b->why = length == NEED_MORE ? WALK_SHORT : WALK_OTHER;
            break;
        }
        b->at.push_back(offset + ranges);
        at += length;
        leading = true;
    }
    b->stop = at;
    b->frames = (int)b->at.size();
}

/* Walks b from the first place in its range where a frame record after a
 * frame would start as the reader would take it: a newline, the pose
 * line, data_max's line. A place from which every record up to the range's
 * end (or the end of the file) has that form is taken; when none of the
 * first RESYNC_TRIES does, the first of them. A frame's ranges may hold
 * bytes that read as such lines: the check against the range before finds
 * them out. */
void resync(const plainpart &pp, run *b)
{
    size_t limit = std::min(b->got, (size_t)(b->to - b->from));
    long long taken = -1;
    int tries = 0;
    for (size_t offset = 0; offset < limit && tries < RESYNC_TRIES; ++offset) {
        const unsigned char *newline = (const unsigned char *)std::memchr(b->raw + offset, '\n', limit - offset);
        if (!newline)
            break;
        offset = (size_t)(newline - b->raw);
        size_t ranges = 0;
        if (plainframe(pp, newline, b->raw + b->got, true, &ranges) <= 0)
            continue;
        ++tries;
        walk(pp, b, b->from + (long long)offset, true);
        if (b->why != WALK_OTHER)
            return;
        if (taken < 0)
            taken = (long long)offset;
    }
    if (taken >= 0) {
        walk(pp, b, b->from + taken, true);
        return;
    }
    b->at.clear();
    b->frames = 0;
    b->start = b->stop = -1;
    b->why = WALK_OTHER;
}

/* b, walked from the true start, takes its place: its frames are counted,
 * and where its walk stopped is the next range's true start. */
void settlerun(plainpart *pp, run *b)
{
    b->first = pp->trueframe;
    pp->trueat = b->stop;
    pp->trueframe += b->frames;
    if (b->why != WALK_ON)
        pp->over = true;
    if (pp->trueframe > pp->fr->last)
        pp->over = pp->rangedone = true;
}

void startplain(plainpart *pp, recording *r, const framerange *fr, int workers)
{
    *pp = plainpart{};
    pp->r = r;
    pp->fr = fr;
    pp->fd = fileno(r->file);
    pp->origin = pp->trueat = ftello(r->file);
    pp->originframe = pp->trueframe = r->frames;
    pp->countlength = (size_t)snprintf(pp->count, sizeof pp->count, "%d", data_max);
    pp->longest = 4 * (size_t)data_max + PLAIN_LINES;
    /* Frames too long for a run are read one by one by the stream. */
    pp->over = pp->fd < 0 || pp->origin < 0 || pp->longest > RUN_BYTES;
    long long least = SPAN_FRAMES * (long long)pp->longest;
    long long most = std::max((long long)SPAN_BYTES, least);
    long long share = (r->size - pp->origin) / ((long long)RANGES_PER_WORKER * workers);
    pp->span = workers == 1 ? most : std::min(most, std::max(least, share));
}

/* Where the plain frames' rows were made up to, for the progress line. */
void noteplain(recording *r, const run *b)
{
    r->frames = b->first + b->frames;
    r->frameat = b->stop;
    noteprogress(r);
}

/* Run b's rows made on this thread and written; false when it failed
 * (how, in *end) or standard output did. */
bool writerun(run *b, long *own, int maxhole, const framerange *fr, ending *end)
{
    b->rows.used = 0;
    runsegments(b, 0, own, true, maxhole, fr);
    if (b->rows.used > 0)
        fwrite(b->rows.bytes, 1, b->rows.used, stdout);
    if (b->failed) {
        end->failed = b->failed;
        end->failedat = b->failedat;
        return false;
    }
    return !stdoutfailed();
}

/* This thread alone: each range read from the true start, walked, turned
 * into rows and written. */
ending plainalone(plainpart *pp, int maxhole)
{
    ending end = {FRAME_READ, 0, 0};
    run b = {};
    workspace ws = {};
    long *own = data;
    while (!pp->over) {
        b.from = pp->trueat;
        b.to = b.from + pp->span;
        readrange(*pp, &b, &ws);
        walk(*pp, &b, pp->trueat, pp->trueframe > 0);
        settlerun(pp, &b);
        if (!writerun(&b, own, maxhole, pp->fr, &end))
            break;
        noteplain(pp->r, &b);
    }
    releaserun(&b);
    releaseworkspace(&ws);
    return end;
}

/* ---- frames through the viewer's reader ----------------------------------- */

/* Frames per run of the reader's frames. */
size_t framesperrun(void)
{
    size_t perrun = RUN_BYTES / ((size_t)data_max * sizeof(long) + 1);
    return perrun < 1 ? 1 : perrun > (size_t)RUN_FRAMES ? (size_t)RUN_FRAMES : perrun;
}

/* Fills b with the next frames of fr through the viewer's reader; false
 * when reading ended, with how in *end. */
bool readstream(recording *r, const framerange *fr, run *b, ending *end)
{
    size_t perrun = framesperrun();
    b->plain = false;
    b->frames = 0;
    b->state = RUN_WALKING;
    if (!b->ranges)
        b->ranges = (long *)malloc(perrun * (size_t)data_max * sizeof *b->ranges);
    if (!b->ranges) {
        end->failed = FAILED_SCAN;
        return false;
    }
    long *own = data;
    while ((size_t)b->frames < perrun) {
        data = b->ranges + (size_t)b->frames * (size_t)data_max;
        end->result = nextframe(r);
        if (end->result != FRAME_READ)
            break;
        int k = r->frames - 1;
        if (k >= fr->first) {
            if (b->frames++ == 0)
                b->first = k;
        }
        if (k == fr->last) {
            end->result = RANGE_DONE;
            break;
        }
    }
    data = own;
    return end->result == FRAME_READ;
}

/* This thread alone: each run read, turned into rows and written. */
ending streamalone(recording *r, const framerange *fr, int maxhole)
{
    ending end = {FRAME_READ, 0, 0};
    run b = {};
    long *own = data;
    bool reading = true;
    while (reading) {
        reading = readstream(r, fr, &b, &end);
        if (b.frames == 0)
            break;
        if (!writerun(&b, own, maxhole, fr, &end))
            break;
    }
    releaserun(&b);
    return end;
}

/* ---- the workers ----------------------------------------------------------- */

struct pipeline;

/* What worker w starts with. */
struct workerstart {
    pipeline *pl;
    int w;
};

/* What the workers and the thread that starts them share, under lock.
 * The runs are byte ranges of plain frame records until the plain frames
 * end; then, when the reader reads on, they are its frames. */
struct pipeline {
    std::mutex lock;
    /* Workers wait on work for a range or run to take and on their
     * range's own of checked for its check; the thread that started them
     * waits on finished. */
    std::condition_variable work, finished;
    std::vector<run> runs;
    std::vector<std::condition_variable> checked;
    long long ring = 0; /* runs in use: all of them for ranges, fewer for the reader's runs */
    bool streaming = false;
    long long claimed = 0, settled = 0, written = 0;
    long long published = 0;       /* the reader's runs */
    long long lastrun = LLONG_MAX; /* the range the plain frames end in; those after it are of no use */
    bool writing = false;          /* a worker is writing the ranges' rows out */
    ending end = {FRAME_READ, 0, 0}; /* how writing them stopped short, if it did */
    bool stopped = false;
    bool stopping = false;
    int maxhole = 0;
    int workers = 0;
    plainpart *pp = nullptr;
    const framerange *fr = nullptr;
    std::vector<pthread_t> threads;
    std::vector<char> started; /* threads[w] is there */
    std::vector<workerstart> starts;
    int nextstart = 0;         /* the next worker to start */
    int starting = 0;          /* workers being started */
    unsigned char *stacks = nullptr; /* the workers' stacks, each after a guard page */
    size_t page = 0;
};

run *slot(pipeline *pl, long long k)
{
    return &pl->runs[(size_t)(k % pl->ring)];
}

/* The ranges walked so far checked in file order, under the lock: one
 * whose walk started where the range before it truly ended takes its
 * place, one that started elsewhere is walked again from there. */
void settle(pipeline *pl)
{
    plainpart *pp = pl->pp;
    while (pl->settled < pl->claimed && pl->lastrun == LLONG_MAX) {
        run *b = slot(pl, pl->settled);
        if (b->state != RUN_WALKED)
            break;
        /* Only its own thread walks it: when a record begun before the
         * range runs past its end, the walk again finds none of its own. */
        std::condition_variable &waiting = pl->checked[(size_t)(pl->settled % pl->ring)];
        if (b->start != pp->trueat) {
            b->state = RUN_REDO;
            b->redofrom = pp->trueat;
            waiting.notify_one();
            break;
        }
        settlerun(pp, b);
        b->state = RUN_SETTLED;
        waiting.notify_one();
        if (pp->over) {
            pl->lastrun = pl->settled;
            /* Those after it have nothing to wait for. */
            for (long long k = pl->lastrun + 1; k < pl->claimed; ++k)
                pl->checked[(size_t)(k % pl->ring)].notify_one();
        }
        ++pl->settled;
    }
}

/* While b (range k) waits for its check, the rows of its frames, without
 * their numbers, as long as it waits; the number of frames done. */
int rowsahead(pipeline *pl, long long k, run *b, workspace *ws, long *own)
{
    ws->ahead.used = 0;
    ws->aheadends.clear();
    int f = 0;
    for (; f < b->frames; ++f) {
        {
            std::lock_guard<std::mutex> hold(pl->lock);
            if (b->state != RUN_WALKED || pl->stopping || k > pl->lastrun)
                break;
        }
        widenranges(b->raw + b->at[(size_t)f], own, data_max);
        data = own;
        if (!framesegments(-1, pl->maxhole, &ws->ahead))
            break; /* made again, and failed again, once checked */
        ws->aheadends.push_back(ws->ahead.used);
    }
    return f;
}

/* The rows of b's first frames made ahead, with their numbers, into its
 * rows; false, with the frame, when there is no room for them. */
bool placeahead(run *b, const workspace &ws, int frames)
{
    size_t at = 0;
    for (int f = 0; f < frames; ++f) {
        char number[24];
        char *p = putnumber(number, b->first + f);
        *p++ = ',';
        size_t length = (size_t)(p - number), end = ws.aheadends[(size_t)f];
        size_t rows = 0;
        for (size_t k = at; k < end; ++k)
            rows += ws.ahead.bytes[k] == '\n';
        if (!rowroom(&b->rows, end - at + rows * length)) {
            b->failed = FAILED_MEMORY;
            b->failedat = b->first + f;
            return false;
        }
        char *out = b->rows.bytes + b->rows.used;
        while (at < end) {
            const char *row = ws.ahead.bytes + at;
            size_t n = (size_t)((const char *)std::memchr(row, '\n', end - at) - row) + 1;
            std::memcpy(out, number, length);
            std::memcpy(out + length, row, n);
            out += length + n;
            at += n;
        }
        b->rows.used = (size_t)(out - b->rows.bytes);
    }
    return true;
}

/* The rows of the ranges done, in order, under the lock (held as hold),
 * written by the worker that finds the next of them done while no other
 * is writing: nobody has to be woken for each range. */
void writeout(pipeline *pl, std::unique_lock<std::mutex> &hold)
{
    if (pl->writing)
        return;
    pl->writing = true;
    while (!pl->stopped && pl->written <= pl->lastrun && pl->claimed > pl->written &&
           slot(pl, pl->written)->state == RUN_DONE) {
        run *b = slot(pl, pl->written);
        hold.unlock();
        if (b->rows.used > 0)
            fwrite(b->rows.bytes, 1, b->rows.used, stdout);
        bool failed = b->failed || stdoutfailed();
        if (!failed)
            noteplain(pl->pp->r, b);
        hold.lock();
        if (b->failed) {
            pl->end.failed = b->failed;
            pl->end.failedat = b->failedat;
        }
        pl->stopped = failed;
        ++pl->written; /* room for one more range */
        pl->work.notify_one();
    }
    pl->writing = false;
    if (pl->stopped || pl->written > pl->lastrun)
        pl->finished.notify_one();
}

/* The next range, claimed under the lock (held as hold), read, walked and
 * checked; its rows made once it has its place, those of its first frames
 * ahead while it waits for the ranges before it. */
void plainrange(pipeline *pl, std::unique_lock<std::mutex> &hold, workspace *ws, long *own, bool arrays)
{
    const plainpart &pp = *pl->pp;
    long long k = pl->claimed++;
    run *b = slot(pl, k);
    b->state = RUN_WALKING;
    b->from = pp.origin + k * pp.span;
    b->to = b->from + pp.span;
    hold.unlock();
    readrange(pp, b, ws);
    if (k == 0)
        walk(pp, b, pp.origin, pp.originframe > 0);
    else
        resync(pp, b);
    hold.lock();
    b->state = RUN_WALKED;
    settle(pl);
    int ahead = 0;
    if (b->state == RUN_WALKED && arrays && pp.fr->first == 0 && pp.fr->last == INT_MAX) {
        hold.unlock();
        ahead = rowsahead(pl, k, b, ws, own);
        hold.lock();
    }
    for (;;) {
        pl->checked[(size_t)(k % pl->ring)].wait(hold, [pl, b, k] {
            return pl->stopping || k > pl->lastrun || b->state == RUN_SETTLED || b->state == RUN_REDO;
        });
        if (b->state != RUN_REDO || pl->stopping)
            break;
        long long from = b->redofrom;
        hold.unlock();
        walk(pp, b, from, true);
        ahead = 0;
        hold.lock();
        b->state = RUN_WALKED;
        settle(pl);
    }
    if (b->state == RUN_SETTLED && !pl->stopping) {
        hold.unlock();
        b->rows.used = 0;
        if (placeahead(b, *ws, ahead))
            runsegments(b, ahead, own, arrays, pl->maxhole, pp.fr);
        hold.lock();
    } else {
        b->frames = 0;
        b->rows.used = 0;
        b->failed = 0;
    }
    b->state = RUN_DONE;
    if (k > pl->lastrun)
        pl->finished.notify_one();
    writeout(pl, hold);
}

/* The next of the reader's runs turned into rows, under the lock (held as hold). */
void streamrun(pipeline *pl, std::unique_lock<std::mutex> &hold, long *own, bool arrays)
{
    long long k = pl->claimed++;
    run *b = slot(pl, k);
    hold.unlock();
    b->rows.used = 0;
    runsegments(b, 0, own, arrays, pl->maxhole, pl->fr);
    hold.lock();
    b->state = RUN_DONE;
    if (k == pl->written)
        pl->finished.notify_one();
}

void *workerloop(void *start);

void startworker(pipeline *pl, int w)
{
    workerstart *s = &pl->starts[(size_t)w];
    *s = workerstart{pl, w};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pl->stacks)
        pthread_attr_setstack(&attr, pl->stacks + (size_t)w * WORKER_STACK + pl->page, WORKER_STACK - pl->page);
    pthread_t t;
    int failed = pthread_create(&t, &attr, workerloop, s);
    pthread_attr_destroy(&attr);
    if (failed)
        return;
    std::lock_guard<std::mutex> hold(pl->lock);
    pl->threads[(size_t)w] = t;
    pl->started[(size_t)w] = 1;
}

/* Workers started by one that has just started, until all are: each new
 * thread's chain state, at the top of its stack, is cleared under a lock
 * that every thread's start takes, and each page of it costs a fault the
 * first time. This thread's own start took used bytes of its stack: the
 * same bytes of the next one's are touched here first, so that its start
 * only clears them, and the threads come up in a few rounds, each started
 * one helping to start the rest, instead of one after another. */
void startmore(pipeline *pl, size_t used)
{
    for (;;) {
        int w;
        {
            std::lock_guard<std::mutex> hold(pl->lock);
            if (pl->nextstart >= pl->workers)
                return;
            w = pl->nextstart++;
            ++pl->starting;
        }
        if (pl->stacks && used < WORKER_STACK / 2) {
            volatile unsigned char *top = pl->stacks + (size_t)(w + 1) * WORKER_STACK;
            for (size_t k = pl->page; k <= used + pl->page; k += pl->page)
                top[-(ptrdiff_t)k] = 0;
        }
        startworker(pl, w);
        std::lock_guard<std::mutex> hold(pl->lock);
        --pl->starting;
        pl->finished.notify_all();
    }
}

void *workerloop(void *start)
{
    workerstart s = *(workerstart *)start;
    pipeline *pl = s.pl;
    if (pl->stacks) {
        unsigned char *top = pl->stacks + (size_t)(s.w + 1) * WORKER_STACK;
        startmore(pl, (size_t)(top - (unsigned char *)__builtin_frame_address(0)));
    } else {
        startmore(pl, 0);
    }
    /* coords and the scan array are this thread's. */
    bool arrays = allocatescan();
    long *own = data;
    workspace ws = {};
    std::unique_lock<std::mutex> hold(pl->lock);
    for (;;) {
        pl->work.wait(hold, [pl] {
            return pl->stopping || (pl->streaming ? pl->claimed < pl->published
                                                  : pl->claimed <= pl->lastrun && pl->claimed - pl->written < pl->ring);
        });
        if (pl->stopping)
            break;
        if (pl->streaming)
            streamrun(pl, hold, own, arrays);
        else
            plainrange(pl, hold, &ws, own, arrays);
    }
    hold.unlock();
    releaseworkspace(&ws);
    releasescan();
    return nullptr;
}

/* The workers on the ranges, their rows written in order, up to the
 * range the plain frames end in; then the workers are idle. */
ending plainphase(pipeline *pl)
{
    std::unique_lock<std::mutex> hold(pl->lock);
    pl->work.notify_all();
    pl->finished.wait(hold, [pl] { return !pl->writing && (pl->stopped || pl->written > pl->lastrun); });
    if (pl->stopped)
        return pl->end;
    /* The ranges past the last are given up; their workers go idle. */
    pl->finished.wait(hold, [pl] {
        for (long long k = pl->written; k < pl->claimed; ++k)
            if (slot(pl, k)->state != RUN_DONE)
                return false;
        return true;
    });
    return pl->end;
}

/* The reader's frames read on this thread, in runs to the workers, their
 * rows written in order. */
ending streamphase(pipeline *pl, recording *r, const framerange *fr)
{
    ending end = {FRAME_READ, 0, 0};
    std::unique_lock<std::mutex> hold(pl->lock);
    pl->streaming = true;
    pl->claimed = pl->published = pl->written = 0;
    pl->ring = std::min(pl->ring, (long long)pl->workers * RUNS_PER_WORKER);
    const long long slots = pl->ring;
    bool reading = true;
    for (;;) {
        if (reading && pl->published - pl->written < slots) {
            hold.unlock();
            run *b = slot(pl, pl->published);
            reading = readstream(r, fr, b, &end);
            hold.lock();
            if (b->frames > 0) {
                ++pl->published;
                pl->work.notify_one();
            }
            continue;
        }
        if (pl->written == pl->published)
            break;
        run *b = slot(pl, pl->written);
        pl->finished.wait(hold, [b] { return b->state == RUN_DONE; });
        hold.unlock();
        if (b->rows.used > 0)
            fwrite(b->rows.bytes, 1, b->rows.used, stdout);
        hold.lock();
        ++pl->written;
        if (b->failed) {
            end.failed = b->failed;
            end.failedat = b->failedat;
        }
        if (b->failed || stdoutfailed())
            break;
    }
    return end;
}

/* The frames of fr with n workers: the plain ones found in byte ranges,
 * from the first record of another form on those the reader reads. */
ending allframes(recording *r, const framerange *fr, int maxhole, int n)
{
    plainpart pp;
    startplain(&pp, r, fr, n);
    /* No more workers than ranges. */
    long long ranges = (r->size - pp.origin + pp.span - 1) / pp.span;
    if (!pp.over && ranges < n)
        n = ranges > 1 ? (int)ranges : 1;
    pipeline pl;
    pl.maxhole = maxhole;
    pl.pp = &pp;
    pl.fr = fr;
    pl.workers = n == 1 ? 0 : n;
    /* Before the workers start: they change pp as they go. */
    bool plain = !pp.over;
    pl.runs.assign((size_t)n * (plain ? RANGES_IN_FLIGHT : RUNS_PER_WORKER), run{});
    pl.ring = (long long)pl.runs.size();
    pl.checked = std::vector<std::condition_variable>(pl.runs.size());
    pl.threads.assign((size_t)pl.workers, pthread_t{});
    pl.started.assign((size_t)pl.workers, 0);
    pl.starts.resize((size_t)pl.workers);
    if (pl.workers > 0) {
        /* One block for every worker's stack: its pages cost nothing until
         * used, and no thread maps or unmaps a stack of its own as it starts
         * and ends while the others work. */
        pl.page = (size_t)sysconf(_SC_PAGESIZE);
        void *block = mmap(nullptr, (size_t)pl.workers * WORKER_STACK, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        pl.stacks = block == MAP_FAILED ? nullptr : (unsigned char *)block;
        for (int w = 0; pl.stacks && w < pl.workers; ++w)
            mprotect(pl.stacks + (size_t)w * WORKER_STACK, pl.page, PROT_NONE);
    }
    if (pl.workers > 0) {
        pl.nextstart = 1;
        startworker(&pl, 0);
    }
    /* No worker could be started: this thread does the work alone. */
    bool alone = pl.workers == 0 || !pl.started[0];
    ending end = {FRAME_READ, 0, 0};
    if (plain)
        end = alone ? plainalone(&pp, maxhole) : plainphase(&pl);
    if (!end.failed && !stdoutfailed()) {
        r->frames = pp.trueframe;
        if (pp.rangedone) {
            end.result = RANGE_DONE;
        } else {
            fseeko(r->file, pp.trueat, SEEK_SET); /* a regular file: it can */
            end = alone ? streamalone(r, fr, maxhole) : streamphase(&pl, r, fr);
        }
    }
    if (!alone) {
        {
            std::unique_lock<std::mutex> hold(pl.lock);
            pl.stopping = true;
            pl.work.notify_all();
            for (std::condition_variable &waiting : pl.checked)
                waiting.notify_all();
            /* Every thread's id is there once none is being started. */
            pl.finished.wait(hold, [&pl] { return pl.nextstart >= pl.workers && pl.starting == 0; });
        }
        for (int w = 0; w < pl.workers; ++w)
            if (pl.started[(size_t)w])
                pthread_join(pl.threads[(size_t)w], nullptr);
        if (pl.stacks)
            munmap(pl.stacks, (size_t)pl.workers * WORKER_STACK);
    }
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

/* Without -j: a worker for every core, as no other thread works beside
 * them (the rows are written out by one of them at a time, the thread
 * that started them waits), but no more than the recording r has frames
 * for, WORKER_FRAMES each. */
int defaultworkers(const recording *r)
{
    int n = cores();
    long long frames = (r->size - r->headerend) / (4 * (long long)data_max + PLAIN_LINES);
    long long most = frames / WORKER_FRAMES;
    return most < n ? (most > 1 ? (int)most : 1) : n;
}

} // namespace
int recsegments(int argc, char **argv)
{
    const char *frames = nullptr, *hole = nullptr, *jobs = nullptr;
    const optiondef defs[] = {{"frames", 0, &frames}, {nullptr, 'p', &hole}, {nullptr, 'j', &jobs}};
    char *file;
    int args = parseargs(argc, argv, defs, 3, &file, 1,
                         "  --frames A-B          only these frames, counted from 0, both ends included\n"
                         "  -p N                  fill runs of missing readings up to N - 1 wide (default 5)\n"
                         "  -j N                  worker threads (default one a core); the rows are the same\n"
                         "                        whatever N");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    framerange fr = {false, 0, INT_MAX};
    long long maxhole = DEFAULT_MAXHOLE, workers = 0;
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
    int n = !jobs ? defaultworkers(&r) : (int)(workers < cores() ? workers : cores());
    ending end = allframes(&r, &fr, (int)maxhole, n);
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
