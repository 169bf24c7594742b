/*
 * The simulated scanner's line: a pseudo-terminal whose far side a client
 * opens as it would a scanner's serial port, and the optional link that
 * gives it the name the program looks for.
 */
#include "simscanner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int port_open(simport *p, std::string *why)
{
    std::memset(p, 0, sizeof *p);
    p->master = p->slave = -1;
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->master < 0 || grantpt(p->master) < 0 || unlockpt(p->master) < 0 ||
        ptsname_r(p->master, p->path, sizeof p->path) != 0) {
        *why = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        port_close(p);
        return -1;
    }
    /* Held open by us, the line outlives each client: without it the first
     * client's last close would hang it up for good. */
    p->slave = open(p->path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    if (p->slave < 0 || tcgetattr(p->slave, &t) < 0) {
        *why = std::string("cannot open ") + p->path + ": " + std::strerror(errno);
        port_close(p);
        return -1;
    }
    /* Raw from the start: a line that echoed would send our replies back to us. */
    cfmakeraw(&t);
    tcsetattr(p->slave, TCSANOW, &t);
    fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
    return 0;
}

int port_link(simport *p, const char *linkpath, std::string *why)
{
    if (std::strlen(linkpath) >= sizeof p->linkpath) {
        *why = std::string(linkpath) + ": name too long";
        return -1;
    }
    /* symlink never replaces what is there, so a real device or anyone
     * else's link is safe. */
    if (symlink(p->path, linkpath) < 0) {
        *why = errno == EEXIST ? std::string(linkpath) + " exists; nothing linked"
                               : std::string("cannot link ") + linkpath + ": " + std::strerror(errno);
        return -1;
    }
    std::strcpy(p->linkpath, linkpath);
    /* A user who started us through sudo runs the program as themself: the
     * line is theirs then, and nobody else's. */
    const char *sudo_uid = getuid() == 0 ? std::getenv("SUDO_UID") : nullptr;
    if (sudo_uid && *sudo_uid) {
        char *end;
        long uid = std::strtol(sudo_uid, &end, 10);
        if (*end == '\0' && uid > 0 && fchown(p->slave, (uid_t)uid, (gid_t)-1) < 0) {
            *why = std::string("cannot hand ") + p->path + " to user " + sudo_uid + ": " + std::strerror(errno);
            port_unlink(p);
            return -1;
        }
    }
    return 0;
}

void port_unlink(simport *p)
{
    if (!p->linkpath[0])
        return;
    char target[sizeof p->path];
    ssize_t n = readlink(p->linkpath, target, sizeof target - 1);
    if (n >= 0) {
        target[n] = '\0';
        if (std::strcmp(target, p->path) == 0)
            unlink(p->linkpath);
    }
    p->linkpath[0] = '\0';
}

void port_close(simport *p)
{
    port_unlink(p);
    if (p->slave >= 0)
        close(p->slave);
    if (p->master >= 0)
        close(p->master);
    p->slave = p->master = -1;
}
