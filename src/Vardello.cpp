/*
 * The driver: read the options, open the window and the scan source, run one
 * frame per scan, and shut everything down the same way whatever ended the
 * run. Also writes the recording's header and frames.
 */
#include "Vardello.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

urg_t urg;
urg_parameter_t params;
int data_max;
float angleMin, angleMax;
long *data;
ppoint coords;
int currentx, currenty, currentphi;
pelement lineslist;
int numelements;
pelement *linesarray;
float mouse_x[10], mouse_y[10];
int q;

namespace {

/* Like atoi, but a number beyond the range of int stops at its limit. */
int readcount(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

} // namespace

int parseoptions(int argc, char **argv, options *opts)
{
    opts->input_filename = nullptr;
    opts->output_filename = nullptr;
    opts->loops = DEFAULT_LOOPS;
    opts->maxhole = DEFAULT_MAXHOLE;
    optind = 0; /* 0, not 1: glibc then also forgets a half-read option group */
    int c;
    while ((c = getopt(argc, argv, "i:o:l:hp:")) != -1) {
        switch (c) {
        case 'i': opts->input_filename = optarg; break;
        case 'o': opts->output_filename = optarg; break;
        case 'l': opts->loops = readcount(optarg); break;
        case 'p': opts->maxhole = readcount(optarg); break;
        case 'h': return OPTIONS_HELP;
        default: return OPTIONS_BAD;
        }
    }
    /* A replay runs to the end of its recording, whatever -l said. */
    if (opts->input_filename)
        opts->loops = -1;
    return OPTIONS_RUN;
}

int writeheader(FILE *outfile)
{
    unsigned char urgblock[URG_T_IMAGE_SIZE];
    unsigned char paramsblock[URG_PARAMETER_IMAGE_SIZE];
    urgimage(urgblock);
    urg_packParameters(&params, paramsblock);
    fprintf(outfile, "%d\n", URG_T_IMAGE_SIZE);
    fwrite(urgblock, 1, sizeof urgblock, outfile);
    fputc('\n', outfile);
    fprintf(outfile, "%d\n", URG_PARAMETER_IMAGE_SIZE);
    fwrite(paramsblock, 1, sizeof paramsblock, outfile);
    fputc('\n', outfile);
    fprintf(outfile, "%d\n", data_max);
    return fflush(outfile) == 0 && !ferror(outfile) ? 0 : -1;
}

int writeframe(FILE *outfile)
{
    /* The whole frame goes out in one write, so that a run killed at any
     * moment leaves whole frames; stdio would split one above its buffer. */
    static unsigned char *frame = nullptr;
    static size_t capacity = 0;
    size_t need = 40 + 4 * (size_t)data_max;
    if (need > capacity) {
        unsigned char *grown = (unsigned char *)realloc(frame, need);
        if (!grown)
            return -1;
        frame = grown;
        capacity = need;
    }
    int n = snprintf((char *)frame, capacity, "%d %d %d\n%d\n", currentx, currenty, currentphi, data_max);
    size_t length = (size_t)n;
    for (int k = 0; k < data_max; ++k) {
        uint32_t v = (uint32_t)data[k];
        for (int b = 0; b < 4; ++b)
            frame[length++] = (unsigned char)(v >> (8 * b));
    }
    frame[length++] = '\n';

    if (fflush(outfile) != 0 || ferror(outfile))
        return -1;
    int fd = fileno(outfile);
    if (fd < 0) /* a stream with no file behind it, such as a memory stream */
        return fwrite(frame, 1, length, outfile) == length && fflush(outfile) == 0 ? 0 : -1;
    off_t before = lseek(fd, 0, SEEK_CUR);
    size_t done = 0;
    while (done < length) {
        ssize_t w = write(fd, frame + done, length - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            /* A full disk or a file-size limit: take back the part that got
             * out, so that the recording still ends with a whole frame. */
            if (done > 0 && before >= 0 && ftruncate(fd, before) == 0)
                lseek(fd, before, SEEK_SET);
            return -1;
        }
        done += (size_t)w;
    }
    return 0;
}

void vertexentry(const SDL_Event *event, int *contaClick)
{
    if (event->type != SDL_MOUSEBUTTONDOWN || event->button.button != SDL_BUTTON_LEFT)
        return;
    ++*contaClick;
    /* Runs once for each of the first ZONE_SLOTS presses and never after. The
     * press's row gives the vertex's x and its column its y: the sensor's
     * heading points up the screen. */
    while (*contaClick <= ZONE_SLOTS && *contaClick != q) {
        mouse_x[q] = (float)traduci_coordX(event->button.y);
        mouse_y[q] = (float)traduci_coordY(event->button.x);
        ++q;
    }
}

namespace {

/* Everything start-up opened, for the one shutdown path. */
struct run {
    FILE *infile;
    FILE *outfile;
    bool writefailed;
    int consoleerror; /* errno of a console write that failed other than by its reader leaving, or 0 */
};

void reportwritefailure(run *r)
{
    if (!r->writefailed)
        fprintf(stderr, "Could not write output file\n");
    r->writefailed = true;
}

/* Whether the file named name, if it exists, is the one open on fd: the same
 * device and inode, so also through a link. */
bool samefile(const char *name, int fd)
{
    struct stat named, open;
    return stat(name, &named) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

/* Whether a recording written to name would land in a console stream. The
 * null device swallows both alike and is no conflict. */
bool consolefile(const char *name)
{
    struct stat null;
    bool nullexists = stat("/dev/null", &null) == 0;
    const int consoles[2] = {STDOUT_FILENO, STDERR_FILENO};
    for (int fd : consoles) {
        struct stat console;
        if (!samefile(name, fd) || fstat(fd, &console) != 0)
            continue;
        if (!(nullexists && S_ISCHR(console.st_mode) && console.st_rdev == null.st_rdev))
            return true;
    }
    return false;
}

/* A program started with a standard stream closed would hand that
 * descriptor to the first file it opens (the X connection, say) and write
 * its console lines there. */
void openstandardstreams(void)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

/* Ends a start-up that failed after the scan source was opened. */
int abortstartup(run *r)
{
    if (!r->infile)
        urg_disconnect(&urg);
    else
        fclose(r->infile);
    closescan();
    free(data);
    free(coords);
    SDL_Quit();
    return 1;
}

int shutdown(run *r)
{
    free(data);
    data = nullptr;
    free(coords);
    coords = nullptr;
    if (r->outfile && fclose(r->outfile) != 0)
        reportwritefailure(r);
    if (r->consoleerror)
        fprintf(stderr, "Could not write standard output: %s\n", strerror(r->consoleerror));
    if (r->infile) {
        /* A failed console is no end of the recording. */
        if (!r->consoleerror)
            fprintf(stderr, "End of file reached.\n");
        fclose(r->infile);
        closescan();
    } else {
        fprintf(stderr, "Disconnecting.\n");
        urg_laserOff(&urg);
        urg_disconnect(&urg);
    }
    SDL_Quit();
    return r->writefailed || r->consoleerror ? 1 : 0;
}

volatile sig_atomic_t hungup = 0;

void onhangup(int)
{
    hungup = 1;
}

} // namespace

int main(int argc, char **argv)
{
    openstandardstreams();
    /* A frame's console lines go out in one flush at its end, so that a
     * failed write is met there with its reason still in errno. */
    static char consolebuffer[1 << 20];
    setvbuf(stdout, consolebuffer, _IOFBF, sizeof consolebuffer);
    /* A console that goes away ends the run in order (see the frame loop),
     * and a file-size limit is a failed write like a full disk. SDL turns
     * Ctrl-C and SIGTERM into a quit request; a closed terminal's hang-up
     * ends the run the same way, so that the laser is still switched off. */
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction hangup = {};
    hangup.sa_handler = onhangup;
    hangup.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &hangup, nullptr);
    options opts;
    switch (parseoptions(argc, argv, &opts)) {
    case OPTIONS_HELP: usage(); return 0;
    case OPTIONS_BAD: usage(); return 1;
    }
    int loops = opts.loops;
    int maxhole = opts.maxhole;
    run r = {nullptr, nullptr, false, 0};

    SDL_Surface *screen = initSDL(WINDOW_TITLE, WINDOW_ICON_TITLE);
    if (!screen) {
        fprintf(stderr, "Cannot initialize SDL.\n");
        return 1;
    }

    if (opts.input_filename) {
        r.infile = fopen(opts.input_filename, "rb");
        if (!r.infile) {
            fprintf(stderr, "Input file not found\n");
            SDL_Quit();
            return 1;
        }
        int rejected = readheader(r.infile);
        if (rejected) {
            fprintf(stderr, "Input file has an incorrect format (%d)\n", rejected);
            fclose(r.infile);
            SDL_Quit();
            return 1;
        }
    } else if (initURG(SENSOR_PORT) != 0) {
        fprintf(stderr, "Cannot initialize URG device on port %s.\n", SENSOR_PORT);
        SDL_Quit();
        return 1;
    }

    /* Zeroed, so that steps outside the measured range never hold stale memory. */
    data = (long *)calloc((size_t)data_max, sizeof *data);
    if (!data) {
        perror("malloc (data)");
        return abortstartup(&r);
    }
    coords = (ppoint)calloc((size_t)data_max, sizeof *coords);
    if (!coords) {
        perror("malloc (coords)");
        return abortstartup(&r);
    }

    angleMin = (float)(urg_index2deg(&urg, params.area_min_) - 90);
    angleMax = (float)(urg_index2deg(&urg, params.area_max_) - 90);

    initGL();

    if (opts.output_filename) {
        /* Truncating the recording being replayed would destroy it. */
        if (r.infile && samefile(opts.output_filename, fileno(r.infile))) {
            fprintf(stderr, "Output file is the input file\n");
            return abortstartup(&r);
        }
        /* The console lines would be mixed into the frames. */
        if (consolefile(opts.output_filename)) {
            fprintf(stderr, "Output file is a console stream\n");
            return abortstartup(&r);
        }
        r.outfile = fopen(opts.output_filename, "wb");
        if (!r.outfile) {
            fprintf(stderr, "Could not open output file\n");
            return abortstartup(&r);
        }
        if (writeheader(r.outfile) != 0) {
            reportwritefailure(&r);
            loops = 0;
        }
    }

    int contaClick = 0;
    while (loops != 0) {
        /* A negative budget never runs out; counting it down would only overflow. */
        if (loops > 0)
            --loops;
        if (hungup)
            loops = 0;
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_QUIT)
                loops = 0;
            else if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE)
                loops = 0;
            else
                vertexentry(&event, &contaClick);
        }
        int result = getscan(r.infile);
        if (result == 1) {
            fprintf(stderr, "Cannot get data.\n");
            break;
        }
        if (result == 2)
            break;
        if (r.outfile && writeframe(r.outfile) != 0) {
            reportwritefailure(&r);
            break;
        }
        filterholes(maxhole, MIN_FIRST_DISTANCE);
        render(screen, SENSOR_X, SENSOR_Y, SENSOR_PHI);
        SDL_GL_SwapBuffers();
        /* The console follows the frames, also when it is a pipe or a file.
         * Once it cannot be written, the frame in hand is done and the run
         * ends in order: quietly when its reader has gone, as a failure
         * otherwise (a full disk, a file-size limit). */
        errno = 0;
        if (fflush(stdout) != 0 || ferror(stdout)) {
            if (errno != EPIPE)
                r.consoleerror = errno ? errno : EIO;
            loops = 0;
        }
    }

    return shutdown(&r);
}
