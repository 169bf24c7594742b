/*
 * The synthetic room the scene simulator scans: walls with a doorway, some
 * furniture and a person walking a loop or coming in as a visitor. One call
 * gives frame k's scan, with no files and no state, bit for bit the same on
 * every machine.
 */
#ifndef SCENE_H
#define SCENE_H

#include "urg_sensor.h"

/* ---- Fixed values -------------------------------------------------------- */

/* The room in the sensor's frame (x straight ahead, y to the left), mm. The
 * sensor stands off the centre: nearer the back wall and the left wall. */
enum {
    SCENE_FRONT_WALL = 4200,  /* x of the wall ahead */
    SCENE_BACK_WALL = -1800,  /* x of the wall behind */
    SCENE_LEFT_WALL = 2600,   /* y of the wall to the left */
    SCENE_RIGHT_WALL = -3400, /* y of the wall to the right */
    SCENE_NOISE_MAX = 6,      /* mm: no in-range reading is further off than this */
    SCENE_GAP_MIN = 1,        /* steps: width of a run of lost echoes */
    SCENE_GAP_MAX = 8,
    SCENE_WALK_SPEED = 1200,  /* mm/s of the walking person */
    SCENE_LEG_RADIUS = 60     /* mm */
};

/* How the person moves: round the loop through the room from the first frame
 * (SCENE_LOOP), or, given a frame number, as a visitor who stands down the
 * corridor until that frame, then walks in through the doorway (2.5 s later)
 * and from 3.5 s on paces the free floor ahead of the sensor. */
enum { SCENE_LOOP = -1 };

/* ---- Operations ---------------------------------------------------------- */

/* Fills p for the 240- or 270-degree scanner. 0, or -1 for any other width. */
int scene_preset(int degrees, urg_parameter_t *p);

/* Distance in mm from the sensor to the first surface along the bearing
 * degrees (counter-clockwise, 0 straight ahead) at frame: exact, without
 * noise, lost echoes or range limits; 0 when nothing is hit. */
double scene_range(const urg_parameter_t *p, int frame, double degrees);

/* Frame's scan as the scanner p reports it, into ranges[0..area_max_]: mm,
 * rounded, with noise; 0 outside area_min_..area_max_, outside
 * distance_min_..distance_max_, and for lost echoes. */
void scene_scan(const urg_parameter_t *p, int frame, unsigned seed, long *ranges);

/* The same two with the person walking as walk says. */
double scene_walkrange(const urg_parameter_t *p, int walk, int frame, double degrees);
void scene_walkscan(const urg_parameter_t *p, int walk, int frame, unsigned seed, long *ranges);

/* The centres of the person's two legs at frame, mm; each a circle of
 * SCENE_LEG_RADIUS. */
void scene_legs(const urg_parameter_t *p, int walk, int frame, double x[2], double y[2]);

/* ---- What a real scanner adds, and scripted visits ---------------------- */

/* A scanner's faults, on top of the exact ranges (all zero: none). */
struct scenenoise {
    double sigma;   /* mm: the Gaussian noise's standard deviation at least */
    double percent; /* ... and this share of the range where that is more, per cent */
    double drift;   /* mm: amplitude of a slow drift of every reading */
    double lost;    /* per cent of readings lost at random */
    int mixed;      /* non-zero: a beam across a depth edge reads either side or between */
};

enum {
    SCENE_DRIFT_PERIOD = 300, /* s: one swing of the drift */
    SCENE_MIXED_JUMP = 100,   /* mm: the depth step within one beam that makes an edge */
    SCENE_SCRIPT_START = 10   /* s: the first visit; the room is empty before */
};

/* Steps: half a beam's width, where the two rays go that find whether it
 * straddles an edge. Beams overlap, so an edge mixes one or two steps. */
const double SCENE_BEAM_HALF = 0.75;

/* The scripted visits, each repeated after a pause: walking through both
 * zones, standing in the stop zone for 30 s, a small object (a post 50 mm
 * across) left there for 20 s, standing 15 s in the warning zone beside the table that stands in
 * it; the tour runs the four in turn every two minutes. SCENE_VISIT_NONE:
 * the walker or the visitor of scene_walkscan. */
enum { SCENE_VISIT_NONE, SCENE_VISIT_WALK, SCENE_VISIT_STAND, SCENE_VISIT_OBJECT, SCENE_VISIT_WARN, SCENE_VISIT_TOUR };
/* The visit named, or -1. */
int scene_visitnamed(const char *name);
const char *scene_visitname(int visit);
/* The zones the visits are made for, as a zones file: "stop" and "warn"
 * ahead (the table's legs stand in "warn"), and "door", the corridor behind
 * the doorway where every visitor comes in, holding its walls, seen nearly
 * edge on, the doorway's edges and its far end (beyond the 240-degree
 * scanner's reach). */
const char *scene_zonesfile(void);

/* Frame's scan with the noise (null: scene_walkscan's) and, when visit is
 * not SCENE_VISIT_NONE, the scripted visitor instead of walk's person. */
void scene_scriptscan(const urg_parameter_t *p, int walk, int visit, const scenenoise *noise, int frame, unsigned seed,
                      long *ranges);

/* What step's beam meets at frame, exactly: the room's fixed surface, and
 * the visitor or the object when it stands nearer. */
struct scenetruth {
    double room;    /* mm; 0: nothing within reach of the ray */
    double visitor; /* mm; 0: the ray meets the room first */
    int whole;      /* the whole beam meets the visitor: no mixed reading */
};
void scene_scripttruth(const urg_parameter_t *p, int visit, int frame, int step, scenetruth *t);
/* The empty room's surface along the bearing, exactly; 0 when nothing is hit. */
double scene_roomrange(double degrees);
/* The standard deviation of a reading at range under noise, mm. */
double scene_sigma(const scenenoise *noise, double range);

#endif
