/*
 * The simulated scanner's line: a pseudo-terminal whose far side a client
 * opens as it would a scanner's serial port, and the optional link that
 * gives it the name the program looks for; or a TCP port that a client
 * connects to as to a scanner on Ethernet.
 */
#include "simscanner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int port_open(simport *p, std::string *why)
{
    std::memset(p, 0, sizeof *p);
    p->master = p->slave = p->listener = -1;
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

int port_listen(simport *p, const char *host, int port, std::string *why)
{
    std::memset(p, 0, sizeof *p);
    p->master = p->slave = -1;
    struct sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &at.sin_addr) != 1) {
        *why = std::string(host) + ": not an IPv4 address";
        return -1;
    }
    p->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    /* A scanner restarted on its port must not wait out the old connections. */
    if (p->listener >= 0)
        setsockopt(p->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof at;
    if (p->listener < 0 || bind(p->listener, (struct sockaddr *)&at, sizeof at) < 0 || listen(p->listener, 4) < 0 ||
        getsockname(p->listener, (struct sockaddr *)&at, &length) < 0) {
        *why = std::string("cannot listen on ") + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        port_close(p);
        return -1;
    }
    std::snprintf(p->path, sizeof p->path, "%s:%d", host, (int)ntohs(at.sin_port));
    return 0;
}

void port_accept(simport *p)
{
    int client = accept4(p->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0)
        return;
    if (p->master >= 0) {
        close(client);
        return;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    p->master = client;
}

void port_drop(simport *p)
{
    if (p->master >= 0)
        close(p->master);
    p->master = -1;
}

void port_close(simport *p)
{
    port_unlink(p);
    if (p->slave >= 0)
        close(p->slave);
    if (p->master >= 0)
        close(p->master);
    if (p->listener >= 0)
        close(p->listener);
    p->slave = p->master = p->listener = -1;
}
