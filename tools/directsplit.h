/*
 * The split as it reads without shortcuts, psdistance at every point: the
 * reference that pla must match record for record, and the "before" figure of
 * the benchmark. Kept apart from pla's own code so that it checks it.
 */
#ifndef DIRECTSPLIT_H
#define DIRECTSPLIT_H

#include <cstdio>
#include <cstdlib>

#include "Vardello.h"

inline void directsplit(pelement to_split, double maxerror)
{
    int primo = to_split->firstpoint;
    int ultimo = to_split->lastpoint;
    segment tratto = {coords[primo], coords[ultimo]};
    double maxdistance = 0.0;
    int maxdistanceindex = primo;
    for (int i = primo; i <= ultimo; ++i) {
        double temp = psdistance(coords[i], tratto);
        if (temp > maxdistance) {
            maxdistance = temp;
            maxdistanceindex = i;
        }
    }
    if (!(maxdistance > maxerror))
        return;
    pelement nuovo = (pelement)malloc(sizeof *nuovo);
    if (!nuovo) {
        perror("allocazione fallita!");
        return;
    }
    nuovo->lastpoint = to_split->lastpoint;
    to_split->lastpoint = maxdistanceindex;
    nuovo->firstpoint = maxdistanceindex;
    nuovo->ordnum = ++numelements;
    nuovo->pnextl = to_split->pnextl;
    nuovo->pnextr = nullptr;
    to_split->pnextl = nuovo;
    directsplit(to_split, maxerror);
    directsplit(nuovo, maxerror);
}

#endif
