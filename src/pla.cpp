/*
 * Segment extraction: the scan as a chain of points, split recursively at the
 * point farthest from the chord until every piece lies within the tolerance.
 */
#include "Vardello.h"

#include <cstdlib>

void pla(pelement to_split, double maxerror)
{
    int primo = to_split->firstpoint;
    int ultimo = to_split->lastpoint;
    segment tratto = {coords[primo], coords[ultimo]};
    double maxdistance = 0.0;
    int maxdistanceindex = primo;
    /* Strict: of equal distances the lowest index wins. */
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
        /* The range stays one whole segment; extraction goes on elsewhere. */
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
    pla(to_split, maxerror);
    pla(nuovo, maxerror);
}
