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

#endif
