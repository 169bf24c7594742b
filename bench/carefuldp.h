/*
 * The peer the split is measured against: a careful iterative Douglas-Peucker
 * written apart from the program's code, on the same points. An explicit
 * stack, squared distances to the segment compared against the squared
 * tolerance, and no square root or division in the inner loop: every squared
 * distance is kept multiplied by the chord's squared length, which is the
 * squared cross product itself between the ends.
 */
#ifndef CAREFULDP_H
#define CAREFULDP_H

#include <vector>

#include "Vardello.h"

/* The kept vertices of p[first..last], in order, both ends included. stack
 * and vertices are the caller's, so that a run allocates nothing once they
 * have grown. */
inline void carefuldp(const point *p, int first, int last, double tolerance, std::vector<int> &stack,
                      std::vector<int> &vertices)
{
    vertices.clear();
    vertices.push_back(first);
    stack.clear();
    stack.push_back(last);
    int from = first;
    const double tolerance2 = tolerance * tolerance;
    while (!stack.empty()) {
        int to = stack.back();
        double ax = p[from].x, ay = p[from].y, bx = p[to].x, by = p[to].y;
        double ux = bx - ax, uy = by - ay;
        double length2 = ux * ux + uy * uy;
        /* Coinciding ends: the distance to their one point, unscaled. */
        double scale = length2 > 0 ? length2 : 1.0;
        double best = 0.0;
        int farthest = from;
        for (int i = from + 1; i < to; ++i) {
            double dx = p[i].x - ax, dy = p[i].y - ay;
            double t = dx * ux + dy * uy;
            double key;
            if (t <= 0) {
                key = (dx * dx + dy * dy) * scale;
            } else if (t >= length2) {
                double ex = p[i].x - bx, ey = p[i].y - by;
                key = (ex * ex + ey * ey) * scale;
            } else {
                double c = dx * uy - dy * ux;
                key = c * c;
            }
            if (key > best) {
                best = key;
                farthest = i;
            }
        }
        if (best > tolerance2 * scale) {
            stack.push_back(farthest);
        } else {
            vertices.push_back(to);
            stack.pop_back();
            from = to;
        }
    }
}

#endif
