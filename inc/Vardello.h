/*
 * Vardello's map: the shared records, the program-wide scan state (unit and
 * writer of each), the fixed values, and the operations of every module,
 * grouped under the file that defines them.
 */
#ifndef VARDELLO_H
#define VARDELLO_H

#include <cstdio>

#include <SDL.h>

#include "urg_sensor.h"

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

/* ---- Program-wide state (all zero at start) ------------------------------ */

extern urg_t urg;               /* sensor record: connect (live) or recording header */
extern urg_parameter_t params;  /* sensor parameters: same writers */
extern int data_max;            /* entries of data and coords; set once at start-up */
extern float angleMin;          /* degrees: angle of params.area_min_ minus 90 */
extern float angleMax;          /* degrees: angle of params.area_max_ minus 90 */
extern long *data;              /* mm per step, 0 = missing; refilled each frame */
extern ppoint coords;           /* mm per step, sensor frame; rewritten by render */
extern int currentx, currenty, currentphi; /* pose carried by a recording */
extern pelement lineslist;      /* this frame's segment list, later tree root */
extern int numelements;         /* segment counter; carries over between frames */
extern pelement *linesarray;    /* kept segments in step order, one frame */
extern float mouse_x[10];       /* safety-zone vertices, sensor frame, mm */
extern float mouse_y[10];
extern int q;                   /* zone vertices entered (driver module) */
extern int a;                   /* non-zero once the zone is closed (render module) */
extern int nVert;               /* zone vertex count for the polygon test (render module) */
extern int b;                   /* in-zone points since the zone closed (render module) */
/* Background occupancy at 1 mm, [x][y]: 1 where learned or reported (render
 * module). Static and never cleared: only the touched pages become resident. */
extern int matrice[MATRIX_SIDE][MATRIX_SIDE];
/* Non-zero once every measured step of coords has held a point (render module). */
extern int coordsfilled;

/* ---- src/Vardello: the driver -------------------------------------------- */

/* What the command line asks for. */
typedef struct {
    const char *input_filename;  /* null: live */
    const char *output_filename; /* null: no recording */
    int loops;
    int maxhole;
} options;
enum { OPTIONS_RUN = 0, OPTIONS_HELP = 1, OPTIONS_BAD = 2 };
int parseoptions(int argc, char **argv, options *opts);
/* Each returns 0 when everything reached the file, -1 otherwise. */
int writeheader(FILE *outfile);
int writeframe(FILE *outfile);
/* Applies one window event to the safety zone: a left-button press becomes
 * the next vertex. contaClick is the driver's press counter. */
void vertexentry(const SDL_Event *event, int *contaClick);

/* ---- src/usage ----------------------------------------------------------- */

void usage(void);

/* ---- src/urg: the scan source -------------------------------------------- */

int initURG(const char *port);
/* 0: scan in data; 1: no scan; 2: the recording has ended. */
int getscan(FILE *infile);
/* The next frame record of a recording, as getscan reads it but without the
 * pause: the same 0, 1 or 2. */
int readframe(FILE *infile);
/* 0: header accepted; 1 to 4: the number of the format message. */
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

double sqr(double a);
double ppdistance(point p1, point p2);
double psdistance(point p, segment s);
int pointInPolygon(int nvert, const float *vertx, const float *verty, int testx, int testy);
double max(double a, double b);
double min(double a, double b);
int maxMouse(int c1, int c2, int c3, int c4);
int minMouse(int c1, int c2, int c3, int c4);
void testpsdistance(void);
pelement clean_list(pelement to_clean);
pelement insert_node(pelement treeroot, pelement toinsert);
void createlinesarray(pelement lineslist);
void insertelements(pelement curpointer);
void destroytree(pelement curpointer);
int traduci_coordX(int num);
int traduci_coordY(int num);

/* ---- src/extractfeatures ------------------------------------------------- */

/* The longest kept segment of linesarray, or null when none is longer than 0. */
pelement longestsegment(void);
void extractfeatures(void);

/* ---- src/graphic --------------------------------------------------------- */

SDL_Surface *initSDL(const char *long_title, const char *short_title);
void initGL(void);
void eraseall(SDL_Surface *screen);
void drawsegment(pelement segmenttodisplay, float red, float green, float blue, float alpha);
void displaytree(pelement curpointer);
void drawtriangle(point center, float angle, float red, float green, float blue, float alpha);
void stampatutto(const char *stringa);
/* The filled square marker of half-side h centred on (x, y). */
void drawsquare(int x, int y, int h);
/* Its four corners, in the order every marker uses, inside a GL_QUADS batch. */
void squarecorners(int x, int y, int h);

/* ---- src/render ---------------------------------------------------------- */

void render(SDL_Surface *screen, int xsensor, int ysensor, int phisensor);
/* Step i's point in the sensor frame, truncated toward zero. */
point steppoint(int i);
/* Every measured step's point at once: step params.area_min_ + k in out[k]. */
void steppoints(ppoint out);
/* A new whole-scan record for this frame, or null (reported) when none can be had. */
pelement newscanrecord(void);
/* Draws the safety zone and works out nVert and whether it has closed (a). */
void drawzone(void);
/* Step i's watch line, then learning or the obstacle report for its point. */
void checkobstacle(int i);

#endif
