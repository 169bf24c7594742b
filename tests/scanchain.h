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
 * step, as in render; their drawing goes nowhere without a GL context. */
inline void processframe(bool zone = false)
{
    filterholes(DEFAULT_MAXHOLE, MIN_FIRST_DISTANCE);
    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        coords[i] = steppoint(i);
        if (zone) {
            drawzone();
            checkobstacle(i);
        }
    }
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

/* A new zone from presses at the window's pixels (column, row), as
 * left-button clicks given to a program that has seen none yet. */
inline void clickzone(const int (*presses)[2], int n)
{
    std::memset(mouse_x, 0, sizeof mouse_x);
    std::memset(mouse_y, 0, sizeof mouse_y);
    q = a = b = nVert = 0;
    int contaClick = 0;
    for (int k = 0; k < n; ++k) {
        SDL_Event event = {};
        event.type = SDL_MOUSEBUTTONDOWN;
        event.button.button = SDL_BUTTON_LEFT;
        event.button.x = (Uint16)presses[k][0];
        event.button.y = (Uint16)presses[k][1];
        vertexentry(&event, &contaClick);
    }
}

#endif
