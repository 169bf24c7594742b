/*
 * What the subcommands share: a recording opened and read frame by frame
 * through the viewer's reader, with the byte offsets a report needs; frame
 * ranges and numbers from the command line; output files that appear only
 * once they are whole; and progress on a terminal.
 */
#include "rec.h"
#include "urg_timing.h"
#include "readvalue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <new>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

bool stdoutclosed = false;
const char *forceoutput = nullptr;

namespace {

const double PROGRESS_INTERVAL = 0.25; /* seconds between progress lines */
enum { READ_BUFFER = 1 << 20 };        /* bytes */

/* Atomic: another thread's message (the MQTT link's, serve's) clears the
 * line too. */
std::atomic<bool> progressshown{false};

void showprogress(recording *r)
{
    double now = monotonicnow();
    if (now - r->lastshown < PROGRESS_INTERVAL)
        return;
    r->lastshown = now;
    int percent = r->size > 0 ? (int)(100.0 * (double)r->frameat / (double)r->size) : 0;
    fprintf(stderr, "\r%s: %s: %d%%, frame %d", REC_NAME, r->name, percent, r->frames);
    fflush(stderr);
    progressshown = true;
}

// The empty file and the early end are tested before the code, because they explain the refusal
// better than whichever check happened to stop at them.
const char *headerreason(int code, const recording *r)
{
    if (r->size == 0)
        return "the file is empty";
    if (feof(r->file))
        return "the file ends inside the header";
    switch (code) {
    case FORMAT_START: return "it does not start with the connection record's size, 1512";
    case FORMAT_PARAMETERS: return "the parameter record's size, 108, does not follow the connection record";
    default: return "its scan length or step range cannot be processed";
    }
}

/* The temporary files being written, removed if a signal or a want of
 * memory ends the run: plain arrays, for a signal handler to read. A slot
 * is in use when its first byte is not zero, which is written last. */
enum { PENDING_SLOTS = 8 };
char pendingtemp[PENDING_SLOTS][PATH_MAX];

bool addpending(const std::string &temp)
{
    for (char *slot : pendingtemp)
        if (!slot[0]) {
            std::memcpy(slot + 1, temp.c_str() + 1, temp.size());
            slot[0] = temp[0];
            return true;
        }
    return false;
}

void droppending(const std::string &temp)
{
    for (char *slot : pendingtemp)
        if (slot[0] && temp == slot)
            slot[0] = '\0';
}

void removepending(void)
{
    for (char *slot : pendingtemp)
        if (slot[0])
            unlink(slot);
}

void removeandstop(int sig)
{
    removepending();
    signal(sig, SIG_DFL);
    raise(sig);
}

/* A crash still dies of its signal, and leaves no half-written file. */
void removeandcrash(int sig)
{
    removepending();
    raise(sig); /* SA_RESETHAND has put the default back */
}

void catchcrashes(void)
{
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction old;
        /* A sanitizer's own handler reports more than ours would. */
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = removeandcrash;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

/* Written without stdio, which may itself want memory. */
[[noreturn]] void nomemory(void)
{
    removepending();
    static const char clear[] = "\r\033[K", message[] = REC_NAME ": out of memory\n";
    if (progressshown)
        (void)!write(STDERR_FILENO, clear, sizeof clear - 1);
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    _exit(1);
}

std::terminate_handler previousterminate;

/* What escapes uncaught (from a thread, say): a want of memory ends the run
 * as one does anywhere; anything else as the runtime ends it, with the
 * temporary files gone. */
[[noreturn]] void terminated(void)
{
    removepending();
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc &) {
            nomemory();
        } catch (const std::system_error &failure) {
            /* A thread that cannot be started for want of memory. */
            std::error_code code = failure.code();
            if (code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory) {
                clearprogress();
                fprintf(stderr, "%s: out of memory (%s)\n", REC_NAME, failure.what());
                _exit(1);
            }
        } catch (...) {
        }
    }
    if (previousterminate)
        previousterminate();
    abort();
}

/* Whole frames come from the buffer, with far fewer reads and offset
 * look-ups than the default's. */
void givebuffer(recording *r)
{
    // Without memory the stream keeps its default buffer and reading still works, only slower. The
    // stream uses this block until fclose, so it must be freed after that.
    r->buffer = (char *)malloc(READ_BUFFER);
    if (r->buffer)
        setvbuf(r->file, r->buffer, _IOFBF, READ_BUFFER);
}

} // namespace

void toolstart(void)
{
    /* Ctrl-C while connecting is a stop: the sensor layer's waits end at
     * once, and the stop handler ends the run without a failure. */
    urg_timeouts_t waits;
    urg_defaultTimeouts(&waits);
    waits.signal_ends_connect = 1;
    urg_setTimeouts(&waits);
    /* A file that a closed standard stream's number would go to could
     * receive another stream's lines; the null device takes that number. */
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        if (fd == STDOUT_FILENO)
            stdoutclosed = true;
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            _exit(1);
    }
    /* A file-size limit is a write failure, reported like any other. */
    signal(SIGXFSZ, SIG_IGN);
    /* Wherever an allocation fails, a thread's included, the run ends
     * there, without unwinding through code that was not written for it. */
    std::set_new_handler(nomemory);
    previousterminate = std::set_terminate(terminated);
}

int outofmemory(void)
{
    removepending();
    complain("out of memory");
    return 1;
}

std::string numbertext(double v)
{
    char text[64];
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        snprintf(text, sizeof text, "%.0f", v);
    else
        snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// The flags stay zero, so without SA_RESTART a blocking call interrupted by one of these signals
// can return EINTR and let the caller notice the stop. With SIGPIPE ignored, writing to a closed
// pipe fails with EPIPE instead of ending the process. A later openoutput replaces the three stop
// handlers.
void catchstops(void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

/* Whose messages these are: the tool's, or a subcommand's that says so. */
static const char *speaker = REC_NAME;

void complainingas(const char *name)
{
    speaker = name;
}

void complain(const char *format, ...)
{
    clearprogress();
    /* One write for the whole line: a command's output, or another thread's
     * message, lands between lines, never inside one. On the stack, since
     * "out of memory" is said through here too. */
    char line[8192];
    int at = snprintf(line, sizeof line, "%s: ", speaker);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + at, sizeof line - (size_t)at - 1, format, args);
    va_end(args);
    if (n < 0)
        n = 0;
    size_t end = std::min((size_t)at + (size_t)n, sizeof line - 2);
    line[end] = '\n';
    fwrite(line, 1, end + 1, stderr);
}

FILE *openregular(const char *name)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the file
    // type test then refuses. The flag is taken off again once the file is known to be regular.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        complain("%s: cannot open: %s", name, strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        complain("%s: not a regular file", name);
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        complain("%s: cannot open: %s", name, strerror(errno));
        close(fd);
    }
    return f;
}

void complainwrite(const char *name)
{
    // errno can be 0 when a stream only remembers an earlier failure; EIO then stands in, so that
    // the message never reads "Success".
    complain("%s: cannot write: %s", name, strerror(errno ? errno : EIO));
}

int openrecording(recording *r, const char *name, bool progress)
{
    *r = recording{};
    r->name = name;
    r->size = -1;
    /* Offsets and the parallel readers need a file that can be read again. */
    r->file = openregular(name);
    if (!r->file)
        return 1;
    struct stat st;
    fstat(fileno(r->file), &st);
    r->size = st.st_size;
    givebuffer(r);
    int code = readheader(r->file);
    if (code != HEADER_ACCEPTED) {
        complain("%s: the header is refused at byte %lld: %s", name, (long long)ftello(r->file),
                 headerreason(code, r));
        fclose(r->file);
        r->file = nullptr;
        free(r->buffer);
        r->buffer = nullptr;
        closescan();
        return 1;
    }
    r->headerend = r->end = r->frameat = ftello(r->file);
    r->closed = true;
    if (!allocatescan()) {
        complain("%s: no memory for scans of %d ranges", name, data_max);
        closerecording(r);
        return 1;
    }
    r->progress = progress && isatty(STDERR_FILENO);
    r->lastshown = -PROGRESS_INTERVAL; /* the first frame shows at once */
    return 0;
}

bool allocatescan(void)
{
    data = (long *)calloc((size_t)data_max, sizeof *data);
    coords = (ppoint)calloc((size_t)data_max, sizeof *coords);
    return data && coords;
}

void releasescan(void)
{
    free(data);
    data = nullptr;
    free(coords);
    coords = nullptr;
}

// The copy gets its own stream and buffer, so the two positions move independently, but it shares
// the name pointer and allocates no scan arrays. The frame count is copied too while the position
// returns to the end of the header, and nextframe looks for a closing newline first whenever that
// count is above 0.
bool reopenrecording(recording *again, const recording *r)
{
    *again = *r;
    again->progress = false;
    again->buffer = nullptr;
    again->file = fopen(r->name, "rb");
    if (!again->file)
        return false;
    givebuffer(again);
    return fseeko(again->file, r->headerend, SEEK_SET) == 0;
}

// readframe stops before a frame's closing newline, so that byte is taken at the next call. If a
// frame ends at byte 3000 and a newline follows, end and frameat both become 3001; if another byte
// follows, it is pushed back and both stay 3000. frames grows only on success: after a frame is
// read its index is frames - 1, and after a failure frames is the index of the bad one.
int nextframe(recording *r)
{
    long long at = ftello(r->file);
    if (r->frames > 0) {
        /* The newline that closes the last frame record is part of it. */
        int c = getc(r->file);
        r->closed = c == '\n';
        if (c == '\n')
            ++at;
        else if (c != EOF)
            ungetc(c, r->file);
        r->end = at;
    }
    r->frameat = at;
    noteprogress(r);
    int result = readframe(r->file);
    if (result == FRAME_READ)
        ++r->frames;
    return result;
}

void reporttail(const recording *r)
{
    long long n = tailbytes(r);
    if (n > 0 && r->frames == 0)
        complain("%s: a cut tail of %lld %s at byte %lld, before the first frame, left out", r->name, n,
                 bytesword(n), r->end);
    else if (n > 0)
        complain("%s: a cut tail of %lld %s at byte %lld, after frame %d, left out", r->name, n, bytesword(n), r->end,
                 r->frames - 1);
}

const char *bytesword(long long n)
{
    return n == 1 ? "byte" : "bytes";
}

void noteprogress(recording *r)
{
    if (r->progress)
        showprogress(r);
}

// end catches up with a frame only at the following nextframe call, so the result is meaningful
// once reading has ended, not right after FRAME_READ.
long long tailbytes(const recording *r)
{
    return r->size - r->end;
}

void reportbadframe(const recording *r)
{
    complain("%s: frame %d at byte %lld: not a frame record of %d ranges", r->name, r->frames, r->frameat,
             data_max);
}

void clearprogress(void)
{
    if (progressshown.exchange(false))
        fputs("\r\033[K", stderr);
}

void closerecording(recording *r)
{
    clearprogress();
    if (r->file)
        fclose(r->file);
    r->file = nullptr;
    free(r->buffer);
    r->buffer = nullptr;
    closescan();
    releasescan();
}

bool parserange(const char *text, framerange *fr)
{
    long long first = 0, last = 0;
    const char *p = text;
    char *end;
    bool ok = *p >= '0' && *p <= '9';
    if (ok) {
        errno = 0;
        first = strtoll(p, &end, 10);
        ok = errno == 0 && first < INT_MAX;
        p = end;
    }
    if (ok && *p == '\0') {
        last = first;
    } else if (ok && *p == '-' && p[1] == '\0') {
        last = INT_MAX;
    } else if (ok && *p == '-' && p[1] >= '0' && p[1] <= '9') {
        errno = 0;
        last = strtoll(p + 1, &end, 10);
        ok = errno == 0 && *end == '\0' && last < INT_MAX && first <= last;
    } else {
        ok = false;
    }
    if (!ok) {
        complain("--frames: '%s' is not a range of frames such as 10-20 (counted from 0, both included)", text);
        return false;
    }
    fr->given = true;
    fr->first = (int)first;
    fr->last = (int)last;
    return true;
}

bool rangeheld(const recording *r, const framerange *fr)
{
    if (!fr->given)
        return true;
    // Frames count from 0, so with 50 frames "40-49" and "49-" are held, while "40-50" and "50-"
    // are not. This needs the final count, so endofreading asks only at FRAME_END.
    if (fr->last == INT_MAX ? fr->first < r->frames : fr->last < r->frames)
        return true;
    if (fr->last == INT_MAX)
        complain("%s: frames %d- asked for, but it has %d whole frames", r->name, fr->first, r->frames);
    else
        complain("%s: frames %d-%d asked for, but it has %d whole frames", r->name, fr->first, fr->last,
                 r->frames);
    return false;
}

// A cut tail is reported but still gives 0, unlike a bad frame or a range that is not held. When
// the caller stopped early, result is still FRAME_READ and neither range nor tail is judged.
int endofreading(const recording *r, int result, const framerange *fr)
{
    if (result == FRAME_BAD) {
        // Rows already printed go out before the message about the frame that follows them.
        fflush(stdout);
        reportbadframe(r);
        return 1;
    }
    if (result == FRAME_END && fr && !rangeheld(r, fr))
        return 1;
    if (result == FRAME_END)
        reporttail(r);
    return 0;
}

namespace {
int stdouterror = 0; /* errno of the first failed write of standard output */
}

bool stdoutopen(void)
{
    if (stdoutclosed)
        complain("standard output: cannot write: it was closed");
    return !stdoutclosed;
}

bool startcsv(const char *header)
{
    if (!stdoutopen())
        return false;
    // Static because stdout goes on using it until the process exits, long after this function
    // returns.
    static char buffer[1 << 20];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    printf("%s\n", header);
    return true;
}

// The error flag of a stream stays set but errno does not last, so the first call that sees the
// failure saves it for endcsv to report.
bool stdoutfailed(void)
{
    if (!ferror(stdout))
        return false;
    if (!stdouterror)
        stdouterror = errno ? errno : EIO;
    return true;
}

int endcsv(int status)
{
    if (fflush(stdout) != 0 || stdoutfailed()) {
        if (!stdouterror)
            stdouterror = errno ? errno : EIO;
        complain("standard output: cannot write: %s", strerror(stdouterror));
        return 1;
    }
    return status;
}

bool parseint(const char *option, const char *text, long long lo, long long hi, long long *value)
{
    if (!readvalue(text, lo, hi, value)) {
        complain("%s: '%s' is not a whole number from %lld to %lld", option, text, lo, hi);
        return false;
    }
    return true;
}

bool parsedouble(const char *option, const char *text, double lo, double hi, double *value)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= lo || v > hi) {
        complain("%s: '%s' is not a number above %s and at most %s", option, text, numbertext(lo).c_str(),
                 numbertext(hi).c_str());
        return false;
    }
    *value = v;
    return true;
}

int openoutput(output *o, const char *name, const char *input)
{
    o->name = name;
    o->temp.clear();
    o->file = nullptr;
    struct stat out, in;
    bool exists = stat(name, &out) == 0;
    if (exists && input && stat(input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        complain("%s: will not overwrite the input file", name);
        return 1;
    }
    if (exists && !S_ISREG(out.st_mode) && !S_ISDIR(out.st_mode)) {
        /* A device or a pipe cannot be renamed into place: written straight. */
        o->file = fopen(name, "wb");
        if (!o->file) {
            complain("%s: cannot write: %s", name, strerror(errno));
            return 1;
        }
        return 0;
    }
    if (exists && !S_ISREG(out.st_mode)) {
        complain("%s: cannot write: %s", name, strerror(EISDIR));
        return 1;
    }
    /* Never lose a recording, or any other file, to a repeated command. */
    if (exists && !forceoutput) {
        complain("%s exists; give --force to replace it", name);
        return 1;
    }
    /* Beside the final name, so that the rename stays on one file system,
     * but short whatever that name's length. */
    const char *slash = strrchr(name, '/');
    o->temp = std::string(name, slash ? (size_t)(slash - name + 1) : 0) + ".vardello-rec-XXXXXX";
    if (o->temp.size() >= PATH_MAX) {
        complain("%s: name too long", name);
        o->temp.clear();
        return 1;
    }
    sigset_t all, before;
    sigfillset(&all);
    /* No signal between the file's making and its registration. */
    sigprocmask(SIG_BLOCK, &all, &before);
    int fd = mkstemp(&o->temp[0]);
    int error = errno;
    bool registered = fd >= 0 && addpending(o->temp);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        complain("%s: cannot write: %s", name, strerror(error));
        o->temp.clear();
        return 1;
    }
    if (!registered) {
        complain("%s: too many outputs at once", name);
        close(fd);
        unlink(o->temp.c_str());
        o->temp.clear();
        return 1;
    }
    /* mkstemp makes it private; the finished file gets the usual mode. */
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    signal(SIGINT, removeandstop);
    signal(SIGTERM, removeandstop);
    signal(SIGHUP, removeandstop);
    catchcrashes();
    o->file = fdopen(fd, "wb");
    if (!o->file) {
        complain("%s: cannot write: %s", name, strerror(errno));
        close(fd);
        closeoutput(o, false);
        return 1;
    }
    return 0;
}

namespace {

/* The finished file into place: over what is there with --force, otherwise
 * only where nothing has appeared since the output was opened. */
int putinplace(const std::string &temp, const std::string &name)
{
    if (forceoutput)
        return rename(temp.c_str(), name.c_str());
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    /* A file system without the exclusive rename: a link cannot replace. */
    if (link(temp.c_str(), name.c_str()) == 0) {
        unlink(temp.c_str());
        return 0;
    }
    if (errno == EEXIST)
        return -1;
    /* Nor links: looked at just before. */
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(temp.c_str(), name.c_str());
}

} // namespace

int closeoutput(output *o, bool keep)
{
    int status = 0;
    if (o->file) {
        bool failed = fflush(o->file) != 0 || ferror(o->file);
        int saved = errno;
        if (fclose(o->file) != 0 && !failed) {
            failed = true;
            saved = errno;
        }
        o->file = nullptr;
        if (failed && keep) {
            complain("%s: cannot write: %s", o->name.c_str(), strerror(saved));
            keep = false;
            status = 1;
        }
    }
    if (!o->temp.empty()) {
        if (keep && putinplace(o->temp, o->name) != 0) {
            if (errno == EEXIST)
                complain("%s appeared while it was written; left as it is (give --force to replace it)",
                         o->name.c_str());
            else
                complain("%s: cannot write: %s", o->name.c_str(), strerror(errno));
            keep = false;
            status = 1;
        }
        if (!keep)
            unlink(o->temp.c_str());
        droppending(o->temp);
        o->temp.clear();
    }
    return status;
}

void putsynopsis(FILE *to, const char *name)
{
    const synopsis *s = synopsisof(name);
    if (!s) {
        /* A subcommand missing from the table: the tool's own fault. */
        fprintf(stderr, "%s: no usage line for '%s'\n", REC_NAME, name);
        abort();
    }
    fprintf(to, "Usage: %s %s%s%s\n", REC_NAME, s->name, *s->arguments ? " " : "", s->arguments);
}

namespace {

int mistake(const char *name)
{
    putsynopsis(stderr, name);
    return ARGS_BAD;
}

} // namespace

int parseargs(int argc, char **argv, const optiondef *defs, int ndefs, char **positional, int npositional,
              const char *help)
{
    int found = 0;
    bool onlypositional = false;
    for (int k = 1; k < argc; ++k) {
        const char *arg = argv[k];
        if (onlypositional || arg[0] != '-' || arg[1] == '\0') {
            if (found < npositional)
                positional[found] = argv[k];
            ++found;
            continue;
        }
        if (!strcmp(arg, "--")) {
            onlypositional = true;
            continue;
        }
        if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
            putsynopsis(stdout, argv[0]);
            if (*help)
                printf("%s\n", help);
            return ARGS_HELP;
        }
        if (!strcmp(arg, "--version")) {
            printf("%s %s\n", REC_NAME, VARDELLO_VERSION);
            return ARGS_HELP;
        }
        const optiondef *def = nullptr;
        const char *value = nullptr;
        bool attached = false;
        for (int s = 0; s < ndefs && !def; ++s) {
            if (arg[1] == '-' && defs[s].longname) {
                size_t n = strlen(defs[s].longname);
                if (!strncmp(arg + 2, defs[s].longname, n) && (arg[2 + n] == '\0' || arg[2 + n] == '=')) {
                    def = &defs[s];
                    attached = arg[2 + n] == '=';
                    value = attached ? arg + 3 + n : nullptr;
                }
            } else if (arg[1] != '-' && defs[s].shortname && arg[1] == defs[s].shortname) {
                def = &defs[s];
                attached = arg[2] != '\0';
                value = attached ? arg + 2 : nullptr;
            }
        }
        if (!def) {
            complain("unknown option '%s'", arg);
            return mistake(argv[0]);
        }
        if (def->flag) {
            if (attached) {
                complain("option '%s' takes no value", arg);
                return mistake(argv[0]);
            }
            *def->value = "";
            continue;
        }
        if (!value) {
            if (k + 1 >= argc) {
                complain("option '%s' needs a value", arg);
                return mistake(argv[0]);
            }
            value = argv[++k];
        }
        *def->value = value;
    }
    if (found != npositional) {
        complain(found < npositional ? "too few arguments" : "too many arguments");
        return mistake(argv[0]);
    }
    return ARGS_RUN;
}
