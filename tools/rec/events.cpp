/*
 * watch's outputs: the event stream, written without ever waiting on its
 * reader, and the command run on each report, started without waiting on it.
 * The scanner loop must keep its pace whatever the other programs do.
 */
#include "rec.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

/* Lines held back while a pipe's reader is behind, beyond what the pipe
 * itself holds (64 KiB on Linux): some two thousand events. */
const size_t BACKLOG_LIMIT = 256 * 1024;

/* How long the end of a run waits for a reader that is behind. */
const double END_WAIT = 2.0; /* s */

/* The grace commands still running at the end get before their groups are
 * stopped, and the time between TERM and KILL. */
const double COMMAND_GRACE = 2.0, COMMAND_KILL = 1.0; /* s */

void putstring(std::string *out, const std::string &text)
{
    *out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += (char)c;
        } else if (c < 0x20 || c == 0x7f) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            *out += u;
        } else {
            *out += (char)c;
        }
    }
    *out += '"';
}

/* Seconds with at most three decimals, no trailing zeros: 3.6, 12, 0.025. */
std::string seconds3(double s)
{
    char text[40];
    snprintf(text, sizeof text, "%.3f", s < 0 ? 0 : s);
    std::string t = text;
    while (t.back() == '0')
        t.pop_back();
    if (t.back() == '.')
        t.pop_back();
    return t;
}

} // namespace

const char *eventkindname(eventkind k)
{
    switch (k) {
    case EVENT_LEARNING: return "learning";
    case EVENT_LEARNED: return "learned";
    case EVENT_ENTERED: return "entered";
    case EVENT_CLEARED: return "cleared";
    case EVENT_LOST: return "scanner_lost";
    case EVENT_BACK: return "scanner_back";
    case EVENT_STATE: return "state";
    }
    return "?";
}

bool visitevent(zonevisit *v, const zonechange &c, long long scan, double now, bool live, double period,
                zoneevent *e)
{
    if (c.state == ZONE_OCCUPIED && !v->open) {
        *v = {true, scan, now};
        e->kind = EVENT_ENTERED;
        e->points = c.points;
        e->step = c.step;
        e->x = c.x;
        e->y = c.y;
        e->range = c.range;
        return true;
    }
    if (c.state == ZONE_CLEAR && v->open) {
        v->open = false;
        e->kind = EVENT_CLEARED;
        /* A recording is read faster than it was made, or played at any rate. */
        e->seconds = live ? now - v->at : (double)(scan - v->scan) * period;
        return true;
    }
    return false;
}

std::string eventjson(const zoneevent &e)
{
    std::string o = "{\"event\":\"";
    o += eventkindname(e.kind);
    o += '"';
    if (e.kind == EVENT_ENTERED || e.kind == EVENT_CLEARED) {
        o += ",\"zone\":";
        putstring(&o, e.zone);
    }
    if (e.kind == EVENT_LEARNED || e.kind == EVENT_ENTERED || e.kind == EVENT_CLEARED)
        o += ",\"frame\":" + std::to_string(e.frame);
    o += ",\"time\":";
    putstring(&o, e.time);
    switch (e.kind) {
    case EVENT_LEARNED:
        o += ",\"zones\":[";
        for (size_t k = 0; k < e.names.size(); ++k) {
            if (k)
                o += ',';
            putstring(&o, e.names[k]);
        }
        o += ']';
        break;
    case EVENT_ENTERED:
        o += ",\"points\":" + std::to_string(e.points) + ",\"nearest\":{\"step\":" + std::to_string(e.step) +
             ",\"x\":" + std::to_string(e.x) + ",\"y\":" + std::to_string(e.y) +
             ",\"range\":" + std::to_string(e.range) + "}";
        break;
    case EVENT_CLEARED:
        o += ",\"seconds\":" + seconds3(e.seconds);
        break;
    case EVENT_LOST:
        o += ",\"reason\":";
        putstring(&o, e.reason);
        break;
    case EVENT_STATE:
        o += ",\"zones\":{";
        for (size_t k = 0; k < e.names.size() && k < e.states.size(); ++k) {
            if (k)
                o += ',';
            putstring(&o, e.names[k]);
            o += ':';
            putstring(&o, e.states[k]);
        }
        o += '}';
        break;
    default:
        break;
    }
    o += '}';
    return o;
}

std::string reportjson(const watchevent &ev)
{
    std::string o = "{\"frame\":" + std::to_string(ev.frame) + ",\"step\":" + std::to_string(ev.step);
    std::string xy = ",\"x\":" + std::to_string(ev.x) + ",\"y\":" + std::to_string(ev.y);
    if (ev.seconds) {
        o += ",\"time\":" + ev.time + xy;
    } else {
        o += xy + ",\"time\":";
        putstring(&o, ev.time);
    }
    o += '}';
    return o;
}

bool openevents(eventsink *e, const char *name)
{
    e->name = name ? name : "standard output";
    e->fd = STDOUT_FILENO;
    if (name) {
        e->fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
        if (e->fd < 0) {
            complain("%s: cannot open: %s", name, strerror(errno));
            return false;
        }
    } else if (stdoutclosed) {
        complain("standard output is closed; give --events FILE");
        return false;
    }
    /* A pipe or a socket is written without waiting: a reader that falls
     * behind costs us memory up to the limit, then events, never time. */
    struct stat st;
    if (fstat(e->fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        fcntl(e->fd, F_SETFL, fcntl(e->fd, F_GETFL) | O_NONBLOCK);
    else if (name)
        fcntl(e->fd, F_SETFL, fcntl(e->fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool flushevents(eventsink *e)
{
    while (!e->backlog.empty() && !e->failed) {
        ssize_t n = write(e->fd, e->backlog.data(), e->backlog.size());
        if (n > 0) {
            e->backlog.erase(0, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        e->failed = true;
        e->error = n < 0 ? errno : EIO;
        complain("%s: cannot write: %s", e->name.c_str(), strerror(e->error));
        return false;
    }
    if (e->backlog.empty() && e->dropped > 0) {
        complain("%s: the reader has caught up; %lld events were dropped while it was behind", e->name.c_str(),
                 e->dropped);
        e->dropped = 0;
    }
    return !e->failed;
}

bool writeevent(eventsink *e, const std::string &line)
{
    if (e->failed)
        return false;
    if (e->backlog.size() + line.size() > BACKLOG_LIMIT && flushevents(e) &&
        e->backlog.size() + line.size() > BACKLOG_LIMIT) {
        if (e->dropped++ == 0)
            complain("%s: the reader is %zu bytes behind; events are dropped until it catches up", e->name.c_str(),
                     e->backlog.size());
        return true;
    }
    e->backlog += line;
    return !e->failed;
}

long long closeevents(eventsink *e, volatile sig_atomic_t *stop)
{
    /* At the end the reader may take its time, but not for ever: a reader
     * that keeps the stream open and takes nothing must not hold the run. */
    double end = monotonicnow() + END_WAIT;
    while (!e->backlog.empty() && !e->failed && flushevents(e) && !e->backlog.empty()) {
        double left = end - monotonicnow();
        if (*stop || left <= 0)
            break;
        struct pollfd p = {e->fd, POLLOUT, 0};
        poll(&p, 1, left < 0.05 ? (int)(left * 1000) + 1 : 50);
    }
    long long undelivered = 0;
    if (!e->failed) {
        for (char c : e->backlog)
            undelivered += c == '\n';
        undelivered += e->dropped;
        if (undelivered > 0)
            complain("%s: %lld events were not delivered: %s", e->name.c_str(), undelivered,
                     *stop ? "the run was stopped before the reader took them"
                           : "the reader took none of them within 2 s");
    }
    if (e->fd != STDOUT_FILENO && e->fd >= 0)
        close(e->fd);
    e->fd = -1;
    return undelivered;
}

bool splitwords(const char *text, std::vector<std::string> *words)
{
    words->clear();
    std::string word;
    bool inword = false;
    char quote = 0;
    for (const char *c = text; *c; ++c) {
        if (quote == '\'') {
            if (*c == '\'')
                quote = 0;
            else
                word += *c;
        } else if (quote == '"') {
            if (*c == '"')
                quote = 0;
            else if (*c == '\\' && (c[1] == '"' || c[1] == '\\'))
                word += *++c;
            else
                word += *c;
        } else if (*c == ' ' || *c == '\t' || *c == '\n') {
            if (inword)
                words->push_back(word);
            word.clear();
            inword = false;
        } else if (*c == '\'' || *c == '"') {
            quote = *c;
            inword = true;
        } else if (*c == '\\' && c[1]) {
            word += *++c;
            inword = true;
        } else {
            word += *c;
            inword = true;
        }
    }
    if (quote)
        return false;
    if (inword)
        words->push_back(word);
    return !words->empty();
}

namespace {

/* Whether a process of the group lives. A zombie does not count: one whose
 * parent has gone may wait long for its reaping, or for ever in a
 * container whose first process reaps none. */
bool grouplives(pid_t group)
{
    if (kill(-group, 0) != 0)
        return false;
    DIR *d = opendir("/proc");
    if (!d)
        return true;
    bool lives = false;
    while (struct dirent *f = readdir(d)) {
        if (f->d_name[0] < '0' || f->d_name[0] > '9')
            continue;
        char path[300], stat[512];
        snprintf(path, sizeof path, "/proc/%s/stat", f->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (n <= 0)
            continue;
        stat[n] = 0;
        /* pid (comm) state ppid pgrp ...: comm may hold anything but
         * ends at the last parenthesis. */
        const char *end = strrchr(stat, ')');
        char state;
        int ppid, pgrp;
        if (end && sscanf(end + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z') {
            lives = true;
            break;
        }
    }
    closedir(d);
    return lives;
}

/* Says how many events started no command, at most once a second. */
void noteskipped(commandrunner *c, bool now)
{
    if (c->skipped == 0 || (!now && monotonicnow() - c->skipnoted < 1.0))
        return;
    complain("--exec: %d commands still running; %lld %s started none", (int)COMMANDS_AT_ONCE, c->skipped,
             c->skipped == 1 ? "event" : "events");
    c->skipped = 0;
    c->skipnoted = monotonicnow();
}

} // namespace

void reapcommands(commandrunner *c)
{
    for (size_t k = 0; k < c->running.size();) {
        commandrunner::child &ch = c->running[k];
        if (!ch.leaderdone) {
            int status;
            pid_t done = waitpid(ch.pid, &status, WNOHANG);
            if (done == 0 || (done < 0 && errno == EINTR)) {
                ++k;
                continue;
            }
            ch.leaderdone = true;
            if (done > 0 && !ch.stopped && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                complain("--exec: the command for %s ended with status %d", ch.what.c_str(), WEXITSTATUS(status));
            else if (done > 0 && !ch.stopped && WIFSIGNALED(status))
                complain("--exec: the command for %s was ended by signal %d", ch.what.c_str(), WTERMSIG(status));
        }
        /* What the command left running in its group still counts as it. */
        if (grouplives(ch.pid)) {
            ++k;
            continue;
        }
        c->running.erase(c->running.begin() + (long)k);
    }
    noteskipped(c, false);
}

void runcommand(commandrunner *c, const std::vector<std::string> &vars, const std::string &what)
{
    reapcommands(c);
    if (c->running.size() >= COMMANDS_AT_ONCE) {
        if (c->skipped++ == 0 && monotonicnow() - c->skipnoted >= 1.0)
            noteskipped(c, true);
        return;
    }
    /* The event goes in the environment only, never into a command's text. */
    std::vector<std::string> extra = vars;
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "VARDELLO_", 9) != 0)
            env.push_back(*e);
    for (std::string &s : extra)
        env.push_back(&s[0]);
    env.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &w : c->words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    /* Its standard output would mix with the event stream: it gets ours
     * for messages instead, and no input. */
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    /* Our stop signals are caught, and would stay so in the command: set
     * back to their defaults. */
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    /* A group of its own, so that the end of the run can stop it and
     * whatever it started, and a Ctrl-C on the terminal reaches us only. */
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        complain("--exec: cannot run %s: %s", argv[0], strerror(rc));
        return;
    }
    c->running.push_back({pid, what, false, false});
}

void endcommands(commandrunner *c)
{
    double start = monotonicnow();
    reapcommands(c);
    while (!c->running.empty() && monotonicnow() - start < COMMAND_GRACE) {
        usleep(20000);
        reapcommands(c);
    }
    noteskipped(c, true);
    if (c->running.empty())
        return;
    complain("--exec: %zu %s still running after %g s; stopped", c->running.size(),
             c->running.size() == 1 ? "command" : "commands", COMMAND_GRACE);
    for (commandrunner::child &ch : c->running) {
        ch.stopped = true;
        kill(-ch.pid, SIGTERM);
    }
    start = monotonicnow();
    while (!c->running.empty() && monotonicnow() - start < COMMAND_KILL) {
        usleep(20000);
        reapcommands(c);
    }
    for (commandrunner::child &ch : c->running)
        kill(-ch.pid, SIGKILL);
    start = monotonicnow();
    while (!c->running.empty() && monotonicnow() - start < COMMAND_KILL) {
        usleep(5000);
        reapcommands(c);
    }
}
