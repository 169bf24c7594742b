/*
 * Everything a replayed frame does with its scan but drawing, in render's
 * order, for the tests and fuzz targets that push damaged input through the
 * whole chain.
 */
#ifndef SCANCHAIN_H
#define SCANCHAIN_H

#include <cstdlib>

#include "Vardello.h"

inline void processframe(void)
{
    filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
    for (int i = params.area_min_; i <= params.area_max_; ++i)
        coords[i] = steppoint(i);
    lineslist = newscanrecord();
    if (!lineslist)
        return;
    pla(lineslist, SPLIT_TOLERANCE);
    lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
    lineslist = clean_list(lineslist);
    createlinesarray(lineslist);
    longestsegment();
    destroytree(lineslist);
    lineslist = nullptr;
    free(linesarray);
    linesarray = nullptr;
}

#endif
