/*
 * What the subcommands share: a recording opened and read frame by frame
 * through the viewer's reader, with the byte offsets a report needs; frame
 * ranges and numbers from the command line; output files that appear only
 * once they are whole; and progress on a terminal.
 */
#include "rec.h"
#include "readvalue.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool stdoutclosed = false;

namespace {

const double PROGRESS_INTERVAL = 0.25; /* seconds between progress lines */
enum { READ_BUFFER = 1 << 20 };        /* bytes */

double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

bool progressshown = false;

void showprogress(recording *r)
{
    double now = seconds();
    if (now - r->lastshown < PROGRESS_INTERVAL)
        return;
    r->lastshown = now;
    int percent = r->size > 0 ? (int)(100.0 * (double)r->frameat / (double)r->size) : 0;
    fprintf(stderr, "\r%s: %s: %d%%, frame %d", REC_NAME, r->name, percent, r->frames);
    fflush(stderr);
    progressshown = true;
}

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

/* The temporary file being written, removed if a signal ends the run. */
char pendingtemp[PATH_MAX];

void removepending(int sig)
{
    if (pendingtemp[0])
        unlink(pendingtemp);
    signal(sig, SIG_DFL);
    raise(sig);
}

/* Whole frames come from the buffer, with far fewer reads and offset
 * look-ups than the default's. */
void givebuffer(recording *r)
{
    r->buffer = (char *)malloc(READ_BUFFER);
    if (r->buffer)
        setvbuf(r->file, r->buffer, _IOFBF, READ_BUFFER);
}

} // namespace

void toolstart(void)
{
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
}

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
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", speaker);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

FILE *openregular(const char *name)
{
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
        fprintf(stderr, "Input file has an incorrect format (%d)\n", code);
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
    if (progressshown)
        fputs("\r\033[K", stderr);
    progressshown = false;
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
    long long a = 0, b = 0;
    const char *p = text;
    char *end;
    bool ok = *p >= '0' && *p <= '9';
    if (ok) {
        errno = 0;
        a = strtoll(p, &end, 10);
        ok = errno == 0 && a < INT_MAX;
        p = end;
    }
    if (ok && *p == '\0') {
        b = a;
    } else if (ok && *p == '-' && p[1] == '\0') {
        b = INT_MAX;
    } else if (ok && *p == '-' && p[1] >= '0' && p[1] <= '9') {
        errno = 0;
        b = strtoll(p + 1, &end, 10);
        ok = errno == 0 && *end == '\0' && b < INT_MAX && a <= b;
    } else {
        ok = false;
    }
    if (!ok) {
        complain("--frames: '%s' is not a range of frames such as 10-20 (counted from 0, both included)", text);
        return false;
    }
    fr->given = true;
    fr->first = (int)a;
    fr->last = (int)b;
    return true;
}

bool rangeheld(const recording *r, const framerange *fr)
{
    if (!fr->given)
        return true;
    if (fr->last == INT_MAX ? fr->first < r->frames : fr->last < r->frames)
        return true;
    if (fr->last == INT_MAX)
        complain("%s: frames %d- asked for, but it has %d whole frames", r->name, fr->first, r->frames);
    else
        complain("%s: frames %d-%d asked for, but it has %d whole frames", r->name, fr->first, fr->last,
                 r->frames);
    return false;
}

int endofreading(const recording *r, int result, const framerange *fr)
{
    if (result == FRAME_BAD) {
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
    static char buffer[1 << 20];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    printf("%s\n", header);
    return true;
}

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
        complain("%s: '%s' is not a number above %g and at most %g", option, text, lo, hi);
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
    if (exists && !S_ISREG(out.st_mode)) {
        /* A device or a pipe cannot be renamed into place: written straight. */
        o->file = fopen(name, "wb");
        if (!o->file) {
            complain("%s: cannot write: %s", name, strerror(errno));
            return 1;
        }
        return 0;
    }
    /* Beside the final name, so that the rename stays on one file system,
     * but short whatever that name's length. */
    const char *slash = strrchr(name, '/');
    o->temp = std::string(name, slash ? (size_t)(slash - name + 1) : 0) + ".vardello-rec-XXXXXX";
    if (o->temp.size() >= sizeof pendingtemp) {
        complain("%s: name too long", name);
        return 1;
    }
    int fd = mkstemp(&o->temp[0]);
    if (fd < 0) {
        complain("%s: cannot write: %s", name, strerror(errno));
        o->temp.clear();
        return 1;
    }
    /* mkstemp makes it private; the finished file gets the usual mode. */
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::strcpy(pendingtemp, o->temp.c_str());
    signal(SIGINT, removepending);
    signal(SIGTERM, removepending);
    signal(SIGHUP, removepending);
    o->file = fdopen(fd, "wb");
    if (!o->file) {
        complain("%s: cannot write: %s", name, strerror(errno));
        close(fd);
        closeoutput(o, false);
        return 1;
    }
    return 0;
}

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
        if (keep && rename(o->temp.c_str(), o->name.c_str()) != 0) {
            complain("%s: cannot write: %s", o->name.c_str(), strerror(errno));
            keep = false;
            status = 1;
        }
        if (!keep)
            unlink(o->temp.c_str());
        pendingtemp[0] = '\0';
        o->temp.clear();
    }
    return status;
}

int parseargs(int argc, char **argv, const optiondef *defs, int ndefs, char **positional, int npositional,
              const char *usageline)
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
            printf("Usage: %s %s\n", REC_NAME, usageline);
            return ARGS_HELP;
        }
        const optiondef *def = nullptr;
        const char *value = nullptr;
        for (int s = 0; s < ndefs && !def; ++s) {
            if (arg[1] == '-' && defs[s].longname) {
                size_t n = strlen(defs[s].longname);
                if (!strncmp(arg + 2, defs[s].longname, n) && (arg[2 + n] == '\0' || arg[2 + n] == '=')) {
                    def = &defs[s];
                    value = arg[2 + n] == '=' ? arg + 3 + n : nullptr;
                }
            } else if (arg[1] != '-' && defs[s].shortname && arg[1] == defs[s].shortname) {
                def = &defs[s];
                value = arg[2] ? arg + 2 : nullptr;
            }
        }
        if (!def) {
            complain("unknown option '%s'", arg);
            fprintf(stderr, "Usage: %s %s\n", REC_NAME, usageline);
            return ARGS_BAD;
        }
        if (!value) {
            if (k + 1 >= argc) {
                complain("option '%s' needs a value", arg);
                fprintf(stderr, "Usage: %s %s\n", REC_NAME, usageline);
                return ARGS_BAD;
            }
            value = argv[++k];
        }
        *def->value = value;
    }
    if (found != npositional) {
        complain(found < npositional ? "too few arguments" : "too many arguments");
        fprintf(stderr, "Usage: %s %s\n", REC_NAME, usageline);
        return ARGS_BAD;
    }
    return ARGS_RUN;
}
