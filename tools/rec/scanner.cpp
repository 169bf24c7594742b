/*
 * The scanner line that record, watch and serve share: a serial port or a
 * scanner on Ethernet, named on the command line, connected through the
 * core as the viewer's live mode connects; and the live loop of watch and
 * serve, which connects again after every failure with one policy.
 */
#include "rec.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>

bool parseline(const char *port, const char *tcp, scannerline *line)
{
    line->tcp = tcp != nullptr;
    line->port = port ? port : SENSOR_PORT;
    line->tcpport = URG_TCP_PORT;
    if (port && tcp) {
        complain("--port and --tcp name two scanners; give one");
        return false;
    }
    line->name = line->port;
    if (!tcp)
        return true;
    /* HOST, HOST:PORT, or [ADDRESS]:PORT for an IPv6 address. */
    std::string text = tcp;
    size_t colon = text.rfind(':');
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 != text.size() && text[close + 1] != ':')) {
            complain("--tcp '%s': not HOST[:PORT]", tcp);
            return false;
        }
        line->host = text.substr(1, close - 1);
        colon = close + 1 < text.size() ? close + 1 : std::string::npos;
    } else {
        /* An IPv6 address without brackets has colons of its own. */
        if (colon != std::string::npos && text.find(':') != colon)
            colon = std::string::npos;
        line->host = text.substr(0, colon);
    }
    if (colon != std::string::npos) {
        long long value;
        if (!parseint("--tcp", text.c_str() + colon + 1, 1, 65535, &value))
            return false;
        line->tcpport = (int)value;
    }
    if (line->host.empty()) {
        complain("--tcp '%s': no host", tcp);
        return false;
    }
    line->name = line->host + ":" + std::to_string(line->tcpport);
    return true;
}

bool connectline(const scannerline *line)
{
    std::memset(urg.serial_.error_string_, 0, sizeof urg.serial_.error_string_);
    int rc = line->tcp ? initURGtcp(line->host.c_str(), line->tcpport) : initURG(line->port);
    return rc == URG_CONNECTED;
}

const char *linereason(void)
{
    return urg.serial_.error_string_[0] ? urg.serial_.error_string_ : "no answer";
}

/* ---- the live loop ------------------------------------------------------- */

namespace {

/* Waits after a failure, connection or scan: doubled from the first up to
 * the last, and back to the first once a whole scan comes. */
const double BACKOFF_FIRST = 0.25, BACKOFF_LAST = 4.0; /* s */
/* A scanner is lost when no whole scan came for three of its periods, and
 * never sooner than this, so that one late scan is no loss. */
const double LOST_LEAST = 0.3; /* s */
const int TICK_US = 20000;

struct loopstate {
    std::mutex lock;
    const livecalls *calls;
    const scannerline *line;
    double limit = LOST_LEAST; /* s without a whole scan that make a loss */
    double lastscan = 0;       /* monotonic, of the last whole scan */
    bool lost = false;         /* reported, and no whole scan since */
    bool scanned = false;      /* a whole scan came since the run began */
    bool ended = false;
    long long frames = 0;
};

void reportlost(loopstate *st, const char *reason)
{
    if (st->lost || !st->scanned)
        return;
    st->lost = true;
    if (st->calls->lost)
        st->calls->lost(st->calls->ctx, reason);
}

/* The serial layer waits a second for a reply, three times too long to
 * notice a scanner that only goes silent: the watchdog measures the time
 * since the last whole scan instead, and keeps the ticks going meanwhile. */
void watchdog(loopstate *st)
{
    for (;;) {
        usleep(TICK_US);
        std::lock_guard<std::mutex> held(st->lock);
        if (st->ended)
            return;
        if (st->calls->tick)
            st->calls->tick(st->calls->ctx);
        double silent = monotonicnow() - st->lastscan;
        if (!st->lost && st->scanned && silent > st->limit) {
            char reason[80];
            snprintf(reason, sizeof reason, "no whole scan for %.2g s", silent);
            complain("the scanner on %s has sent %s", st->line->name.c_str(), reason);
            reportlost(st, reason);
        }
    }
}

/* Sleeps, the lock released, until seconds have passed or a stop is asked. */
void rest(std::unique_lock<std::mutex> &held, double seconds, volatile sig_atomic_t *stop)
{
    held.unlock();
    double end = monotonicnow() + seconds;
    while (!*stop && monotonicnow() < end)
        usleep(TICK_US);
    held.lock();
}

} // namespace

int runlive(const scannerline *line, const livecalls *calls, volatile sig_atomic_t *stop)
{
    loopstate st;
    st.calls = calls;
    st.line = line;
    std::unique_lock<std::mutex> held(st.lock);
    std::thread dog(watchdog, &st);
    double wait = BACKOFF_FIRST;
    bool first = true, connected = false;
    urg_parameter_t scanner = {};
    int datamax = 0;
    int status = LIVE_STOPPED;
    while (!*stop) {
        held.unlock();
        bool ok = connectline(line);
        held.lock();
        if (*stop) {
            connected = ok;
            break;
        }
        if (!ok) {
            complain("cannot connect to the scanner on %s: %s; trying again in %.2g s", line->name.c_str(),
                     linereason(), wait);
            reportlost(&st, linereason());
            rest(held, wait, stop);
            wait = wait * 2 < BACKOFF_LAST ? wait * 2 : BACKOFF_LAST;
            continue;
        }
        connected = true;
        if (first) {
            if (!allocatescan()) {
                complain("no memory for scans of %d ranges", data_max);
                status = LIVE_FAILED;
                break;
            }
            scanner = params;
            datamax = data_max;
            double period = params.scan_rpm_ > 0 ? 60.0 / params.scan_rpm_ : 0;
            st.limit = 3 * period > LOST_LEAST ? 3 * period : LOST_LEAST;
            complain("connected to the scanner on %s", line->name.c_str());
            first = false;
            if (calls->connected && !calls->connected(calls->ctx)) {
                status = LIVE_FAILED;
                break;
            }
        } else if (data_max != datamax || std::memcmp(&params, &scanner, sizeof params) != 0) {
            /* What was learned is the first scanner's own. */
            complain("the scanner on %s now has other parameters; what was learned would not fit", line->name.c_str());
            status = LIVE_FAILED;
            break;
        } else {
            complain("connected to the scanner on %s again; what was learned is kept", line->name.c_str());
        }
        bool failed = false;
        while (!*stop) {
            held.unlock();
            int got = getscan(nullptr);
            held.lock();
            if (*stop)
                break;
            if (got != SCAN_READY) {
                complain("the scanner on %s failed after %lld scans: %s; connecting again in %.2g s",
                         line->name.c_str(), st.frames, linereason(), wait);
                reportlost(&st, linereason());
                failed = true;
                break;
            }
            st.lastscan = monotonicnow();
            st.scanned = true;
            wait = BACKOFF_FIRST;
            if (st.lost) {
                st.lost = false;
                if (calls->back)
                    calls->back(calls->ctx);
            }
            if (calls->scan && !calls->scan(calls->ctx, st.frames++)) {
                status = LIVE_FAILED;
                break;
            }
        }
        if (!failed)
            break;
        held.unlock();
        urg_disconnect(&urg);
        held.lock();
        connected = false;
        rest(held, wait, stop);
        wait = wait * 2 < BACKOFF_LAST ? wait * 2 : BACKOFF_LAST;
    }
    st.ended = true;
    held.unlock();
    dog.join();
    if (connected) {
        urg_laserOff(&urg);
        urg_disconnect(&urg);
    }
    releasescan();
    return status;
}
