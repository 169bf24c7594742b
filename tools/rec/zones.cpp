/*
 * The zones file: reading and checking it, for both rules.
 */
#include "zones.h"
