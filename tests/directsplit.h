/*
 * The split as it reads without shortcuts: the distance of every point to the
 * chord by the formula itself, the farthest taken on a strict comparison. The
 * reference that pla must match record for record, and the "before" figure of
 * the benchmark. It shares no code with the program, psdistance included, so
 * that a fault there shows as a difference.
 */
#ifndef DIRECTSPLIT_H
#define DIRECTSPLIT_H

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Vardello.h"

/* The distance from p to the segment from..to: to an end when the foot of the
 * perpendicular falls beyond it, judged on the squares of the rounded
 * distances, else twice the triangle's area, exact, over the length; to the
 * one point of a chord whose ends coincide. */
inline double directdistance(point p, point from, point to)
{
    auto length = [](point u, point v) {
        double dx = (double)((long long)u.x - v.x), dy = (double)((long long)u.y - v.y);
        return std::sqrt(dx * dx + dy * dy);
    };
    double pa = length(p, from), pb = length(p, to), ab = length(from, to);
    if (pb * pb > pa * pa + ab * ab)
        return pa;
    if (pa * pa > pb * pb + ab * ab)
        return pb;
    if (ab == 0.0)
        return pa;
    __int128 twice = (__int128)from.x * to.y + (__int128)to.x * p.y + (__int128)p.x * from.y - (__int128)to.x * from.y -
                     (__int128)p.x * to.y - (__int128)from.x * p.y;
    double area = (double)(twice < 0 ? -twice : twice) * 0.5;
    return (area + area) / ab;
}

inline void directsplit(pelement to_split, double maxerror)
{
    int primo = to_split->firstpoint;
    int ultimo = to_split->lastpoint;
    double maxdistance = 0.0;
    int maxdistanceindex = primo;
    for (int i = primo; i <= ultimo; ++i) {
        double temp = directdistance(coords[i], coords[primo], coords[ultimo]);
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
