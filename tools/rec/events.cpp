/*
 * watch's outputs: the event stream, written without ever waiting on its
 * reader, and the command run on each report, started without waiting on it.
 * The scanner loop must keep its pace whatever the other programs do.
 */
#include "rec.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

/* Lines held back while a pipe's reader is behind, beyond what the pipe
 * itself holds (64 KiB on Linux): some two thousand events. */
const size_t BACKLOG_LIMIT = 256 * 1024;

} // namespace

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
    if (e->backlog.size() + line.size() > BACKLOG_LIMIT) {
        if (e->dropped++ == 0)
            complain("%s: the reader is %zu bytes behind; events are dropped until it catches up", e->name.c_str(),
                     e->backlog.size());
        return flushevents(e);
    }
    e->backlog += line;
    return flushevents(e);
}

void closeevents(eventsink *e)
{
    /* At the end the reader may take its time. */
    if (!e->backlog.empty() && !e->failed) {
        fcntl(e->fd, F_SETFL, fcntl(e->fd, F_GETFL) & ~O_NONBLOCK);
        flushevents(e);
    }
    if (e->fd != STDOUT_FILENO && e->fd >= 0)
        close(e->fd);
    e->fd = -1;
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

void reapcommands(commandrunner *c)
{
    for (size_t k = 0; k < c->running.size();) {
        int status;
        pid_t done = waitpid(c->running[k].pid, &status, WNOHANG);
        if (done == 0 || (done < 0 && errno == EINTR)) {
            ++k;
            continue;
        }
        if (done > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            if (WIFEXITED(status))
                complain("--exec: the command for frame %lld, step %d ended with status %d", c->running[k].frame,
                         c->running[k].step, WEXITSTATUS(status));
            else if (WIFSIGNALED(status))
                complain("--exec: the command for frame %lld, step %d was ended by signal %d", c->running[k].frame,
                         c->running[k].step, WTERMSIG(status));
        }
        c->running.erase(c->running.begin() + (long)k);
    }
}

void runcommand(commandrunner *c, const watchevent &ev, const std::string &line)
{
    reapcommands(c);
    if (c->running.size() >= COMMANDS_AT_ONCE) {
        ++c->skipped;
        complain("--exec: %d commands still running; none is started for frame %lld, step %d",
                 (int)COMMANDS_AT_ONCE, ev.frame, ev.step);
        return;
    }
    /* The event goes in the environment only, never into a command's text. */
    std::vector<std::string> extra = {
        "VARDELLO_FRAME=" + std::to_string(ev.frame), "VARDELLO_STEP=" + std::to_string(ev.step),
        "VARDELLO_X=" + std::to_string(ev.x),         "VARDELLO_Y=" + std::to_string(ev.y),
        "VARDELLO_TIME=" + ev.time,                   "VARDELLO_EVENT=" + line.substr(0, line.size() - 1)};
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        complain("--exec: cannot run %s: %s", argv[0], strerror(rc));
        return;
    }
    c->running.push_back({pid, ev.frame, ev.step});
}

void awaitcommands(commandrunner *c, double seconds)
{
    for (int k = 0; k < (int)(seconds * 50) && !c->running.empty(); ++k) {
        reapcommands(c);
        if (!c->running.empty())
            usleep(20000);
    }
    reapcommands(c);
}
