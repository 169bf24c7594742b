/*
 * vardello-rec: recordings as data. Every subcommand reads a recording with
 * the viewer's own reader (readheader, readframe), writes one with the
 * core's own writer (recordheader, recordframe) and runs the viewer's own
 * segment chain; this header is what the subcommand files share.
 */
#ifndef REC_H
#define REC_H

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "Vardello.h"
#include "zones.h"

#define REC_NAME "vardello-rec"

/* ---- clock.cpp: the clocks ------------------------------------------------ */

/* Seconds on the monotonic clock, from an arbitrary start. */
double monotonicnow(void);
/* The wall clock in nanoseconds since the epoch: the outputs' stamps. */
uint64_t wallnanoseconds(void);
/* A wall-clock stamp as the events write it: UTC, ISO 8601, to the
 * microsecond, with a Z. */
std::string isotime(uint64_t stamp);
/* Now in that form: the events' time. */
std::string utcnow(void);

/* ---- common.cpp: reading, frame ranges, output files, progress ---------- */

/* A recording read front to back. */
struct recording {
    const char *name;
    FILE *file;
    long long size;      /* bytes; -1 when it cannot be known (a pipe) */
    long long headerend; /* where the first frame record may start */
    int frames;          /* whole frames read so far */
    long long frameat;   /* where the frame last asked for starts */
    long long end;       /* just past the last whole frame record (its newline included) */
    bool closed;         /* the last whole frame's closing newline was there */
    bool progress;       /* report progress on the standard error stream */
    double lastshown;    /* when progress was last shown, seconds */
    char *buffer;        /* the stream's, released with it */
};
enum { FRAME_READ = SCAN_READY, FRAME_BAD = SCAN_NONE, FRAME_END = SCAN_ENDED };

/* Opens a file to read, refusing (after a message) anything but a regular
 * file before a read could block on it, as on a FIFO with no writer. */
FILE *openregular(const char *name);

/* Opens a recording and reads its header, allocating data and coords.
 * 0, or 1 after a message. Progress is shown only on a terminal. */
int openrecording(recording *r, const char *name, bool progress);
/* data and coords for scans of data_max ranges (untouched pages cost
 * nothing until a frame fills them); false when they cannot be had. */
bool allocatescan(void);
void releasescan(void);
/* A second reader of the recording r, at its first frame, without
 * progress; false when the file cannot be opened again. */
bool reopenrecording(recording *again, const recording *r);
/* The next frame into data and the pose: FRAME_READ, FRAME_BAD (after the
 * viewer's message) or FRAME_END. */
int nextframe(recording *r);
/* Clears any progress line; releases data, coords and the file. */
void closerecording(recording *r);
/* Bytes after the last whole frame, once nextframe has met the end. */
long long tailbytes(const recording *r);
/* The message for a frame record that is not one, after the viewer's. */
void reportbadframe(const recording *r);
/* The note that a cut tail was left out, when there is one. */
void reporttail(const recording *r);
/* "byte" or "bytes", for n of them. */
const char *bytesword(long long n);
/* Shows where r stands, at most a few times a second, when it shows progress. */
void noteprogress(recording *r);
/* Ends a progress line before other output on the standard error stream. */
void clearprogress(void);

/* Frames first..last, counted from 0, both included. */
struct framerange {
    bool given;
    int first;
    int last; /* INT_MAX: to the end */
};
/* "A-B", "A-" or "A"; false after a message. */
bool parserange(const char *text, framerange *fr);
/* Whether a recording of frames whole frames held every frame of fr, with
 * a message when it did not. */
bool rangeheld(const recording *r, const framerange *fr);
/* What the end of a reading says, given the last nextframe result: 1 after
 * the message for a frame record that is not one (the rows written so far
 * go out first) or for frames of fr (null: all) that the file lacks; else 0,
 * with the note of a cut tail left out. */
int endofreading(const recording *r, int result, const framerange *fr);

/* Standard output was closed when the tool started (it now goes to the
 * null device). */
extern bool stdoutclosed;
/* False, after a message, when it was: for the subcommands whose work is
 * what they print. */
bool stdoutopen(void);
/* Standard output as a table of comma-separated values, its header row
 * first, written in large blocks. False, after a message, when standard
 * output was closed. */
bool startcsv(const char *header);
/* Whether standard output has failed a write; the reason is kept for endcsv. */
bool stdoutfailed(void);
/* status, or 1 after a message when standard output could not take all
 * that was printed. */
int endcsv(int status);

/* A whole number in lo..hi from the whole text; false after a message
 * naming the option. */
bool parseint(const char *option, const char *text, long long lo, long long hi, long long *value);
bool parsedouble(const char *option, const char *text, double lo, double hi, double *value);

/* A file written under a temporary name beside its final one and renamed
 * only once it is whole, so that a failed run leaves nothing half-written. */
struct output {
    std::string name;
    std::string temp; /* empty when writing straight to a device or a pipe */
    FILE *file;
};
/* Refuses an output that is the input file, and one that is there already
 * unless --force was given (a device or a pipe is written as it is). 0, or 1
 * after a message. Until closeoutput, the temporary file is removed if the
 * run ends by a signal or for want of memory. */
int openoutput(output *o, const char *name, const char *input);
/* keep: close and put in place (0, or 1 after a message); otherwise remove. */
int closeoutput(output *o, bool keep);

/* One option of a subcommand, with a value: --name VALUE, --name=VALUE,
 * or for a short name -x VALUE and -xVALUE. */
struct optiondef {
    const char *longname;  /* "frames", or null */
    char shortname;        /* 'p', or 0 */
    const char **value;    /* set when given; the last one counts */
    bool flag = false;     /* takes no value: *value is set to "" when given */
};
/* --force: an output that is there already is replaced (openoutput and
 * record look at it). A writer puts FORCE_OPTION in its option table. */
extern const char *forceoutput;
#define FORCE_OPTION {"force", 0, &forceoutput, true}
enum { ARGS_RUN = 0, ARGS_BAD = 1, ARGS_HELP = 2 };
/* Options anywhere among positional arguments (all after "--" are
 * positional); exactly npositional of those wanted. argv[0] names the
 * subcommand, whose usage line is its entry in synopses. help follows that
 * line in the help: a line for each option ("  --name VALUE" padded to
 * column 24, then the text), or a sentence. With -h or --help the usage
 * line and help go to the standard output, with --version the tool's
 * version (both ARGS_HELP); on a mistake, a message and the usage line to
 * the standard error stream. */
int parseargs(int argc, char **argv, const optiondef *defs, int ndefs, char **positional, int npositional,
              const char *help);
/* "Usage: vardello-rec " and that subcommand's usage line, after a mistake's message. */
void putsynopsis(FILE *to, const char *name);

/* "vardello-rec: " and the message, with a newline, on the standard error stream. */
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The prefix of complain's messages from now on, in place of "vardello-rec"
 * (serve's are "vardello-rec serve"). */
void complainingas(const char *name);
/* That name could not be written, with the reason errno gives. */
void complainwrite(const char *name);

/* ---- synopses.cpp: the subcommands' usage lines ------------------------- */

struct synopsis {
    const char *heading;   /* the tool's usage starts a group of subcommands here, or null */
    const char *name;      /* "cut" */
    const char *arguments; /* its usage line after the name; [...] is optional */
    const char *summary;   /* what it makes, for the tool's usage */
};
extern const synopsis synopses[];
extern const size_t nsynopses;
/* That subcommand's, or null. */
const synopsis *synopsisof(const char *name);
/* The name and what must be given: the arguments without their [...] parts. */
std::string mandatory(const synopsis &s);

/* ---- laserfields.cpp: a scan message's fields as a recording's scanner -- */

/* The fields of a LaserScan that make the scanner, whatever its format. */
struct scanfields {
    size_t beams;
    double angle_min, angle_increment, scan_time, range_min, range_max;
};
/* The scanner the first message describes, into urg, params and data_max;
 * false after a message naming the field that no recording can hold. */
bool scannerfrom(const scanfields &s, const char *name);
/* The other way: the fields of the messages that carry a recording's
 * scans; period is the time between two scans, s. */
struct messagefields {
    size_t beams;
    float angle_min, angle_max, angle_increment, scan_time, time_increment, range_min, range_max;
    double period;
};
/* From the recording just opened; false after a message when its records
 * give no scan rate to stamp the scans at. */
bool fieldsofrecording(const char *name, messagefields *f);
/* What a conversion of the recording in into messages on topic starts
 * with: the topic checked, the recording and the output out opened, the
 * messages' fields worked out. 0, or 1 after a message with nothing open. */
int openconversion(const char *in, const char *out, const char *topic, recording *r, messagefields *f, output *o);
/* What the conversions take unless told otherwise. */
const char *const DEFAULT_TOPIC = "/scan";
const char *const DEFAULT_FRAME_ID = "laser";
/* The command line of from-mcap and from-rosbag, IN OUT [--topic TOPIC]
 * [--force], as parseargs gives it: ARGS_RUN with *topic and files set. */
int parsefromargs(int argc, char **argv, const char **topic, char *files[2]);
/* --start SECONDS of to-mcap and to-rosbag: 0 to last; false after a message. */
bool parsestart(const char *text, double last, double *start);
/* A LaserScan message's fields, its ranges one a beam. */
template <class Scan> void putfields(Scan *scan, const messagefields &f)
{
    scan->angle_min = f.angle_min;
    scan->angle_max = f.angle_max;
    scan->angle_increment = f.angle_increment;
    scan->scan_time = f.scan_time;
    scan->time_increment = f.time_increment;
    scan->range_min = f.range_min;
    scan->range_max = f.range_max;
    scan->ranges.resize(f.beams);
}
/* The scan in data as recorded, in metres: zero and error readings stay,
 * below range_min. */
void recordedranges(float *ranges);
/* The nearest whole number, halves away from zero. */
long long nearest(double v);
/* A reading in metres; the float nearest to mm / 1000 returns to the same
 * mm for every range a scanner gives. */
float metres(long mm);
/* inf, NaN and negative ranges are no return (0), and so is a range beyond
 * what a recording's 32 bits can hold. */
long millimetres(float m);

/* Every program's start: closed standard streams opened on the null
 * device (stdoutclosed tells of the output), a file-size limit made a
 * write failure, and a failed allocation anywhere the end of the run
 * ("out of memory", status 1, temporary outputs removed). */
void toolstart(void);
/* That end, for a std::bad_alloc caught: the message, the temporary
 * outputs removed; returns the status, 1. */
int outofmemory(void);
/* A whole number as one ("2147483647", not "2.14748e+09"), any other as %g. */
std::string numbertext(double v);
/* Ctrl-C, SIGTERM and a hang-up go to handler, which ends the run in order;
 * a reader that goes away is a failed write, not a signal. */
void catchstops(void (*handler)(int));

/* ---- scanner.cpp: the scanner's line ------------------------------------ */

/* A scanner on a serial port, or on Ethernet. */
struct scannerline {
    bool tcp;
    const char *port;  /* the serial port */
    std::string host;  /* TCP */
    int tcpport;
    std::string name;  /* for messages: the port, or HOST:PORT */
};
/* From --port and --tcp (either may be null); false after a message. */
bool parseline(const char *port, const char *tcp, scannerline *line);
/* Connects as the viewer's live mode does: the scanner in use, and
 * data_max, on success. */
bool connectline(const scannerline *line);
/* Why the last connection or scan failed, in the sensor layer's words. */
const char *linereason(void);

/* The live loop of watch and serve. Every call is made with the loop's lock
 * held, one at a time, from the loop's thread or from its watchdog's, so
 * that the callee needs no lock of its own; a null one is not called. */
struct livecalls {
    void *ctx;
    /* The first connection: the scanner in urg, params and data_max, the
     * scan arrays allocated. false ends the run, a failure (after a message). */
    bool (*connected)(void *ctx);
    /* A whole scan in data; frame counts the run's whole scans from 0.
     * false ends the run, a failure (after a message). */
    bool (*scan)(void *ctx, long long frame);
    /* No whole scan came for three scan periods (at least 0.3 s), or the
     * line failed: once a loss, after the first whole scan of the run. */
    void (*lost)(void *ctx, const char *reason);
    /* The first whole scan after a loss, before its scan call. */
    void (*back)(void *ctx);
    /* Some 50 times a second, whatever the scanner does. */
    void (*tick)(void *ctx);
};
enum { LIVE_STOPPED = 0, LIVE_FAILED = 1 };
/* Connects and scans until *stop is set (LIVE_STOPPED, the laser off), or
 * until what no new connection can mend: a scanner with other parameters
 * than the first, no memory, a call's false (LIVE_FAILED, after a message).
 * Any other failure, connection or scan, is named with its reason and
 * followed by a new connection after a wait that doubles from 0.25 s to 4 s,
 * back to 0.25 s once a whole scan came. */
int runlive(const scannerline *line, const livecalls *calls, volatile sig_atomic_t *stop);

/* ---- events.cpp: the events, their stream and the commands ------------- */

/* One report under the viewer's rule. */
struct watchevent {
    long long frame;  /* from 0 */
    int step;
    int x, y;         /* mm, sensor frame */
    std::string time; /* watch: when its scan was read, UTC; serve: its stamp, a JSON number of seconds */
    bool seconds;     /* time is serve's number */
};

/* The zone events that watch writes as lines and serve publishes. */
enum eventkind { EVENT_LEARNING, EVENT_LEARNED, EVENT_ENTERED, EVENT_CLEARED, EVENT_LOST, EVENT_BACK, EVENT_STATE };
struct zoneevent {
    eventkind kind;
    std::string time;               /* utcnow() */
    long long frame = 0;            /* learned, entered, cleared: the scan, from 0 */
    std::string zone;               /* entered, cleared */
    std::vector<std::string> names; /* learned: the zones; state: the zones, beside states */
    std::vector<std::string> states; /* state: "clear", "occupied" or "unknown", one a name */
    int points = 0;                 /* entered: the object's foreground points */
    int step = 0, x = 0, y = 0, range = 0; /* entered: its point nearest the scanner; mm */
    double seconds = 0;             /* cleared: how long the zone was occupied */
    std::string reason;             /* scanner_lost */
};
/* A zone's visit: from its entered event to its cleared one. */
struct zonevisit {
    bool open = false;
    long long scan = 0; /* scans read when it was entered (a count that --loop does not restart) */
    double at = 0;      /* seconds, any clock, when it was entered */
};
/* What a zone's change makes of its visit: entered when the zone becomes
 * occupied outside a visit, cleared when it becomes clear within one (its
 * seconds by the clock live, by the scans and their period otherwise);
 * false when it makes no event. e's kind and fields are set, its frame,
 * zone and time left to the caller. */
bool visitevent(zonevisit *v, const zonechange &c, long long scan, double now, bool live, double period,
                zoneevent *e);
/* "entered", "scanner_lost", ...: the event's "event" value. */
const char *eventkindname(eventkind k);
/* The event as one JSON object, its keys in a fixed order, no newline. */
std::string eventjson(const zoneevent &e);
/* The report as one JSON object, no newline: as watch writes it, the time a
 * string after the point; as serve publishes it, the time a number and the
 * keys in name order, which its clients have had from the start. */
std::string reportjson(const watchevent &ev);

/* Standard output or a file, written without waiting on a slow reader. */
struct eventsink {
    std::string name;
    int fd;
    std::string backlog;   /* lines the reader has not taken yet */
    long long dropped = 0; /* lines dropped while it was too far behind */
    bool failed = false;
    int error = 0;
};
/* null: standard output. false after a message. */
bool openevents(eventsink *e, const char *name);
/* One line held for the next flushevents (a frame's lines go out in one
 * write), or dropped while the reader is too far behind: false once the
 * stream has failed (after a message). */
bool writeevent(eventsink *e, const std::string &line);
/* What is held, as far as the reader takes it now, without waiting. */
bool flushevents(eventsink *e);
/* The rest, waiting for the reader at most 2 s and not past a stop; then
 * closed. The events that did not reach the reader (after a message
 * counting them), 0 when all did or the stream had already failed. */
long long closeevents(eventsink *e, volatile sig_atomic_t *stop);

/* A command run on events without waiting for it, each in a process group
 * of its own; while COMMANDS_AT_ONCE are still running (a group counts
 * while any process of it lives), an event starts none, and that is said
 * at most once a second with a count. */
enum { COMMANDS_AT_ONCE = 4 };
struct commandrunner {
    std::vector<std::string> words; /* empty: no command */
    struct child {
        int pid;          /* and its group's id */
        std::string what; /* the event, for messages */
        bool leaderdone;  /* the command itself has ended */
        bool stopped;     /* stopped by us at the end */
    };
    std::vector<child> running;
    long long skipped = 0;  /* events that started none, not yet said */
    double skipnoted = -10; /* when that was last said, monotonic s */
};
/* A command line split into words as a shell would split plain text with
 * quotes and backslashes, and nothing else; false when a quote is open or
 * there is no word. */
bool splitwords(const char *text, std::vector<std::string> *words);
/* Starts the command with vars ("VARDELLO_...=value") in its environment
 * in place of any VARDELLO_ variable of ours; what names the event in
 * messages. */
void runcommand(commandrunner *c, const std::vector<std::string> &vars, const std::string &what);
/* Collects the commands that have ended, naming any that failed. */
void reapcommands(commandrunner *c);
/* The end of a run: waits 2 s for the commands still running, then stops
 * their groups (TERM, and KILL a second later). */
void endcommands(commandrunner *c);

/* ---- the subcommands: each returns the exit status ---------------------- */

int recinfo(int argc, char **argv);
int reccheck(int argc, char **argv);
int reccsv(int argc, char **argv);
int reccut(int argc, char **argv);
int recsegments(int argc, char **argv);
int recimportcarmen(int argc, char **argv);
/* serve.cpp: the live view for Foxglove and the browser. */
int recserve(int argc, char **argv);
int recrecord(int argc, char **argv);
int recwatch(int argc, char **argv);
/* bridge.cpp: they run the ROS bag bridge, or say how to get it. */
int rectorosbag(int argc, char **argv);
int recfromrosbag(int argc, char **argv);
/* rosbag.cpp, the bridge's own work, with the ROS bag library. */
int bagfromrecording(int argc, char **argv);
int recordingfrombag(int argc, char **argv);
/* mcapconvert.cpp */
int rectomcap(int argc, char **argv);
int recfrommcap(int argc, char **argv);

#endif
