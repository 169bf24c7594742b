/*
 * record: scans from the scanner into a recording, as the viewer's live
 * mode with -o records them, without a window. The recording is written in
 * place, frame by frame, each frame in one write: whatever ends the run, the
 * file holds every whole frame read so far.
 */
#include "rec.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopasked = 0;

void onstop(int)
{
    stopasked = 1;
}

double monotonic(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

/* A new file, never one that is there already: an earlier recording must
 * not be lost to a repeated command. A device (the null device, say) is
 * written as it is. */
FILE *opennew(const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 && errno == EEXIST && stat(name, &st) == 0 && S_ISCHR(st.st_mode))
        fd = open(name, O_WRONLY | O_CLOEXEC);
    else if (fd < 0 && errno == EEXIST) {
        complain("%s exists; a recording is never written over", name);
        return nullptr;
    }
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        complain("%s: cannot create: %s", name, strerror(errno));
        if (fd >= 0)
            close(fd);
    }
    return f;
}

} // namespace

int recrecord(int argc, char **argv)
{
    const char *frames = nullptr, *secs = nullptr, *port = nullptr, *tcp = nullptr;
    const optiondef defs[] = {{"frames", 0, &frames}, {"seconds", 0, &secs}, {"port", 0, &port}, {"tcp", 0, &tcp}};
    char *out;
    int args = parseargs(argc, argv, defs, 4, &out, 1,
                         "record OUT [--frames N] [--seconds S] [--port DEV | --tcp HOST[:PORT]]");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    long long limit = -1;
    double duration = -1;
    if (frames && !parseint("--frames", frames, 1, INT_MAX, &limit))
        return 1;
    if (secs && !parsedouble("--seconds", secs, 0, 1e9, &duration))
        return 1;
    scannerline line;
    if (!parseline(port, tcp, &line))
        return 1;

    /* Each ends the run after the frame in hand; the laser goes off. */
    catchstops(onstop);

    if (!connectline(&line)) {
        complain("cannot connect to the scanner on %s: %s", line.name.c_str(), linereason());
        return 1;
    }
    bool room = allocatescan();
    if (!room)
        complain("no memory for scans of %d ranges", data_max);
    FILE *file = room ? opennew(out) : nullptr;
    if (!file) {
        urg_laserOff(&urg);
        urg_disconnect(&urg);
        releasescan();
        return 1;
    }

    bool progress = isatty(STDERR_FILENO);
    double start = monotonic(), shown = -1;
    int status = 0;
    long long done = 0;
    if (recordheader(file) != RECORD_WRITTEN) {
        complainwrite(out);
        status = 1;
    }
    while (status == 0 && !stopasked && (limit < 0 || done < limit) &&
           (duration < 0 || monotonic() - start < duration)) {
        if (getscan(nullptr) != SCAN_READY) {
            clearprogress();
            complain("the scanner on %s failed after %lld frames: %s", line.name.c_str(), done, linereason());
            status = 1;
            break;
        }
        if (recordframe(file) != RECORD_WRITTEN) {
            clearprogress();
            complainwrite(out);
            status = 1;
            break;
        }
        ++done;
        double now = monotonic();
        if (progress && now - shown >= 0.25) {
            shown = now;
            fprintf(stderr, "\r\033[K%s: %s: %lld frames, %.1f scans/s", REC_NAME, out, done,
                    now > start ? (double)done / (now - start) : 0.0);
            fflush(stderr);
        }
    }
    if (progress)
        fputs("\r\033[K", stderr);
    urg_laserOff(&urg);
    urg_disconnect(&urg);
    releasescan();
    /* Every frame went out with its own write; what stays in the cache is
     * put on the disk before we say we are done. */
    if (fsync(fileno(file)) != 0 && errno != EINVAL && errno != EROFS && status == 0) {
        complainwrite(out);
        status = 1;
    }
    if (fclose(file) != 0 && status == 0) {
        complainwrite(out);
        status = 1;
    }
    return status;
}
