/*
 * The background rule: each step's background learned, foreground points
 * grouped into objects, and each zone's state kept.
 */
#include "zones.h"
