/*
 * Vardello's map: the shared records, the program-wide scan state (unit and
 * writer of each), the fixed values, and the operations of every module,
 * grouped under the file that defines them. The core (every module down to
 * src/zone) knows no window: the tools link it alone, and only the modules
 * from src/usage on, linked by the viewer, include SDL and OpenGL.
 */
#ifndef VARDELLO_H
#define VARDELLO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "urg_sensor.h"

/* The window's records, named here and defined by SDL for the modules that draw. */
struct SDL_Surface;
union SDL_Event;

/* ---- Fixed values -------------------------------------------------------- */

#define SENSOR_PORT "/dev/ttyACM0"
#define SENSOR_BAUD 115200
#define WINDOW_TITLE "Tessival1"
#define WINDOW_ICON_TITLE "tsvl"
enum {
    WINDOW_WIDTH = 1200,     /* pixels */
    WINDOW_HEIGHT = 800,
    VIEW_WIDTH = 12000,      /* mm: one pixel is 10 mm */
    VIEW_HEIGHT = 8000,
    MM_PER_PIXEL = VIEW_WIDTH / WINDOW_WIDTH,
    SENSOR_X = 6000,         /* sensor's place in the window's world, mm */
    SENSOR_Y = 3000,
    SENSOR_PHI = 90,         /* sensor's heading on screen, degrees */
    DEFAULT_LOOPS = 100,
    DEFAULT_MAXHOLE = 5,
    MIN_FIRST_DISTANCE = 100,  /* mm: nearer first readings are holes */
    REPLAY_PAUSE_US = 50000,
    ZONE_CLOSE_DISTANCE = 250, /* mm */
    ZONE_SLOTS = 10,           /* vertex slots, the closing press included */
    LEARNING_POINTS = 2000,
    MATRIX_SIDE = 8000,        /* cells, one per mm, on each side of matrice */
    /* Scan steps on either side of a point whose cells must also be unmarked
     * for it to be reported. */
    OBSTACLE_NEIGHBOURS = 4,
    /* The cell the per-point watch line shows: that of the point (540, -540). */
    WATCH_ROW = 539,
    WATCH_COLUMN = 7460,
    /* Half-sides of the square markers, mm. */
    POINT_MARKER = 5,          /* a scan point, and a segment's end over it */
    CORNER_MARKER = 10,        /* a zone corner */
    OBSTACLE_MARKER = 20,      /* a reported obstacle */
    /* Largest distance_max_ a recording may claim: keeps the range-ring loop
     * to at most 100 rings and far from integer overflow. */
    DISTANCE_MAX_LIMIT = 100000,
    /* Step angles beyond a full turn either way come only from a damaged
     * parameter record, and would make the field-of-view arc unbounded. */
    ANGLE_LIMIT = 360,
    /* Widest step range a source may measure: bounds the depth of the split
     * and of the segment tree, and the cost of ordering a frame's segments. */
    STEP_LIMIT = 16384
};
#define SPLIT_TOLERANCE 70.0   /* mm */
#define RADIAL_TOLERANCE 5.0   /* degrees */
#define PI_APPROX 3.141592653589

/* ---- Records ------------------------------------------------------------- */

typedef struct {
    int x; /* mm */
    int y; /* mm */
} point;
typedef point *ppoint;

typedef struct {
    point startpoint;
    point endpoint;
} segment;

/* One extracted segment over the steps firstpoint..lastpoint. */
typedef struct lato {
    int ordnum;          /* 0 marks a segment to drop; otherwise only non-zero matters */
    int firstpoint;      /* step index, inclusive */
    int lastpoint;       /* step index, inclusive */
    point centerpoint;   /* mm */
    float length;        /* mm */
    float angle;         /* radians, from the nearer end to the farther */
    float radial;        /* radians, bearing of centerpoint */
    struct lato *pnextl; /* list: next; tree: left child */
    struct lato *pnextr; /* list: null; tree: right child */
} lato;
typedef lato *pelement;

/* What the frame loop (src/chain) does besides the conversion. */
enum {
    FRAME_FILTER = 1,   /* the hole filter first, with maxhole */
    FRAME_ZONE = 2,     /* each point's zone step, with its console lines (zonepoint) */
    FRAME_QUIETZONE = 4 /* the same without them (zonecheck) */
};
/* One frame of the scan in data, taken a step at a time: framebegin,
 * framenext for each point, framechain, frameend. */
typedef struct {
    int steps;    /* FRAME_ values asked */
    int maxhole;  /* with FRAME_FILTER */
    int i;        /* the step framenext just took into coords */
    int reported; /* its zone step reported it (0 without one) */
    /* After framechain, until frameend: the kept segments. */
    pelement *kept;   /* in step order (linesarray); null when the array could not be had */
    int count;        /* segments kept (numelements) */
    pelement tree;    /* the same segments as the ordered tree (lineslist) */
    pelement longest; /* null when none is longer than 0 */
    int made;         /* segments made before ordering, or -1 */
    /* The loop's own. */
    int next, last; /* the next step to take; the scan's last */
    bool chained;   /* the segments are held until frameend */
} framestep;

/* ---- Program-wide state (all zero at start) ------------------------------ */

/* Hot loops built twice, for AVX2 and for any x86-64, the loader choosing
 * one at start. Not under ThreadSanitizer, whose run-time is not up yet when
 * the loader runs the choice. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define AVX2_CLONES
#endif

/* The recording tool's build of the core gives each thread its own scan and
 * segment state, so that its worker threads each run the chain; everywhere
 * else, the viewer included, these are plain program-wide variables. */
#ifdef VARDELLO_STATE_PER_THREAD
#define PER_THREAD thread_local
#else
#define PER_THREAD
#endif

extern urg_t urg;               /* sensor record: connect (live) or recording header */
extern urg_parameter_t params;  /* sensor parameters: same writers */
extern int data_max;            /* entries of data and coords; set once at start-up */
extern float angleMin;          /* degrees: angle of params.area_min_ minus 90 */
extern float angleMax;          /* degrees: angle of params.area_max_ minus 90 */
extern PER_THREAD long *data;              /* mm per step, 0 = missing; refilled each frame */
extern PER_THREAD ppoint coords;           /* mm per step, sensor frame; rewritten each frame by the chain */
extern int currentx, currenty, currentphi; /* pose carried by a recording */
extern PER_THREAD pelement lineslist;      /* this frame's segment list, later tree root */
extern PER_THREAD int numelements;         /* segment counter; carries over between frames */
extern PER_THREAD pelement *linesarray;    /* kept segments in step order, one frame */
extern float mouse_x[ZONE_SLOTS]; /* safety-zone vertices, sensor frame, mm */
extern float mouse_y[ZONE_SLOTS];
/* The zone's state, in the zone module beneath the driver and the renderer
 * that write and read it, so that every program shares it. */
extern int q;                   /* zone vertices entered */
extern int a;                   /* non-zero once the zone is closed */
extern int nVert;               /* zone vertex count for the polygon test */
extern int b;                   /* in-zone points since the zone closed */
/* Background occupancy at 1 mm, [x][y]: 1 where learned or reported. Static
 * and never cleared: only the touched pages become resident. */
extern int matrice[MATRIX_SIDE][MATRIX_SIDE];
/* Non-zero once every measured step of coords has held a point. */
extern int coordsfilled;

/* What the last zone pass found to draw: the slots with a corner marker and
 * the pairs of slots joined by an edge. */
typedef struct {
    int marked[ZONE_SLOTS + 1];
    int markers;
    int edges[ZONE_SLOTS][2];
    int lines;
} zoneoutline;
extern zoneoutline zoneshape;   /* written by zonepass, drawn by drawzone */

/* ---- src/state: the program-wide state ----------------------------------- */

/* Makes p the scanner in use, with no device behind it, as a recording's
 * header would: params and the connection record's copy, and entries
 * (usually area_max_ + 1) as data_max. */
void usescanner(const urg_parameter_t *p, int entries);

/* ---- src/recording: the recording format --------------------------------- */

enum { RECORD_WRITTEN = 0, RECORD_FAILED = -1 };
/* The header and one frame of the scan in data, for the scanner in use:
 * RECORD_WRITTEN when everything reached the file. */
int recordheader(FILE *outfile);
int recordframe(FILE *outfile);

/* ---- src/urg: the scan source -------------------------------------------- */

enum { URG_CONNECTED = 0, URG_FAILED = 1 };
int initURG(const char *port);
/* The same over TCP, for a scanner on Ethernet. */
int initURGtcp(const char *host, int port);
/* What getscan and readframe give. */
enum { SCAN_READY = 0, SCAN_NONE = 1, SCAN_ENDED = 2 };
/* SCAN_READY: scan in data; SCAN_NONE: no scan; SCAN_ENDED: the recording has ended. */
int getscan(FILE *infile);
/* The next frame record of a recording, as getscan reads it but without the
 * pause. */
int readframe(FILE *infile);
/* A frame record's n ranges, 32-bit little-endian in bytes, as readframe stores them. */
void widenranges(const unsigned char *bytes, long *ranges, int n);
/* What readheader gives: accepted, or the number of the format message. */
enum {
    HEADER_ACCEPTED = 0,
    FORMAT_START = 1,      /* no connection record's size line first */
    FORMAT_PARAMETERS = 2, /* the connection record cut, or no parameter record's size line */
    FORMAT_FRAME = 3,      /* a frame's count line that is not the scan length (readframe) */
    FORMAT_UNUSABLE = 4    /* a header that is whole but cannot be processed */
};
int readheader(FILE *infile);
/* The connection record image for a new recording's header: as it was read
 * from a recording, or packed from urg when live. */
void urgimage(unsigned char image[URG_T_IMAGE_SIZE]);
/* Releases what the replay keeps between frames and forgets the loaded image. */
void closescan(void);

/* ---- src/filter ---------------------------------------------------------- */

void filterholes(int maxhole, int mindistance);
pelement filter_radials(pelement to_split, double maxerror);

/* ---- src/pla ------------------------------------------------------------- */

void pla(pelement to_split, double maxerror);

/* ---- src/utils ----------------------------------------------------------- */

double sqr(double x);
double ppdistance(point p1, point p2);
double psdistance(point p, segment s);
int pointInPolygon(int nvert, const float *vertx, const float *verty, int testx, int testy);
/* Whole degrees in radians, with the program's pi. */
double radians(int deg);
/* Kept for the design's sake: nothing calls these. */
double max(double x, double y);
double min(double x, double y);
int maxMouse(int c1, int c2, int c3, int c4);
int minMouse(int c1, int c2, int c3, int c4);
void testpsdistance(void);
pelement clean_list(pelement to_clean);
pelement insert_node(pelement treeroot, pelement toinsert);
void createlinesarray(pelement lineslist);
void insertelements(pelement curpointer);
void destroytree(pelement curpointer);
/* A segment record, and its release: records come from a frame-sized pool
 * that is used again once every record taken from it has been released;
 * beyond it, and for any record of malloc's, from malloc and free. */
pelement takerecord(void);
void releaserecord(pelement record);
/* The threaded core's large arrays of a module, made on a thread's first
 * use of them, so that a thread that never runs the chain carries only a
 * pointer: a zeroed block of size bytes, released when the thread ends.
 * Null, reported as any allocation failure and *failed set, when it cannot
 * be had: the module then goes its slower way, with the same results. The
 * plain core keeps those arrays static. */
#ifdef VARDELLO_STATE_PER_THREAD
void *threadspace(size_t size, bool *failed);
#endif
/* A window press's row and column as the sensor frame's x and y, mm. */
int traduci_coordX(int num);
int traduci_coordY(int num);

/* ---- src/extractfeatures ------------------------------------------------- */

/* The longest kept segment of linesarray, or null when none is longer than 0. */
pelement longestsegment(void);

/* ---- src/chain: from a scan to its segments ------------------------------ */

/* Step i's point in the sensor frame, truncated toward zero. */
point steppoint(int i);
/* Every measured step's point at once: step params.area_min_ + k in out[k]. */
void steppoints(ppoint out);
/* A new whole-scan record for this frame, or null (reported) when none can be had. */
pelement newscanrecord(void);
/* The segment stages on the points in coords: the whole-scan record, the
 * split, the radial filter, the ordering and the choice of the longest
 * (into *longest, when asked). Leaves the tree in lineslist and the array in
 * linesarray; gives the segments made before ordering, or -1 (reported) when
 * the whole-scan record could not be had. */
int segmentchain(pelement *longest);
/* The frame loop, a frame of the scan in data without a window in the
 * frame's order. framebegin runs the hole filter (when asked) and the
 * conversion: without a zone step the points go straight into coords,
 * with one they are kept apart, since the zone's obstacle step reads the
 * previous scan's points after i. framenext takes the next step's point
 * into coords and runs its zone step, setting i and reported; 0 when the
 * scan is done. framechain takes any points not yet taken, runs
 * segmentchain and fills the kept segments; it gives what segmentchain
 * gives. frameend releases the segments, whether or not framechain ran or
 * failed. */
void framebegin(framestep *f, int steps, int maxhole);
int framenext(framestep *f);
int framechain(framestep *f);
void frameend(framestep *f);
/* Releases this frame's tree and array. */
void releasesegments(void);

/* ---- src/zone: the safety zone's vertices, learning and detection -------- */

/* A press at the window's pixel (column, row) by the vertex-entry rule;
 * contaClick is the caller's press counter. */
void zonepress(int column, int row, int *contaClick);
/* The zone pass: nVert, whether the zone has closed (a), and zoneshape. */
void zonepass(void);
/* Step i's watch line, then learning or the obstacle report for its point:
 * 1 when it was reported. */
int obstaclestep(int i);
/* The same learning and report without the console lines. */
int obstaclecheck(int i);
/* A scan point's zone work as every frame does it: the pass, then the step. */
int zonepoint(int i);
/* The same, silent: for a program whose output is the reports alone. */
int zonecheck(int i);

/* ---- src/usage: the command line ----------------------------------------- */

/* What the command line asks for. */
typedef struct {
    const char *input_filename;  /* null: live */
    const char *output_filename; /* null: no recording */
    int loops;
    int maxhole;
} options;
enum { OPTIONS_RUN = 0, OPTIONS_HELP = 1, OPTIONS_BAD = 2 };
int parseoptions(int argc, char **argv, options *opts);
void usage(void);

/* ---- src/graphic --------------------------------------------------------- */

struct SDL_Surface *initSDL(const char *long_title, const char *short_title);
void initGL(void);
void eraseall(struct SDL_Surface *screen);
void drawsegment(pelement segmenttodisplay, float red, float green, float blue, float alpha);
void displaytree(pelement curpointer);
/* Draws the longest kept segment of linesarray again, in white. */
void extractfeatures(void);
/* Kept for the design's sake: nothing calls these. */
void drawtriangle(point center, float angle, float red, float green, float blue, float alpha);
void stampatutto(const char *stringa);
/* The filled square marker of half-side h centred on (x, y). */
void drawsquare(int x, int y, int h);
/* Its four corners, in the order every marker uses, inside a GL_QUADS batch. */
void squarecorners(int x, int y, int h);

/* ---- src/render ---------------------------------------------------------- */

void render(struct SDL_Surface *screen, int xsensor, int ysensor, int phisensor);
/* The zone pass, and the safety zone drawn as it found it. */
void drawzone(void);
/* Step i's obstacle step, and the green square of a report. */
void checkobstacle(int i);
/* Applies one window event to the safety zone: a left-button press becomes
 * the next vertex. contaClick is the driver's press counter. */
void vertexentry(const union SDL_Event *event, int *contaClick);

/* ---- src/Vardello: the driver -------------------------------------------- */

/* The scanner in use's header and the scan in data as a frame, through the
 * recording module: RECORD_WRITTEN when everything reached the file. */
int writeheader(FILE *outfile);
int writeframe(FILE *outfile);

#endif
