/*
 * The structure of a ROS bag of format 2.0, checked before the bag library
 * parses it: the library trusts every length it reads. Knows nothing of the
 * library, so that it can be fuzzed on its own.
 */
#ifndef BAGCHECK_H
#define BAGCHECK_H

#include <cstddef>

enum { BAGCHECK_REASON = 160 }; /* bytes of a reason, its NUL included */

enum { BAG_WHOLE = 0, BAG_NOT = 1, BAG_DAMAGED = 2 };
/* BAG_WHOLE when the size bytes of a whole file are a bag whose records all
 * lie inside it and inside their record or chunk, with the fields the
 * library reads, and whose sensor_msgs/LaserScan messages on topic are whole
 * serialisations. Otherwise reason says where it is not: BAG_NOT when the
 * version line is not there. */
int checkbag(const unsigned char *bytes, size_t size, const char *topic, char reason[BAGCHECK_REASON]);

#endif
