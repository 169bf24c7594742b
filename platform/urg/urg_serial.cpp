/*
 * Talking to a scanner on its serial port, or over TCP to one of the same
 * family on Ethernet (the same protocol on a byte stream): the port opened
 * raw, the switch to the 2.0 command set, and the few commands the program needs (parameters,
 * laser on and off, one scan). Each reply is read line by line against one
 * deadline and bounded buffers, so a silent or babbling scanner cannot hang us.
 * The port is ours alone while connected: a second client would interleave
 * its commands with ours.
 */
#include "urg_sensor.h"
#include "urg_timing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

/* A whole reply must be in within this; a scan at 600 rpm takes 100 ms and
 * its 2 kB take under 200 ms even on a real 115200 bit/s line. Laser off
 * ends every run, also one whose scanner has just gone silent; its reply is
 * a few bytes, so a short wait keeps such a shutdown quick. A scanner on the
 * network that does not take the connection in its time is as good as
 * absent. Stopping a scanner left streaming: its reply to QT ends the wait,
 * and so does a line quiet for stop_quiet_ms, which is a scanner that does
 * not answer QT; one that keeps sending past stop_limit_ms cannot be stopped. */
const urg_timeouts_t DEFAULT_TIMEOUTS = {1000, 500, 2000, 250, 1000};
/* Tests set shorter ones before connecting; nothing else writes it. */
urg_timeouts_t timeouts = DEFAULT_TIMEOUTS;
/* Longest reply line we take, LF excluded. Data lines are 64 bytes and a sum;
 * a parameter line may run longer for a wordy model text. */
const int LINE_MAX_BYTES = 255;
const int READ_BUFFER_BYTES = 512; /* must exceed LINE_MAX_BYTES + 1 */
const int DATA_LINE_BYTES = 64;
/* Lines a reply may carry before we call it garbage. */
const int SWITCH_LINES_MAX = 4;
const int PARAMETER_LINES_MAX = 64;
/* Scan commands carry steps as 4 digits. */
const int STEP_NUMBER_MAX = 9999;
const int SCAN_CLUSTER = 1;
/* A live port descriptor is kept above the standard three, so a record that
 * was only zeroed (fd_ 0) never looks connected and stdin is never closed. */
const int FIRST_PORT_FD = 3;

const int STATUS_OK = 0;
const int STATUS_LASER_ALREADY_ON = 2;
const int STATUS_LASER_OFF = 10;

struct speed_entry {
    long baudrate;
    speed_t speed;
};

const speed_entry SPEEDS[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

/* Parameter tags in the order of the values array in read_parameters. */
const char *const PARAMETER_TAGS[] = {"MODL", "DMIN", "DMAX", "ARES", "AMIN", "AMAX", "AFRT", "SCAN"};
const int PARAMETER_TAG_COUNT = (int)(sizeof PARAMETER_TAGS / sizeof PARAMETER_TAGS[0]);

/* One reply being read: the bytes received but not yet taken as lines. */
struct reply_reader {
    urg_t *urg;
    long deadline_ms;
    bool interruptible; /* a signal ends the wait (connecting) */
    bool skipping;      /* before the echo: lines of an older reply are dropped */
    bool overlong;      /* dropping the rest of a line too long to keep */
    char buffer[READ_BUFFER_BYTES];
    int head;
    int tail;
};

/* What a pending scan command asked for, read back from its own text. */
struct scan_request {
    int first;
    int last;
    int width; /* characters per value */
};

int fail(urg_t *urg, const char *why)
{
    std::snprintf(urg->serial_.error_string_, sizeof urg->serial_.error_string_, "%s", why);
    return -1;
}

/* why, then the system's reason for errno. */
int fail_errno(urg_t *urg, const char *why, int error)
{
    std::snprintf(urg->serial_.error_string_, sizeof urg->serial_.error_string_, "%s: %s", why, std::strerror(error));
    return -1;
}

bool connected(const urg_t *urg)
{
    return urg->serial_.fd_ >= FIRST_PORT_FD;
}

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* One wait on the port: poll's result, or -1 with the reason set. While
 * connecting, a signal (the user's Ctrl-C) ends the wait so that a caller
 * that asked for a stop need not wait out a silent scanner; later a signal
 * only cuts a wait short, so that the scan in hand is still read and laser
 * off still goes out at the end. */
int wait_port(urg_t *urg, short events, long left_ms, bool interruptible)
{
    struct pollfd p = {urg->serial_.fd_, events, 0};
    int ready = poll(&p, 1, left_ms > 0 ? (int)left_ms : 0);
    if (ready >= 0)
        return ready;
    if (errno != EINTR)
        return fail_errno(urg, "poll on the port failed", errno);
    return interruptible ? fail(urg, "interrupted") : 0;
}

char line_sum(const char *payload, int length)
{
    unsigned int sum = 0;
    for (int k = 0; k < length; ++k)
        sum += (unsigned char)payload[k];
    return (char)((sum & 0x3f) + 0x30);
}

/* A payload of at least one byte followed by its sum character. */
bool sum_matches(const char *line, int length)
{
    return length >= 2 && line_sum(line, length - 1) == line[length - 1];
}

bool is_code_char(char c)
{
    return c >= 0x30 && c < 0x30 + 64;
}

bool parse_decimal(const char *text, int length, long *value)
{
    /* Nine digits always fit the 32-bit slots of a recording. */
    if (length < 1 || length > 9)
        return false;
    long v = 0;
    for (int k = 0; k < length; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return false;
        v = v * 10 + (text[k] - '0');
    }
    *value = v;
    return true;
}

/* Drops whatever has arrived unasked. A socket has no input queue that
 * tcflush could drop, so its bytes are read away. */
void discard_input(int fd)
{
    if (tcflush(fd, TCIFLUSH) == 0 || errno != ENOTTY)
        return;
    char sink[512];
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

/* Sends one command and remembers it in serial_.buffer_ so that the reply's
 * echo can be checked, perhaps in a later call. */
int send_command(urg_t *urg, const char *command, bool interruptible = false)
{
    urg_serial_t *s = &urg->serial_;
    char line[32];
    int length = std::snprintf(line, sizeof line, "%s\n", command);
    if (length < 0 || length >= (int)sizeof line)
        return fail(urg, "command too long");
    /* Only one command is ever outstanding, so anything waiting now is the
     * rest of a reply we gave up on; it would only confuse this one. */
    discard_input(s->fd_);
    std::snprintf(s->buffer_, sizeof s->buffer_, "%s", command);

    long deadline = now_ms() + timeouts.reply_ms;
    int sent = 0;
    while (sent < length) {
        ssize_t n = write(s->fd_, line + sent, (size_t)(length - sent));
        if (n > 0) {
            sent += (int)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail_errno(urg, "write to the port failed", errno);
        long left = deadline - now_ms();
        if (left <= 0)
            return fail(urg, "port does not take the command");
        if (wait_port(urg, POLLOUT, left, interruptible) < 0)
            return -1;
    }
    return 0;
}

/* The next line without its LF into line[LINE_MAX_BYTES + 1]; returns its
 * length, or -1 on timeout, a closed port or a line too long. While
 * skipping, a line too long is only dropped: the rest of a reply we gave up
 * on may be noise. */
int read_line(reply_reader *r, char *line)
{
    for (;;) {
        while (r->head < r->tail) {
            char *end = (char *)std::memchr(r->buffer + r->head, '\n', (size_t)(r->tail - r->head));
            if (!end)
                break;
            int length = (int)(end - (r->buffer + r->head));
            bool dropped = r->overlong || length > LINE_MAX_BYTES;
            r->overlong = false;
            if (dropped && !r->skipping)
                return fail(r->urg, "reply line too long");
            if (!dropped)
                std::memcpy(line, r->buffer + r->head, (size_t)length);
            r->head += length + 1;
            if (dropped)
                continue;
            line[length] = '\0';
            return length;
        }
        if (r->tail - r->head > LINE_MAX_BYTES) {
            if (!r->skipping)
                return fail(r->urg, "reply line too long");
            r->head = r->tail;
            r->overlong = true;
        }
        if (r->head > 0) {
            std::memmove(r->buffer, r->buffer + r->head, (size_t)(r->tail - r->head));
            r->tail -= r->head;
            r->head = 0;
        }
        long left = r->deadline_ms - now_ms();
        if (left <= 0)
            return fail(r->urg, "no complete reply in time");
        int ready = wait_port(r->urg, POLLIN, left, r->interruptible);
        if (ready < 0)
            return -1;
        if (ready == 0)
            continue; /* the deadline check above ends a silence */
        ssize_t n = read(r->urg->serial_.fd_, r->buffer + r->tail, (size_t)(READ_BUFFER_BYTES - r->tail));
        if (n > 0)
            r->tail += (int)n;
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return fail(r->urg, "port closed");
    }
}

/* Starts reading the reply to the pending command at its echo. What comes
 * before the echo is the rest of an older reply, which a slow line may
 * still be delivering after we gave up on it and drained the port (a broken
 * scan, a stop whose answer comes only once the line seemed quiet): its
 * lines are dropped, as long as the deadline allows. */
int open_reply(reply_reader *r, urg_t *urg, char *line, int timeout_ms, bool interruptible = false)
{
    r->urg = urg;
    r->deadline_ms = now_ms() + timeout_ms;
    r->interruptible = interruptible;
    r->skipping = true;
    r->overlong = false;
    r->head = 0;
    r->tail = 0;
    bool other = false;
    for (;;) {
        if (read_line(r, line) < 0) {
            if (other && now_ms() >= r->deadline_ms)
                fail(urg, "reply echoes another command");
            return -1;
        }
        if (std::strcmp(line, urg->serial_.buffer_) == 0)
            break;
        other = true;
    }
    r->skipping = false;
    return 0;
}

/* The status line as a number 0..99, or -1 if it is broken. */
int read_status(reply_reader *r, char *line)
{
    int length = read_line(r, line);
    if (length < 0)
        return -1;
    if (length != 3 || !sum_matches(line, length))
        return fail(r->urg, "broken status line");
    if (line[0] < '0' || line[0] > '9' || line[1] < '0' || line[1] > '9')
        return fail(r->urg, "status is not a number");
    return (line[0] - '0') * 10 + (line[1] - '0');
}

int read_end(reply_reader *r, char *line)
{
    int length = read_line(r, line);
    if (length < 0)
        return -1;
    return length == 0 ? 0 : fail(r->urg, "reply does not end where it should");
}

/* A command whose reply is the echo, a status and the end: the status, or -1. */
int simple_command(urg_t *urg, const char *command, int timeout_ms)
{
    char line[LINE_MAX_BYTES + 1];
    reply_reader r;
    int status = -1;
    if (send_command(urg, command) == 0 && open_reply(&r, urg, line, timeout_ms) == 0) {
        status = read_status(&r, line);
        if (status >= 0 && read_end(&r, line) < 0)
            status = -1;
    }
    urg->serial_.buffer_[0] = '\0';
    return status;
}

/* The old command set answers a bare "0", a scanner already in 2.0 may call
 * the command unknown: any complete reply means we are in 2.0 now. */
int switch_to_version2(urg_t *urg)
{
    char line[LINE_MAX_BYTES + 1];
    reply_reader r;
    if (send_command(urg, "SCIP2.0", true) < 0 || open_reply(&r, urg, line, timeouts.reply_ms, true) < 0)
        return -1;
    for (int k = 0; k <= SWITCH_LINES_MAX; ++k) {
        int length = read_line(&r, line);
        if (length < 0)
            return -1;
        if (length == 0)
            return 0;
    }
    return fail(urg, "version switch reply too long");
}

/* A scanner that another program left scanning continuously would answer
 * our first command with scans. QT stops it; everything up to the end of its
 * reply is dropped byte by byte, since a stream cut anywhere need not even
 * hold whole lines. */
int stop_scanning(urg_t *urg)
{
    if (send_command(urg, "QT", true) < 0)
        return -1;
    int fd = urg->serial_.fd_;
    long start = now_ms();
    long quiet_until = start + timeouts.stop_quiet_ms;
    int line_length = 0;
    bool echo_seen = false;
    bool line_is_qt = false;
    for (;;) {
        long now = now_ms();
        if (now >= quiet_until)
            return 0;
        if (now - start >= timeouts.stop_limit_ms)
            return fail(urg, "scanner does not stop sending");
        int ready = wait_port(urg, POLLIN, quiet_until - now, true);
        if (ready < 0)
            return -1;
        if (ready == 0)
            continue;
        char buffer[READ_BUFFER_BYTES];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return fail(urg, "port closed");
        if (n < 0)
            continue;
        quiet_until = now_ms() + timeouts.stop_quiet_ms;
        for (ssize_t k = 0; k < n; ++k) {
            char c = buffer[k];
            if (c != '\n') {
                /* No data line reads "QT": its sum would be 'A'. */
                line_is_qt = (line_length == 0 && c == 'Q') || (line_length == 1 && line_is_qt && c == 'T');
                ++line_length;
                continue;
            }
            if (line_length == 0 && echo_seen) {
                urg->serial_.buffer_[0] = '\0';
                return 0;
            }
            if (line_length == 2 && line_is_qt)
                echo_seen = true;
            line_length = 0;
            line_is_qt = false;
        }
    }
}

int open_port(urg_t *urg, const char *device, long baudrate)
{
    speed_t speed = 0;
    bool known = false;
    for (const speed_entry &e : SPEEDS)
        if (e.baudrate == baudrate) {
            speed = e.speed;
            known = true;
        }
    if (!known)
        return fail(urg, "unsupported bit rate");

    /* Non-blocking, so that neither a missing carrier at open nor a stuck
     * line later can block us; every wait goes through poll. */
    int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail_errno(urg, "cannot open the port", errno);
    if (fd < FIRST_PORT_FD) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_PORT_FD);
        int error = errno;
        close(fd);
        if (moved < 0)
            return fail_errno(urg, "cannot open the port", error);
        fd = moved;
    }
    /* Before anything touches the line, which may be another client's. The
     * lock holds against root too, which TIOCEXCL does not; TIOCEXCL keeps
     * out the other programs that open the port without locking it. */
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        close(fd);
        return fail(urg, "port in use");
    }

    struct termios sio;
    if (tcgetattr(fd, &sio) < 0) {
        close(fd);
        return fail(urg, "device is not a serial port");
    }
    ioctl(fd, TIOCEXCL);
    sio.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    sio.c_oflag &= ~(tcflag_t)OPOST;
    sio.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    sio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
    sio.c_cflag |= CS8 | CREAD | CLOCAL;
    sio.c_cc[VMIN] = 1;
    sio.c_cc[VTIME] = 0;
    if (cfsetispeed(&sio, speed) < 0 || cfsetospeed(&sio, speed) < 0 || tcsetattr(fd, TCSANOW, &sio) < 0) {
        int error = errno;
        close(fd);
        return fail_errno(urg, "cannot set up the port", error);
    }
    tcflush(fd, TCIOFLUSH);
    urg->serial_.fd_ = fd;
    urg->serial_.sio_ = sio;
    return 0;
}

/* A descriptor above the standard three, or -1 (fd closed). */
int above_standard(int fd)
{
    if (fd < 0 || fd >= FIRST_PORT_FD)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_PORT_FD);
    close(fd);
    return moved;
}

/* A connection to host:port made within timeout_ms, non-blocking like the
 * serial port; every address the name has is tried in turn (a name may
 * have an IPv6 address that nothing answers on before its IPv4 one), all
 * within the one deadline. A signal ends the attempt, as in the greeting. */
int open_socket(urg_t *urg, const char *host, int port, int timeout_ms)
{
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0)
        return fail(urg, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    const char *why = "no address";
    long deadline = now_ms() + timeout_ms;
    int fd = -1;
    bool interrupted = false;
    for (struct addrinfo *a = found; a && fd < 0 && !interrupted; a = a->ai_next) {
        fd = above_standard(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        while (err == EINPROGRESS || err == EINTR) {
            long left = deadline - now_ms();
            struct pollfd p = {fd, POLLOUT, 0};
            int ready = left > 0 ? poll(&p, 1, (int)left) : 0;
            if (ready == 0) {
                err = ETIMEDOUT;
            } else if (ready > 0) {
                socklen_t length = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) < 0)
                    err = errno;
            } else {
                err = errno;
                interrupted = err == EINTR;
                if (interrupted)
                    break;
            }
        }
        if (err != 0) {
            why = std::strerror(err);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (interrupted)
        return fail(urg, "interrupted");
    if (fd < 0)
        return fail(urg, why);
    /* One short command, one reply: Nagle's wait would only delay each scan. */
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    urg->serial_.fd_ = fd;
    return 0;
}

/* The first exchanges of every connection, whatever carries it. */
int greet(urg_t *urg)
{
    if (stop_scanning(urg) < 0 || switch_to_version2(urg) < 0) {
        urg_disconnect(urg);
        return -1;
    }
    urg->serial_.buffer_[0] = '\0';
    /* The laser is off after power-up, but an earlier run may have left it on. */
    urg->is_laser_on_ = UrgLaserUnknown;
    return 0;
}

/* The steps every scan asks for must fit the scan command's two 4-digit
 * fields, in order: a scanner whose parameters pass here but fail each scan
 * would only be connected to again and again. */
int check_steps(urg_t *urg, long first, long last)
{
    char why[128];
    if (last > STEP_NUMBER_MAX)
        std::snprintf(why, sizeof why, "parameter AMAX %ld is above %d, the last step a scan can ask for", last,
                      STEP_NUMBER_MAX);
    else if (first > last)
        std::snprintf(why, sizeof why, "parameter AMIN %ld lies after AMAX %ld: no scan can ask for those steps", first,
                      last);
    else
        return 0;
    return fail(urg, why);
}

/* The parameters are part of connecting, so a signal ends their wait too. */
int read_parameters(urg_t *urg, urg_parameter_t *out)
{
    char line[LINE_MAX_BYTES + 1];
    reply_reader r;
    if (open_reply(&r, urg, line, timeouts.reply_ms, true) < 0)
        return -1;
    int status = read_status(&r, line);
    if (status < 0)
        return -1;
    if (status != STATUS_OK)
        return fail(urg, "parameters refused");

    urg_parameter_t p;
    std::memset(&p, 0, sizeof p);
    long values[PARAMETER_TAG_COUNT] = {0};
    unsigned int seen = 0;
    for (int k = 0;; ++k) {
        if (k > PARAMETER_LINES_MAX)
            return fail(urg, "parameter reply too long");
        int length = read_line(&r, line);
        if (length < 0)
            return -1;
        if (length == 0)
            break;
        /* TAG:value; then the sum, which covers TAG:value only. The sum
         * itself may be a ';', so the layout is read from the end. */
        if (length < 3 || line[length - 2] != ';' || line_sum(line, length - 2) != line[length - 1])
            return fail(urg, "broken parameter line");
        const char *colon = (const char *)std::memchr(line, ':', (size_t)(length - 2));
        if (!colon)
            return fail(urg, "broken parameter line");
        int tag_length = (int)(colon - line);
        const char *value = colon + 1;
        int value_length = length - 2 - tag_length - 1;
        for (int t = 0; t < PARAMETER_TAG_COUNT; ++t) {
            if (tag_length != 4 || std::memcmp(line, PARAMETER_TAGS[t], 4) != 0)
                continue;
            if (t == 0) {
                /* A model text longer than the record is cut, never overrun. */
                int n = value_length < (int)sizeof p.sensor_type - 1 ? value_length : (int)sizeof p.sensor_type - 1;
                std::memcpy(p.sensor_type, value, (size_t)n);
                p.sensor_type[n] = '\0';
            } else if (!parse_decimal(value, value_length, &values[t])) {
                char why[64];
                std::snprintf(why, sizeof why, "parameter %s is not a number", PARAMETER_TAGS[t]);
                return fail(urg, why);
            }
            seen |= 1u << t;
        }
    }
    for (int t = 0; t < PARAMETER_TAG_COUNT; ++t)
        if (!(seen & (1u << t))) {
            char why[64];
            std::snprintf(why, sizeof why, "parameter %s missing", PARAMETER_TAGS[t]);
            return fail(urg, why);
        }
    if (check_steps(urg, values[4], values[5]) < 0)
        return -1;
    p.distance_min_ = values[1];
    p.distance_max_ = values[2];
    p.area_total_ = (int)values[3];
    p.area_min_ = (int)values[4];
    p.area_max_ = (int)values[5];
    p.area_front_ = (int)values[6];
    p.scan_rpm_ = (int)values[7];
    *out = p;
    return 0;
}

int laser_on(urg_t *urg)
{
    int status = simple_command(urg, "BM", timeouts.reply_ms);
    if (status == STATUS_OK || status == STATUS_LASER_ALREADY_ON) {
        urg->is_laser_on_ = UrgLaserOn;
        return 0;
    }
    urg->is_laser_on_ = UrgLaserUnknown;
    return status < 0 ? -1 : fail(urg, "laser does not come on");
}

/* The pending command, if it is a scan we sent: GD or GS, first and last
 * step (4 digits each), cluster count (2 digits). */
bool pending_scan(const urg_t *urg, scan_request *q)
{
    const char *c = urg->serial_.buffer_;
    if (std::strlen(c) != 12 || c[0] != 'G' || (c[1] != 'D' && c[1] != 'S'))
        return false;
    long first = 0, last = 0;
    if (!parse_decimal(c + 2, 4, &first) || !parse_decimal(c + 6, 4, &last))
        return false;
    q->first = (int)first;
    q->last = (int)last;
    q->width = c[1] == 'D' ? 3 : 2;
    return true;
}

int read_scan(urg_t *urg, const scan_request *q, long *data)
{
    char line[LINE_MAX_BYTES + 1];
    reply_reader r;
    if (open_reply(&r, urg, line, timeouts.reply_ms) < 0)
        return -1;
    int status = read_status(&r, line);
    if (status < 0)
        return -1;
    if (status == STATUS_LASER_OFF) {
        urg->is_laser_on_ = UrgLaserOff;
        return fail(urg, "laser is off");
    }
    if (status != STATUS_OK)
        return fail(urg, "scan refused");

    int length = read_line(&r, line);
    if (length < 0)
        return -1;
    if (length != 5 || !sum_matches(line, length))
        return fail(urg, "broken time stamp line");
    long stamp = 0;
    for (int k = 0; k < 4; ++k) {
        if (!is_code_char(line[k]))
            return fail(urg, "broken time stamp line");
        stamp = (stamp << 6) | (line[k] - 0x30);
    }

    /* One character stream cut into lines: a value may straddle two lines,
     * so the partial value carries over. */
    int count = q->last - q->first + 1;
    int stored = 0;
    int have = 0;
    long value = 0;
    for (;;) {
        length = read_line(&r, line);
        if (length < 0)
            return -1;
        if (length == 0)
            break;
        if (length - 1 > DATA_LINE_BYTES || !sum_matches(line, length))
            return fail(urg, "broken data line");
        for (int k = 0; k < length - 1; ++k) {
            if (!is_code_char(line[k]))
                return fail(urg, "broken data line");
            if (stored == count)
                return fail(urg, "more values than steps");
            value = (value << 6) | (line[k] - 0x30);
            if (++have == q->width) {
                data[q->first + stored++] = value;
                value = 0;
                have = 0;
            }
        }
    }
    if (stored != count)
        return fail(urg, "fewer values than steps");
    urg->last_timestamp_ = stamp;
    return count;
}

} // namespace

int urg_connect(urg_t *urg, const char *device, long baudrate)
{
    std::memset(urg, 0, sizeof *urg);
    urg->serial_.fd_ = -1;
    if (open_port(urg, device, baudrate) < 0)
        return -1;
    return greet(urg);
}

int urg_connectTcp(urg_t *urg, const char *host, int port)
{
    std::memset(urg, 0, sizeof *urg);
    urg->serial_.fd_ = -1;
    if (open_socket(urg, host, port, timeouts.connect_ms) < 0)
        return -1;
    return greet(urg);
}

void urg_disconnect(urg_t *urg)
{
    /* A pseudo-terminal that its other side keeps open would stay exclusive
     * after we close it; a real port forgets it at its last close. */
    if (connected(urg)) {
        ioctl(urg->serial_.fd_, TIOCNXCL);
        close(urg->serial_.fd_);
    }
    urg->serial_.fd_ = -1;
    urg->serial_.buffer_[0] = '\0';
}

int urg_parameters(urg_t *urg, urg_parameter_t *parameters)
{
    if (!connected(urg))
        return fail(urg, "not connected");
    int rc = send_command(urg, "PP", true) < 0 ? -1 : read_parameters(urg, &urg->parameters_);
    urg->serial_.buffer_[0] = '\0';
    if (rc < 0)
        return -1;
    *parameters = urg->parameters_;
    return 0;
}

int urg_requestData(urg_t *urg, int request_type, int first_index, int last_index)
{
    if (!connected(urg))
        return fail(urg, "not connected");
    if (request_type != URG_GD && request_type != URG_GS)
        return fail(urg, "unknown scan kind");
    int first = first_index == URG_FIRST ? urg->parameters_.area_min_ : first_index;
    int last = last_index == URG_LAST ? urg->parameters_.area_max_ : last_index;
    if (first < 0 || last < first || last > STEP_NUMBER_MAX)
        return fail(urg, "steps out of range");
    if (urg->is_laser_on_ != UrgLaserOn && laser_on(urg) < 0)
        return -1;
    char command[32];
    std::snprintf(command, sizeof command, "%s%04d%04d%02d", request_type == URG_GD ? "GD" : "GS", first, last,
                  SCAN_CLUSTER);
    return send_command(urg, command);
}

int urg_receiveData(urg_t *urg, long *data, int data_max)
{
    if (!connected(urg))
        return fail(urg, "not connected");
    scan_request q;
    if (!pending_scan(urg, &q))
        return fail(urg, "no scan requested");
    int rc = q.last < data_max && data ? read_scan(urg, &q, data) : fail(urg, "scan does not fit the data");
    /* Answered or given up on: either way this reply is done with. */
    urg->serial_.buffer_[0] = '\0';
    /* After a failed scan the scanner may have been reset; switching the
     * laser on again costs one short exchange. */
    if (rc < 0 && urg->is_laser_on_ == UrgLaserOn)
        urg->is_laser_on_ = UrgLaserUnknown;
    return rc;
}

int urg_laserOff(urg_t *urg)
{
    if (!connected(urg))
        return fail(urg, "not connected");
    int status = simple_command(urg, "QT", timeouts.laser_off_ms);
    if (status != STATUS_OK)
        return status < 0 ? -1 : fail(urg, "laser off refused");
    urg->is_laser_on_ = UrgLaserOff;
    return 0;
}

void urg_defaultTimeouts(urg_timeouts_t *t)
{
    *t = DEFAULT_TIMEOUTS;
}

void urg_setTimeouts(const urg_timeouts_t *t)
{
    timeouts = t ? *t : DEFAULT_TIMEOUTS;
}
