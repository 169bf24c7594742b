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
#include <cstdlib>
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

/* A new file, or with --force one that replaces what is there. A device
 * (the null device, say) is written as it is. *created tells whether it is
 * a file of this run's, to remove if it never gets a frame. */
FILE *opennew(const char *name, bool *created)
{
    *created = false;
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (forceoutput ? O_TRUNC : O_EXCL), 0644);
    struct stat st;
    if (fd < 0 && errno == EEXIST && stat(name, &st) == 0 && S_ISCHR(st.st_mode))
        fd = open(name, O_WRONLY | O_CLOEXEC);
    else if (fd < 0 && errno == EEXIST) {
        complain("%s exists; give --force to replace it", name);
        return nullptr;
    }
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        complain("%s: cannot create: %s", name, strerror(errno));
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    *created = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    return f;
}

/* Refused before the scanner is woken: an earlier recording must not be
 * lost to a repeated command. */
bool outputfree(const char *name)
{
    struct stat st;
    if (forceoutput || stat(name, &st) != 0 || S_ISCHR(st.st_mode))
        return true;
    complain("%s exists; give --force to replace it", name);
    return false;
}

/* The sensor layer's reason, with the system's where the layer gives none
 * for a port it could not open. */
std::string connectreason(int error)
{
    std::string reason = linereason();
    if (reason == "cannot open the port" && error != 0)
        reason += std::string(": ") + strerror(error);
    return reason;
}

/* The header as the viewer writes it, on connecting: the connection
 * record holds state that the first scan changes. Empty if it cannot be had. */
std::string headernow(void)
{
    char *bytes = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&bytes, &size);
    if (!f)
        return "";
    bool written = recordheader(f) == RECORD_WRITTEN;
    fclose(f);
    std::string header = written ? std::string(bytes, size) : "";
    free(bytes);
    return header;
}

/* The progress line, written over in place; taken away before any message. */
bool lineshown = false;

void endline(void)
{
    if (lineshown)
        fputs("\r\033[K", stderr);
    lineshown = false;
}

} // namespace

int recrecord(int argc, char **argv)
{
    const char *frames = nullptr, *secs = nullptr, *port = nullptr, *tcp = nullptr;
    const optiondef defs[] = {{"frames", 0, &frames}, {"seconds", 0, &secs}, {"port", 0, &port}, {"tcp", 0, &tcp},
                              FORCE_OPTION};
    char *out;
    int args = parseargs(argc, argv, defs, 5, &out, 1,
                         "  --frames N            stop after N frames\n"
                         "  --seconds S           stop after S seconds\n"
                         "  --port DEV            the scanner's serial port (default " SENSOR_PORT ")\n"
                         "  --tcp HOST[:PORT]     a scanner on Ethernet (port 10940 unless given; an IPv6\n"
                         "                        address alone, or [ADDRESS]:PORT)\n"
                         "  --force               replace OUT if it is there (written in place, from the\n"
                         "                        first frame on)\n"
                         "Ctrl-C, SIGTERM or a hang-up ends it after the frame in hand.");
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
    if (!outputfree(out))
        return 1;

    /* Each ends the run after the frame in hand; the laser goes off. A
     * stop asked while connecting ends it too, as no failure. */
    catchstops(onstop);

    errno = 0;
    if (!connectline(&line)) {
        int error = errno;
        if (stopasked)
            return 0;
        complain("cannot connect to the scanner on %s: %s", line.name.c_str(), connectreason(error).c_str());
        return 1;
    }
    if (!allocatescan()) {
        complain("no memory for scans of %d ranges", data_max);
        urg_laserOff(&urg);
        urg_disconnect(&urg);
        releasescan();
        return 1;
    }

    /* The file is made with the first frame: a scanner that fails its
     * first scan leaves none. */
    std::string header = headernow();
    if (header.empty()) {
        complain("no memory for the recording's header");
        urg_laserOff(&urg);
        urg_disconnect(&urg);
        releasescan();
        return 1;
    }
    FILE *file = nullptr;
    bool created = false;
    bool progress = isatty(STDERR_FILENO);
    double start = monotonicnow(), shown = -1;
    int status = 0;
    long long done = 0;
    while (status == 0 && !stopasked && (limit < 0 || done < limit) &&
           (duration < 0 || monotonicnow() - start < duration)) {
        if (getscan(nullptr) != SCAN_READY) {
            /* A stop that cut the wait short is no failure of the scanner. */
            if (stopasked)
                break;
            endline();
            complain("the scanner on %s failed after %lld frames: %s", line.name.c_str(), done, linereason());
            status = 1;
            break;
        }
        if (!file) {
            file = opennew(out, &created);
            if (!file) {
                status = 1;
                break;
            }
            if (fwrite(header.data(), 1, header.size(), file) != header.size() || fflush(file) != 0) {
                complainwrite(out);
                status = 1;
                break;
            }
        }
        if (recordframe(file) != RECORD_WRITTEN) {
            endline();
            complainwrite(out);
            status = 1;
            break;
        }
        ++done;
        double now = monotonicnow();
        if (progress && now - shown >= 0.25) {
            shown = now;
            fprintf(stderr, "\r\033[K%s: %s: %lld frames, %.1f scans/s", REC_NAME, out, done,
                    now > start ? (double)done / (now - start) : 0.0);
            fflush(stderr);
            lineshown = true;
        }
    }
    double took = monotonicnow() - start;
    endline();
    urg_laserOff(&urg);
    urg_disconnect(&urg);
    releasescan();
    if (!file) {
        /* A stop asked for is its own answer; --seconds that ran out is not. */
        if (status == 0 && !stopasked)
            complain("%s: no frame in %s s; no file written", out, numbertext(duration).c_str());
        return status;
    }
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
    /* A file of this run's that never got a frame holds no recording. */
    if (done == 0 && created)
        unlink(out);
    else if (status == 0 && progress)
        fprintf(stderr, "%s: %s: %lld %s, %.1f s\n", REC_NAME, out, done, done == 1 ? "frame" : "frames", took);
    return status;
}
