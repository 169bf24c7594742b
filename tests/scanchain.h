/*
 * Everything a replayed frame does with its scan but drawing, in render's
 * order, for the tests and fuzz targets that push damaged input through the
 * whole chain; and a zone clicked in as the driver takes presses.
 */
#ifndef SCANCHAIN_H
#define SCANCHAIN_H

#include <cstdlib>
#include <cstring>

#include "Vardello.h"

/* With zone, each point also goes through the zone pass and the obstacle
 * step, as in render. */
inline void processframe(bool zone = false)
{
    framestep f;
    framebegin(&f, FRAME_FILTER | (zone ? FRAME_ZONE : 0), DEFAULT_MAXHOLE);
    while (framenext(&f))
        ;
    framechain(&f);
    frameend(&f);
}

/* A new zone from presses at the window's pixels (column, row), as
 * left-button clicks given to a program that has seen none yet. */
inline void clickzone(const int (*presses)[2], int n)
{
    std::memset(mouse_x, 0, sizeof mouse_x);
    std::memset(mouse_y, 0, sizeof mouse_y);
    q = a = b = nVert = 0;
    int contaClick = 0;
    for (int k = 0; k < n; ++k)
        zonepress(presses[k][0], presses[k][1], &contaClick);
}

#endif
