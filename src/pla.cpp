/*
 * Segment extraction: the scan as a chain of points, split recursively at the
 * point farthest from the chord until every piece lies within the tolerance.
 * The search settles most points in exact integers and hands psdistance only
 * the few whose comparisons are too close to call, so the split it finds is
 * the one psdistance alone would find, bit for bit.
 */
#include "Vardello.h"

#include <cstdlib>

namespace {

/* Coordinates of smaller magnitude keep every integer below within 64 bits:
 * differences under 2^30, squares under 2^60, and their sums under 2^63. */
const long long FAST_LIMIT = 1LL << 29;

/* Shrinks the maximum times the chord's length, or the maximum squared, just
 * enough to stay below the exact product through every rounding, so that a
 * cross product or squared distance at or under it is certainly no farther
 * than the maximum. */
const double BELOW_PRODUCT = 1.0 - 1.0 / (1LL << 40);

bool fastrange(int primo, int ultimo)
{
    for (int i = primo; i <= ultimo; ++i)
        if (coords[i].x <= -FAST_LIMIT || coords[i].x >= FAST_LIMIT || coords[i].y <= -FAST_LIMIT ||
            coords[i].y >= FAST_LIMIT)
            return false;
    return true;
}

/* psdistance at every point; strict, so of equal distances the lowest index wins. */
int farthestdirect(int primo, int ultimo, double *maxdistance)
{
    segment tratto = {coords[primo], coords[ultimo]};
    *maxdistance = 0.0;
    int maxdistanceindex = primo;
    for (int i = primo; i <= ultimo; ++i) {
        double temp = psdistance(coords[i], tratto);
        if (temp > *maxdistance) {
            *maxdistance = temp;
            maxdistanceindex = i;
        }
    }
    return maxdistanceindex;
}

/* The same search with psdistance's value found without its square roots
 * wherever the outcome is certain.
 *
 * psdistance picks its formula with |PB|^2 > |PA|^2 + |AB|^2 and
 * |PA|^2 > |PB|^2 + |AB|^2 on squared square roots. Exactly, the two sides
 * differ by -2 dot and -2 rest, with dot = (P-A).(B-A) and rest = (P-B).(A-B);
 * the roundings move them by under 7 * 2^-53 * S, S = |PA|^2 + |PB|^2 + |AB|^2.
 * Where |dot| and |rest| exceed S / 2^41 the signs decide the formula; nearer,
 * psdistance itself does. Between the ends its value is fl(|cross|) / |AB|, the
 * cross product being exact here in 64 bits; beyond them it is a distance to
 * an end, a square root that is skipped when the exact integer square is
 * certainly no larger than the maximum's. */
int farthestfast(int primo, int ultimo, double *maxdistance)
{
    point pa = coords[primo], pb = coords[ultimo];
    segment tratto = {pa, pb};
    double ab = ppdistance(pa, pb);
    long long ux = (long long)pb.x - pa.x, uy = (long long)pb.y - pa.y;
    long long ab2 = ux * ux + uy * uy;
    *maxdistance = 0.0;
    int maxdistanceindex = primo;
    /* Cross products and squared distances up to these cannot beat the maximum. */
    long long skipcross = 0, skipsquare = 0;
    /* Above S / 2^41 for every point between the ends with a cross product up
     * to skipcross: there |PA|^2 < |AB|^2 + maximum^2, so S < 4 |AB|^2 + 2 maximum^2. */
    long long quickslack = (ab2 >> 39) + 2;
    /* The chord's own ends are at distance 0 from it, which never beats 0. */
    for (int i = primo + 1; i < ultimo; ++i) {
        point p = coords[i];
        long long px = (long long)p.x - pa.x, py = (long long)p.y - pa.y;
        long long dot = px * ux + py * uy;
        long long cross = px * uy - py * ux;
        if (cross < 0)
            cross = -cross;
        /* Most points: between the ends and no farther than the maximum. */
        if (cross <= skipcross && dot > quickslack && dot < ab2 - quickslack)
            continue;
        long long ap2 = px * px + py * py;
        double temp;
        if (ab2 == 0) {
            /* Coinciding ends: psdistance is the distance to them. */
            if (ap2 <= skipsquare)
                continue;
            temp = ppdistance(p, pa);
        } else {
            long long rest = ab2 - dot;
            long long bp2 = ap2 + rest - dot;
            /* S / 2^41, as (S / 2) / 2^40 with S / 2 = |PA|^2 + rest. */
            long long slack = (ap2 + rest) >> 40;
            if (dot > slack && rest > slack) {
                if (cross <= skipcross)
                    continue;
                temp = (double)cross / ab;
            } else if (dot < -slack) {
                if (ap2 <= skipsquare)
                    continue;
                temp = ppdistance(p, pa);
            } else if (dot > slack && rest < -slack) {
                if (bp2 <= skipsquare)
                    continue;
                temp = ppdistance(p, pb);
            } else if (ap2 == 0 || bp2 == 0) {
                continue; /* on an end: at distance 0, like the ends themselves */
            } else {
                temp = psdistance(p, tratto);
            }
        }
        if (temp > *maxdistance) {
            *maxdistance = temp;
            maxdistanceindex = i;
            /* Truncation keeps them at or below the shrunk products. */
            skipcross = (long long)(*maxdistance * ab * BELOW_PRODUCT);
            skipsquare = (long long)(*maxdistance * *maxdistance * BELOW_PRODUCT);
            quickslack = (ab2 >> 39) + ((long long)(*maxdistance * *maxdistance) >> 40) + 2;
        }
    }
    return maxdistanceindex;
}

void split(pelement to_split, double maxerror, bool fast)
{
    int primo = to_split->firstpoint;
    int ultimo = to_split->lastpoint;
    double maxdistance;
    int maxdistanceindex = fast ? farthestfast(primo, ultimo, &maxdistance)
                                : farthestdirect(primo, ultimo, &maxdistance);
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
    split(to_split, maxerror, fast);
    split(nuovo, maxerror, fast);
}

} // namespace

void pla(pelement to_split, double maxerror)
{
    /* Far-off points, only from damaged ranges, take the direct way throughout. */
    split(to_split, maxerror, fastrange(to_split->firstpoint, to_split->lastpoint));
}
