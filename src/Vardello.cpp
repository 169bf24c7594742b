/*
 * The driver: read the options, open the window and the scan source, run one
 * frame per scan, and shut everything down the same way whatever ended the
 * run. Also writes the recording's header and frames, through the recording
 * module.
 */
#include "Vardello.h"

#include <SDL.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int writeheader(FILE *outfile)
{
    return recordheader(outfile);
}

int writeframe(FILE *outfile)
{
    return recordframe(outfile);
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
        if (rejected != HEADER_ACCEPTED) {
            fprintf(stderr, "Input file has an incorrect format (%d)\n", rejected);
            fclose(r.infile);
            SDL_Quit();
            return 1;
        }
    } else if (initURG(SENSOR_PORT) != URG_CONNECTED) {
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
        if (writeheader(r.outfile) != RECORD_WRITTEN) {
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
        if (result == SCAN_NONE) {
            fprintf(stderr, "Cannot get data.\n");
            break;
        }
        if (result == SCAN_ENDED)
            break;
        if (r.outfile && writeframe(r.outfile) != RECORD_WRITTEN) {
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
