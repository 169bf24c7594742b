/*
 * The program-wide scan state that every program shares, defined once, and
 * the one way to make a scanner the one in use without a device behind it.
 * The zone's own state lives in src/zone.
 */
#include "Vardello.h"

#include <cstring>

urg_t urg;
urg_parameter_t params;
int data_max;
float angleMin, angleMax;
PER_THREAD long *data;
PER_THREAD ppoint coords;
int currentx, currenty, currentphi;
PER_THREAD pelement lineslist;
PER_THREAD int numelements;
PER_THREAD pelement *linesarray;
float mouse_x[ZONE_SLOTS], mouse_y[ZONE_SLOTS];

void usescanner(const urg_parameter_t *p, int entries)
{
    /* A replay takes its step angles from the connection record's copy. */
    urg_parameter_t chosen = *p;
    std::memset(&urg, 0, sizeof urg);
    params = chosen;
    urg.parameters_ = chosen;
    urg.serial_.fd_ = -1;
    data_max = entries;
}
