/*
 * The simulated scanner itself: commands read off the line as they come, a
 * head turning at the scanner's speed, every scan request answered when the
 * next turn completes, continuous scans, and the faults it can be told to
 * show after a number of good scans.
 */
#include "simscanner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

/* Longest command we wait for the end of; anything longer is noise. */
const size_t COMMAND_MAX = 64;
/* At most this long without looking at the stop flag. */
const int POLL_MAX_MS = 100;

const char *const FAULT_NAMES[] = {"none", "stop", "close", "sum", "status", "garbage"};

long long now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long now_ms()
{
    return (long)(now_ns() / 1000000);
}

void note(simscanner *s, const std::string &what)
{
    if (s->log) {
        fprintf(s->log, "%s\n", what.c_str());
        fflush(s->log);
    }
}

/* Noted once what was put before it has gone out: on a paced line a client
 * that gave up at a bad line may still have the rest of that reply coming. */
void note_sent(simscanner *s, const std::string &what)
{
    if (s->outq.empty())
        note(s, what);
    else
        s->notes.emplace_back(s->queued, what);
}

/* Time on the line for one byte at the paced rate. */
long long byte_ns(const simscanner *s)
{
    return (long long)SIM_BITS_PER_BYTE * 1000000000LL / s->baud;
}

/* Paced: queues bytes behind what is still going out, as a scanner's
 * serial line sends one reply after the other. */
void queue(simscanner *s, const std::string &bytes)
{
    long long now = now_ns();
    if (s->outq.empty() && s->next_byte_ns < now)
        s->next_byte_ns = now;
    s->outq += bytes;
    s->queued += (long long)bytes.size();
}

void drop_queue(simscanner *s)
{
    s->outq.clear();
    s->notes.clear();
    s->queued = s->sent = 0;
    s->stalled_since_ms = 0;
}

/* Paced: the bytes whose time has come; then the notes they were waiting
 * for, and the close fault's hang-up once all is out. */
void flush(simscanner *s)
{
    long long now = now_ns();
    if (!s->outq.empty() && s->next_byte_ns <= now && s->port->master >= 0) {
        size_t due = (size_t)((now - s->next_byte_ns) / byte_ns(s) + 1);
        size_t n = due < s->outq.size() ? due : s->outq.size();
        ssize_t written = write(s->port->master, s->outq.data(), n);
        if (written > 0) {
            s->outq.erase(0, (size_t)written);
            s->sent += written;
            s->next_byte_ns += written * byte_ns(s);
            s->stalled_since_ms = 0;
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
            drop_queue(s);
        } else if (s->stalled_since_ms == 0) {
            s->stalled_since_ms = now_ms();
        } else if (now_ms() - s->stalled_since_ms > SIM_WRITE_WAIT_MS) {
            drop_queue(s); /* nobody reads: the scanner does not stop for it */
        }
    }
    while (!s->notes.empty() && (s->notes.front().first <= s->sent || s->outq.empty())) {
        note(s, s->notes.front().second);
        s->notes.erase(s->notes.begin());
    }
    if (s->hangup && s->outq.empty() && s->port->master >= 0) {
        close(s->port->master);
        s->port->master = -1;
        s->closed = true;
    }
}

/* Milliseconds until the next paced byte is due; -1 when none waits. */
long flush_wait_ms(const simscanner *s)
{
    if (s->outq.empty())
        return -1;
    long long left = s->next_byte_ns - now_ns();
    return left > 0 ? (long)((left + 999999) / 1000000) : 1;
}

/* Writes all of bytes unless nobody has read for a while: a scanner whose
 * client went away must not stop for it. */
void put(simscanner *s, const std::string &bytes)
{
    if (s->baud > 0) {
        queue(s, bytes);
        return;
    }
    size_t done = 0;
    long deadline = now_ms() + SIM_WRITE_WAIT_MS;
    while (done < bytes.size() && s->port->master >= 0) {
        ssize_t n = write(s->port->master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        long left = deadline - now_ms();
        if (left <= 0)
            return;
        struct pollfd p = {s->port->master, POLLOUT, 0};
        poll(&p, 1, (int)left);
    }
}

/* The close fault: half a scan, then the line goes dead as if unplugged. */
void hang_up(simscanner *s, const std::string &reply)
{
    put(s, reply.substr(0, reply.size() / 2));
    if (s->baud > 0) {
        /* Deaf from now on; the line goes dead once the half is out. */
        s->hangup = true;
        s->silent = true;
        return;
    }
    close(s->port->master);
    s->port->master = -1;
    s->closed = true;
}

std::string garbage()
{
    std::string out;
    unsigned int state = 12345;
    for (int k = 0; k < SIM_GARBAGE_BYTES; ++k) {
        state = state * 1103515245u + 12345u;
        out += (char)(state >> 16);
    }
    return out;
}

/* One scan reply, good or, once the good ones are used up, faulty. */
void send_scan(simscanner *s, const std::string &echo, const std::string &code, const scanrequest *q, long stamp,
               int frame)
{
    std::string reply = scan_reply(echo, code, stamp, q, s->ranges, s->source->params.distance_min_);
    if (s->fault == FAULT_NONE || s->served < s->fault_after) {
        put(s, reply);
        ++s->served;
        note_sent(s, "scan " + std::to_string(frame));
        return;
    }
    switch (s->fault) {
    case FAULT_STOP:
        s->silent = true;
        s->streaming = false;
        s->npending = 0;
        break;
    case FAULT_CLOSE:
        hang_up(s, reply);
        break;
    case FAULT_SUM: {
        /* The sum of the first data line, after the echo, status and stamp. */
        size_t at = 0;
        for (int line = 0; line < 4; ++line)
            at = reply.find('\n', at) + 1;
        char &sum = reply[at - 2];
        sum = sum == '0' ? '1' : '0';
        put(s, reply);
        break;
    }
    case FAULT_STATUS:
        put(s, status_reply(echo, std::to_string(SIM_STATUS_FAULT)));
        break;
    case FAULT_GARBAGE:
        put(s, garbage());
        break;
    }
    /* Noted once the faulty reply is all out: a client that gave up at its
     * first bad line may still have the rest of it coming. */
    note_sent(s, std::string("fault ") + FAULT_NAMES[s->fault]);
}

/* Scan k has just completed: it answers every request waiting, and goes
 * out on its own when scanning continuously. */
void complete_scan(simscanner *s, int k)
{
    bool stream_now = s->streaming && s->stream_skip == 0;
    if (s->streaming && !stream_now)
        --s->stream_skip;
    if (s->npending == 0 && !stream_now)
        return;
    long stamp = (long)(k + 1) * s->period_ms;
    if (source_scan(s->source, k, s->ranges) < 0)
        std::memset(s->ranges, 0, (size_t)s->source->data_max * sizeof *s->ranges);
    int waiting = s->npending;
    s->npending = 0;
    for (int i = 0; i < waiting && !s->closed && !s->silent; ++i)
        send_scan(s, s->pending[i].echo, "00", &s->pending[i].q, stamp, k);
    if (!stream_now || s->closed || s->silent || !s->streaming)
        return;
    int left = s->stream_left == 0 ? 0 : s->stream_left - 1;
    char count[12];
    snprintf(count, sizeof count, "%02d", left);
    std::string echo = s->stream_echo.substr(0, 13) + count + s->stream_echo.substr(15);
    /* A stream faster than the paced line carries skips scans, as the
     * scanner's own small send buffer would, so that an answer to QT never
     * waits behind seconds of scans. */
    if (s->baud == 0 || s->outq.size() < SIM_BACKLOG_MAX)
        send_scan(s, echo, "99", &s->stream, stamp, k);
    if (s->stream_left > 0 && --s->stream_left == 0)
        s->streaming = false;
    s->stream_skip = s->stream.interval;
}

void command(simscanner *s, const std::string &line)
{
    note(s, "command " + line);
    if (s->silent)
        return;
    std::string name = line.substr(0, line.find(';'));
    const urg_parameter_t *p = &s->source->params;
    if (name == "SCIP2.0") {
        /* As from the older command set the first time, then as a scanner
         * that already speaks 2.0 and finds the command unknown. */
        put(s, s->switched ? status_reply(line, "0E") : line + "\n0\n\n");
        s->switched = true;
    } else if (name == "PP") {
        put(s, parameter_reply(line, p));
    } else if (name == "VV") {
        put(s, version_reply(line));
    } else if (name == "BM") {
        put(s, status_reply(line, s->laser ? "02" : "00"));
        s->laser = true;
    } else if (name == "QT" || name == "RS") {
        s->laser = false;
        s->streaming = false;
        if (name == "RS")
            s->npending = 0;
        put(s, status_reply(line, "00"));
    } else if (name.size() >= 2 && (name[0] == 'G' || name[0] == 'M') && (name[1] == 'D' || name[1] == 'S')) {
        scanrequest q;
        std::string code = parse_scan(name, p, &q);
        if (code == "00" && !q.continuous && !s->laser)
            code = "10";
        if (code == "00" && !q.continuous && s->npending == SIM_PENDING_MAX)
            code = "0E"; /* a client that asks faster than it reads */
        if (code != "00") {
            put(s, status_reply(line, code));
        } else if (q.continuous) {
            put(s, status_reply(line, "00"));
            s->laser = true;
            s->streaming = true;
            s->stream = q;
            s->stream_echo = line;
            s->stream_left = q.times;
            s->stream_skip = 0;
        } else {
            s->pending[s->npending].echo = line;
            s->pending[s->npending].q = q;
            ++s->npending;
        }
    } else {
        put(s, status_reply(line, "0E"));
    }
}

/* Whatever has arrived, taken command by command; LF, CR and CR LF all end one. */
void take_input(simscanner *s)
{
    char buffer[512];
    ssize_t n = read(s->port->master, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        /* A client on TCP has gone: the next one starts afresh, as after
         * a scanner's reconnection. */
        if (s->port->listener >= 0) {
            port_drop(s->port);
            drop_queue(s);
            s->npending = 0;
            s->streaming = false;
            s->laser = false;
            s->input.clear();
            note(s, "client gone");
        }
        return;
    }
    if (n < 0)
        return;
    for (ssize_t k = 0; k < n && !s->closed; ++k) {
        char c = buffer[k];
        if (c != '\n' && c != '\r') {
            if (s->input.size() < COMMAND_MAX)
                s->input += c;
            continue;
        }
        if (!s->input.empty() && s->input.size() < COMMAND_MAX)
            command(s, s->input);
        s->input.clear();
    }
}

} // namespace

int fault_named(const char *text)
{
    for (int k = FAULT_STOP; k <= FAULT_GARBAGE; ++k)
        if (std::strcmp(text, FAULT_NAMES[k]) == 0)
            return k;
    return -1;
}

int scanner_init(simscanner *s, simsource *source, simport *port)
{
    s->source = source;
    s->port = port;
    s->fault = FAULT_NONE;
    s->fault_after = 0;
    s->log = nullptr;
    s->baud = 0;
    s->next_byte_ns = 0;
    drop_queue(s);
    s->hangup = false;
    int rpm = source->params.scan_rpm_;
    if (rpm < 60 || rpm > 60000)
        rpm = SIM_DEFAULT_RPM;
    s->period_ms = 60000 / rpm;
    s->start_ms = now_ms();
    s->next_scan = 0;
    s->served = 0;
    s->laser = s->switched = s->silent = s->closed = s->streaming = false;
    s->npending = 0;
    s->input.clear();
    s->ranges = (long *)calloc((size_t)source->data_max, sizeof *s->ranges);
    return s->ranges ? 0 : -1;
}

void scanner_stream(simscanner *s)
{
    const urg_parameter_t *p = &s->source->params;
    char line[32];
    snprintf(line, sizeof line, "MD%04d%04d01000", p->area_min_, p->area_max_);
    parse_scan(line, p, &s->stream);
    s->stream_echo = line;
    s->stream_left = 0;
    s->stream_skip = 0;
    s->laser = true;
    s->streaming = true;
}

void scanner_run(simscanner *s, const std::atomic<bool> *stop)
{
    while (!stop->load() && !s->closed) {
        if (s->baud > 0) {
            flush(s);
            if (s->closed)
                break;
        }
        long now = now_ms();
        /* The last scan completed; a late look skips the ones missed, as the
         * head does not wait for us. */
        long completed = (now - s->start_ms) / s->period_ms - 1;
        if (completed >= s->next_scan) {
            s->next_scan = (int)completed + 1;
            complete_scan(s, (int)completed);
            continue;
        }
        long due = s->start_ms + (long)(s->next_scan + 1) * s->period_ms;
        long wait = due - now < POLL_MAX_MS ? due - now : POLL_MAX_MS;
        long out = flush_wait_ms(s);
        if (out >= 0 && out < wait)
            wait = out;
        struct pollfd p[2] = {{s->port->master, POLLIN, 0}, {s->port->listener, POLLIN, 0}};
        if (poll(p, 2, (int)(wait > 0 ? wait : 0)) > 0) {
            /* A pseudo-terminal's line never hangs up: we hold its far side. */
            short gone = s->port->listener >= 0 ? (short)(POLLHUP | POLLERR) : (short)0;
            if (p[0].revents & (POLLIN | gone))
                take_input(s);
            if (p[1].revents & POLLIN) {
                port_accept(s->port);
                if (s->port->master >= 0 && p[0].fd < 0)
                    note(s, "client connected");
            }
        }
    }
}

void scanner_free(simscanner *s)
{
    free(s->ranges);
    s->ranges = nullptr;
}
