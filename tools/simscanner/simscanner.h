/*
 * simscanner: a scanner of the URG family on a pseudo-terminal, for trying
 * and testing live mode without a device. It speaks the 2.0 command set,
 * serves the synthetic room or a recording at the scanner's own pace, and
 * can be told to misbehave. One file per concern: the pseudo-terminal and
 * its link (port), what is scanned (source), the replies (protocol), and the
 * scanner's state and pace (scanner).
 */
#ifndef SIMSCANNER_H
#define SIMSCANNER_H

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "urg_sensor.h"

/* ---- Fixed values -------------------------------------------------------- */

enum {
    SIM_DEFAULT_WIDTH = 240,  /* degrees: the scanner of the bundled sample */
    SIM_DEFAULT_RPM = 600,    /* for recordings that carry no usable speed */
    SIM_GARBAGE_BYTES = 3000, /* what the garbage fault sends for a scan */
    SIM_STATUS_FAULT = 50,    /* hardware trouble */
    SIM_WRITE_WAIT_MS = 500,  /* a reply nobody reads for this long is dropped */
    SIM_BACKLOG_MAX = 4096,   /* paced: a streamed scan is skipped while this much waits */
    SIM_BITS_PER_BYTE = 10    /* paced: start bit, 8 data bits, stop bit */
};

/* ---- port.cpp: the pseudo-terminal --------------------------------------- */

struct simport {
    int master;         /* the scanner's side, non-blocking; on TCP the client's connection, -1 between clients */
    int slave;          /* held open so that clients may come and go */
    char path[128];     /* the client's side: a device, or HOST:PORT on TCP */
    char linkpath[128]; /* the link we made to path; empty when none */
    int listener;       /* TCP: the listening socket; -1 on a pseudo-terminal */
};

/* 0, or -1 with the reason in why. */
int port_open(simport *p, std::string *why);
/* Listens on host:port instead (port 0: any free one, named in path). 0, or
 * -1 with the reason in why. */
int port_listen(simport *p, const char *host, int port, std::string *why);
/* TCP: takes a client that is waiting, when none is connected (a second
 * one is turned away, as a scanner serves one client at a time). */
void port_accept(simport *p);
/* TCP: the client has gone; the line waits for the next. */
void port_drop(simport *p);
/* Makes linkpath a symbolic link to the pseudo-terminal, only where nothing
 * is there yet. 0, or -1 with the reason in why. */
int port_link(simport *p, const char *linkpath, std::string *why);
/* Removes the link, only if it is still the one we made. */
void port_unlink(simport *p);
void port_close(simport *p);

/* ---- source.cpp: what the scanner sees ----------------------------------- */

struct simsource {
    urg_parameter_t params;
    int data_max;
    unsigned seed;
    FILE *recording; /* null: the synthetic room */
    long firstframe; /* offset of the recording's first frame record */
    int position;    /* index of the next frame record the file holds */
    int frames;      /* frames of the recording, once counted; 0 before */
};

int source_scene(simsource *s, int degrees, unsigned seed);
/* The recording's scanner and frames; 0, or -1 with the reason in why. */
int source_recording(simsource *s, const char *path, std::string *why);
/* Scan number frame (recordings loop) into ranges[0..data_max - 1]. */
int source_scan(simsource *s, int frame, long *ranges);
void source_close(simsource *s);

/* ---- protocol.cpp: the replies ------------------------------------------- */

/* What a scan command asks for, read from its text. */
struct scanrequest {
    bool continuous; /* MD or MS */
    int width;       /* characters per value: 3 (GD, MD) or 2 (GS, MS) */
    int first, last, cluster;
    int interval;    /* continuous: scans skipped between deliveries */
    int times;       /* continuous: scans to deliver, 0 for no end */
};

char line_sum(const std::string &payload);
/* payload, its sum character and LF. */
void add_line(std::string *out, const std::string &payload);
/* The echo, the status line of code and the end. */
std::string status_reply(const std::string &echo, const std::string &code);
std::string parameter_reply(const std::string &echo, const urg_parameter_t *p);
std::string version_reply(const std::string &echo);
/* A scan: the echo, status (00 or 99), time stamp, data lines and end. */
std::string scan_reply(const std::string &echo, const std::string &code, long stamp, const scanrequest *q,
                       const long *ranges, long distance_min);
/* Reads a GD, GS, MD or MS command without its tag: "00", or the error
 * status a scanner gives for it. */
std::string parse_scan(const std::string &command, const urg_parameter_t *p, scanrequest *q);

/* ---- device.cpp: state, pace and faults ---------------------------------- */

enum fault_mode { FAULT_NONE, FAULT_STOP, FAULT_CLOSE, FAULT_SUM, FAULT_STATUS, FAULT_GARBAGE };
/* The mode named text, or -1. */
int fault_named(const char *text);

/* A GD or GS waiting for its scan. */
struct pendingscan {
    std::string echo;
    scanrequest q;
};

enum { SIM_PENDING_MAX = 8 };

struct simscanner {
    simsource *source;
    simport *port;
    int fault;
    int fault_after; /* good scans before the fault */
    FILE *log;       /* commands and scans, one a line; null: quiet */
    long baud;       /* bits a second the replies are paced to; 0: as fast as the line takes them */

    /* Paced: what waits to go out, when its next byte may, and the log
     * lines to write once the bytes before them are out. */
    std::string outq;
    long long next_byte_ns;
    long long queued;
    long long sent;
    std::vector<std::pair<long long, std::string>> notes;
    long stalled_since_ms; /* the client stopped reading; 0 while it reads */
    bool hangup;           /* the close fault: hang up once the queue is out */

    long start_ms;   /* scan 0 began here */
    int period_ms;   /* one turn of the head */
    int next_scan;   /* the next scan to complete */
    int served;      /* scans sent */
    bool laser;
    bool switched;   /* has answered its first SCIP2.0 */
    bool silent;     /* the stop fault: hears everything, answers nothing */
    bool closed;     /* the close fault has hung up the line */
    bool streaming;
    std::string stream_echo; /* the continuous command, without its count */
    scanrequest stream;
    int stream_left;
    int stream_skip;
    pendingscan pending[SIM_PENDING_MAX];
    int npending;
    std::string input; /* bytes received, not yet a whole command */
    long *ranges;      /* one scan, data_max values */
};

/* 0, or -1 when there is no memory for a scan. */
int scanner_init(simscanner *s, simsource *source, simport *port);
/* Starts as another program may leave a scanner: laser on, scanning
 * continuously over all steps until QT. */
void scanner_stream(simscanner *s);
/* Serves until stop is set or the close fault has hung up the line. */
void scanner_run(simscanner *s, const std::atomic<bool> *stop);
void scanner_free(simscanner *s);

#endif
