/*
 * simscanner's command line: what to scan, how to misbehave, whether to
 * stand at the program's own port; then it serves until Ctrl-C or SIGTERM,
 * and takes its link away again whatever ended it.
 */
#include "simscanner.h"
#include "Vardello.h"
#include "readvalue.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

std::atomic<bool> stopping(false);

void stop(int)
{
    stopping.store(true);
}

void simusage(FILE *to)
{
    fputs("Usage: simscanner [-L | --tcp [HOST:]PORT] [-v] [-i <recording>] [-s <seed>] [-w 240|270] [-c]\n"
          "                  [-r <rpm>] [-b <baud>] [-f stop|close|sum|status|garbage] [-n <good_scans>]\n"
          "       simscanner -h | --help | --version\n"
          "  -L  link " SENSOR_PORT " to the scanner (as root, only where nothing is there)\n"
          "  --tcp  listen on TCP instead, as a scanner on Ethernet (HOST default 127.0.0.1;\n"
          "         PORT 0: any free port); the first line printed is HOST:PORT\n"
          "  -v  print every command received and every scan sent\n"
          "  -i  serve the scans of a recording, over and over, instead of the simulated room\n"
          "  -s  the room's noise seed (default 1); -w  the scanner's width in degrees (default 240)\n"
          "  -c  start scanning continuously, as another program may have left the scanner\n"
          "  -r  turns of the head a minute, 60 to 60000 (default the source's, or 600)\n"
          "  -b  send no faster than a serial line of this many bits a second, 300 to 4000000\n"
          "      (10 bits a byte; 115200 is a real scanner's line), one reply after the other\n"
          "  -f  fail this way after -n good scans (default 0)\n",
          to);
}

/* [HOST:]PORT, HOST being an IPv4 address. */
bool tcpaddress(const char *text, std::string *host, int *port)
{
    const char *colon = strrchr(text, ':');
    *host = colon ? std::string(text, (size_t)(colon - text)) : "127.0.0.1";
    long long value;
    if (!readvalue(colon ? colon + 1 : text, 0, 65535, &value) || host->empty())
        return false;
    *port = (int)value;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *recording = nullptr;
    long long seed = 1, width = SIM_DEFAULT_WIDTH, good = 0;
    bool link = false, verbose = false, streaming = false;
    int fault = FAULT_NONE;
    std::string tcphost;
    int tcpport = -1;
    long long rpm = 0, baud = 0;
    const struct option longoptions[] = {{"tcp", required_argument, nullptr, 't'}, {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "hLvi:s:w:cf:n:r:b:", longoptions, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 't': ok = tcpaddress(optarg, &tcphost, &tcpport); break;
        case 'r': ok = readvalue(optarg, 60, 60000, &rpm); break;
        case 'b': ok = readvalue(optarg, 300, 4000000, &baud); break;
        case 'h': simusage(stdout); return 0;
        case 'V': puts("simscanner " VARDELLO_VERSION); return 0;
        case 'L': link = true; break;
        case 'v': verbose = true; break;
        case 'i': recording = optarg; break;
        case 's': ok = readvalue(optarg, 0, UINT_MAX, &seed); break;
        case 'w': ok = readvalue(optarg, 0, INT_MAX, &width) && (width == 240 || width == 270); break;
        case 'c': streaming = true; break;
        case 'f': ok = (fault = fault_named(optarg)) > 0; break;
        case 'n': ok = readvalue(optarg, 0, INT_MAX, &good); break;
        default: ok = false; break;
        }
        if (!ok) {
            simusage(stderr);
            return 1;
        }
    }
    if (optind != argc || (link && tcpport >= 0)) {
        simusage(stderr);
        return 1;
    }
    if (link && geteuid() != 0) {
        fputs("simscanner: only root may link " SENSOR_PORT "\n", stderr);
        return 1;
    }

    /* Before the link exists, so that no stop can leave it behind. */
    struct sigaction sa = {};
    sa.sa_handler = stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string why;
    simsource source;
    if (recording ? source_recording(&source, recording, &why) < 0 : source_scene(&source, (int)width, (unsigned)seed) < 0) {
        fprintf(stderr, "simscanner: %s\n", why.c_str());
        return 1;
    }
    if (rpm)
        source.params.scan_rpm_ = (int)rpm;
    simport port;
    int opened = tcpport >= 0 ? port_listen(&port, tcphost.c_str(), tcpport, &why) : port_open(&port, &why);
    if (opened < 0 || (link && port_link(&port, SENSOR_PORT, &why) < 0)) {
        fprintf(stderr, "simscanner: %s\n", why.c_str());
        port_close(&port);
        source_close(&source);
        return 1;
    }
    simscanner scanner;
    if (scanner_init(&scanner, &source, &port) < 0) {
        perror("simscanner: malloc (scan)");
        port_close(&port);
        source_close(&source);
        return 1;
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("%s\n", port.path);
    if (link)
        printf("%s -> %s\n", SENSOR_PORT, port.path);

    scanner.fault = fault;
    scanner.fault_after = (int)good;
    scanner.log = verbose ? stdout : nullptr;
    scanner.baud = (long)baud;
    if (streaming)
        scanner_stream(&scanner);
    scanner_run(&scanner, &stopping);

    scanner_free(&scanner);
    port_close(&port);
    source_close(&source);
    return 0;
}
