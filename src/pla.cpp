/*
 * Segment extraction: the scan as a chain of points, split at the point
 * farthest from the chord until every piece lies within the tolerance. The
 * pieces are worked through in list order, the lower half of a split first,
 * so that nothing nests however deep the split goes.
 *
 * The farthest point is the one psdistance alone would pick, bit for bit: the
 * search ranks the points by exact or closely bounded quantities and hands
 * psdistance only the point it found, or the few within a rounding of it.
 */
#include "Vardello.h"

#include <cstdlib>
#include <cstring>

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

/* ---- Points within 2^18 mm: the search in doubles, four points at a time --
 *
 * With every coordinate below 2^18 in magnitude, the differences and the dot
 * and cross products below are integers under 2^40, exact in a double. Their
 * signs then say which formula psdistance takes, except exactly on the
 * perpendicular through an end, where its formulas agree: its rounding of the
 * squared square roots moves a comparison by under 7 * 2^-53 * S, with
 * S = |PA|^2 + |PB|^2 + |AB|^2 < 24 * 2^36, less than one unit of the dot
 * product. Each point is ranked by the key D = d^2 |AB|^2 of its exact
 * distance d to the chord: cross^2 between the ends, and beyond an end
 * cross^2 + dot^2 (or + rest^2), which is the squared distance to that end
 * times |AB|^2. The key is rounded three times and psdistance lies within
 * 2^-51 of d, so a point whose key is below the largest by more than 2^-40 of
 * it is certainly nearer than the point with the largest; only the points
 * within that margin need psdistance itself.
 *
 * Points at one place have one distance, and of them only the first in a
 * range can be the first farthest. So a point at the place of the one before
 * it is left out, and so is every point at the sensor's origin (the zero
 * readings, many and scattered) but the first of each range, which is
 * weighed on its own. */

const double EXACT_LIMIT = 1 << 18;
const double NEAR_TIE = 1.0 - 1.0 / (1LL << 40);

/* The points of the range being split, converted once: entry k is step
 * first + k. A point left out is stored as not-a-number, which no comparison
 * prefers. Four spare entries let the last group of four be read whole. */
struct splitspace {
    double pointx[STEP_LIMIT + 4];
    double pointy[STEP_LIMIT + 4];
    /* Entry k: the first entry from k on at the origin, or the end. */
    int nextorigin[STEP_LIMIT + 1];
};
PER_THREAD int first;

#ifdef VARDELLO_STATE_PER_THREAD
/* Made by the thread's first split: without it the split takes the other
 * searches, which find the same points. */
PER_THREAD splitspace *space;
PER_THREAD bool spacefailed;

splitspace *splitarrays(void)
{
    if (!space && !spacefailed)
        space = (splitspace *)threadspace(sizeof *space, &spacefailed);
    return space;
}
#else
splitspace plainspace;
splitspace *const space = &plainspace;

splitspace *splitarrays(void)
{
    return space;
}
#endif

/* The chord of a range as the key needs it. Coinciding ends get the
 * direction (1, 0) and length 0, which makes the key |PA|^2. */
struct chord {
    double ax, ay, ux, uy, ab2, scale; /* scale: the key of a distance of 1 */
};

chord makechord(int primo, int ultimo)
{
    point a = coords[primo], b = coords[ultimo];
    chord c = {(double)a.x, (double)a.y, (double)b.x - a.x, (double)b.y - a.y, 0.0, 1.0};
    c.ab2 = c.ux * c.ux + c.uy * c.uy;
    if (c.ab2 > 0) {
        c.scale = c.ab2;
    } else {
        c.ux = 1.0;
        c.uy = 0.0;
    }
    return c;
}

/* The key of one point, formed as the four-point loop forms it. */
double key(const chord &h, double x, double y)
{
    double px = x - h.ax, py = y - h.ay;
    double dot = px * h.ux + py * h.uy;
    double cross = px * h.uy - py * h.ux;
    double rest = h.ab2 - dot;
    double beyond = (dot < 0 ? dot : 0.0) + (rest < 0 ? rest : 0.0);
    return cross * cross + beyond * beyond;
}

/* The first origin point strictly inside the range, as an offset from primo,
 * or 0 when there is none. */
int originwithin(int primo, int ultimo)
{
    int o = space->nextorigin[primo - first + 1] + first;
    return o < ultimo ? o - primo : 0;
}

/* The near tie: psdistance at every point whose key reaches floor, in step
 * order and strict, as the direct search. A point at the same place as the
 * one just measured has the same distance and cannot beat it. */
int farthestamong(int primo, int ultimo, double floor, double *maxdistance)
{
    const double *x = space->pointx + (primo - first), *y = space->pointy + (primo - first);
    int n = ultimo - primo, origin = originwithin(primo, ultimo);
    const chord h = makechord(primo, ultimo);
    segment tratto = {coords[primo], coords[ultimo]};
    *maxdistance = 0.0;
    int maxdistanceindex = primo, measured = -1;
    for (int k = 1; k < n; ++k) {
        double d = k == origin ? key(h, 0.0, 0.0) : key(h, x[k], y[k]);
        if (!(d >= floor))
            continue;
        int i = primo + k;
        if (measured >= 0 && coords[i].x == coords[measured].x && coords[i].y == coords[measured].y)
            continue;
        measured = i;
        double temp = psdistance(coords[i], tratto);
        if (temp > *maxdistance) {
            *maxdistance = temp;
            maxdistanceindex = i;
        }
    }
    return maxdistanceindex;
}

typedef double four __attribute__((vector_size(32)));
typedef long long fourlong __attribute__((vector_size(32)));
typedef int fourint __attribute__((vector_size(16)));
typedef int eightint __attribute__((vector_size(32)));

/* The largest key of the points at offsets 1..n-1 of a range, at its lowest
 * offset, and the largest of all the others: four points at a time, each
 * lane keeping its own largest and second, the lanes merged at the end. */
AVX2_CLONES
void searchlanes(const double *x, const double *y, int n, const chord &h, double *largest, double *other, int *m)
{
    four best = {0, 0, 0, 0}, second = best, at = best;
    four index = {1, 2, 3, 4};
    const double end = n;
    for (int k = 1; k < n; k += 4) {
        four px, py;
        std::memcpy(&px, x + k, sizeof px);
        std::memcpy(&py, y + k, sizeof py);
        px -= h.ax;
        py -= h.ay;
        four dot = px * h.ux + py * h.uy;
        four cross = px * h.uy - py * h.ux;
        four rest = h.ab2 - dot;
        four beyond = (dot < 0 ? dot : 0.0) + (rest < 0 ? rest : 0.0);
        four d = cross * cross + beyond * beyond;
        if (k + 4 > n)
            d = index < end ? d : -1.0; /* past the range's end */
        /* Strict: of equal keys a lane keeps its first. Written so that a
         * left-out point's not-a-number changes nothing. */
        at = d > best ? index : at;
        four smaller = best < d ? best : d;
        second = smaller > second ? smaller : second;
        best = d > best ? d : best;
        index += 4.0;
    }
    /* The other lanes' largest and the chosen lane's second are the others. */
    four swap = __builtin_shufflevector(best, best, 1, 0, 3, 2);
    four top = best > swap ? best : swap;
    swap = __builtin_shufflevector(top, top, 2, 3, 0, 1);
    top = top > swap ? top : swap;
    four steps = best == top ? at : end;
    swap = __builtin_shufflevector(steps, steps, 1, 0, 3, 2);
    steps = steps < swap ? steps : swap;
    swap = __builtin_shufflevector(steps, steps, 2, 3, 0, 1);
    steps = steps < swap ? steps : swap;
    four others = at == steps ? second : best;
    swap = __builtin_shufflevector(others, others, 1, 0, 3, 2);
    others = others > swap ? others : swap;
    swap = __builtin_shufflevector(others, others, 2, 3, 0, 1);
    others = others > swap ? others : swap;
    *largest = top[0];
    *other = others[0];
    *m = (int)steps[0];
}

/* The split point of a range and, where the tolerance is not certainly on
 * one side of it, its distance; a range certainly within the tolerance
 * gives primo and 0, one certainly beyond it gives the point and a distance
 * above the tolerance. */
int farthestexact(int primo, int ultimo, double maxerror, double *maxdistance)
{
    *maxdistance = 0.0;
    int n = ultimo - primo;
    if (n < 2)
        return primo; /* no point between the ends */
    const double *x = space->pointx + (primo - first), *y = space->pointy + (primo - first);
    const chord h = makechord(primo, ultimo);
    double largest, other;
    int m;
    searchlanes(x, y, n, h, &largest, &other, &m);
    int origin = originwithin(primo, ultimo);
    if (origin) {
        double d = key(h, 0.0, 0.0);
        if (d > largest || (d == largest && origin < m)) {
            other = largest > other ? largest : other;
            largest = d;
            m = origin;
        } else if (d > other) {
            other = d;
        }
    }
    if (largest == 0.0)
        return primo; /* every point on the chord */
    double limit = maxerror * maxerror * h.scale;
    if (maxerror >= 0 && largest < limit * NEAR_TIE)
        return primo; /* certainly within: which point is farthest does not matter */
    if (other >= largest * NEAR_TIE)
        return farthestamong(primo, ultimo, largest * NEAR_TIE, maxdistance);
    m += primo;
    if (maxerror >= 0 && largest * NEAR_TIE > limit) {
        *maxdistance = maxerror + 1.0; /* certainly beyond */
        return m;
    }
    segment tratto = {coords[primo], coords[ultimo]};
    *maxdistance = psdistance(coords[m], tratto);
    return m;
}

/* Converts the points of steps primo..ultimo for the search in doubles;
 * false when one of them lies too far off for it. */
AVX2_CLONES
bool convertrange(splitspace *sp, int primo, int ultimo)
{
    double *pointx = sp->pointx, *pointy = sp->pointy;
    int *nextorigin = sp->nextorigin;
    const int limit = (int)EXACT_LIMIT;
    const double leftout = __builtin_nan("");
    const point *p = coords + primo;
    int n = ultimo - primo + 1, k = 1;
    first = primo;
    pointx[0] = p[0].x;
    pointy[0] = p[0].y;
    bool exact = p[0].x > -limit && p[0].x < limit && p[0].y > -limit && p[0].y < limit;
    fourint far = {0, 0, 0, 0};
    for (; k + 4 <= n; k += 4) {
        eightint xy, before;
        std::memcpy(&xy, p + k, sizeof xy);
        std::memcpy(&before, p + k - 1, sizeof before);
        eightint same = xy == before, zero = xy == 0;
        fourint x = __builtin_shufflevector(xy, xy, 0, 2, 4, 6);
        fourint y = __builtin_shufflevector(xy, xy, 1, 3, 5, 7);
        fourint out = (__builtin_shufflevector(same, same, 0, 2, 4, 6) & __builtin_shufflevector(same, same, 1, 3, 5, 7)) |
                      (__builtin_shufflevector(zero, zero, 0, 2, 4, 6) & __builtin_shufflevector(zero, zero, 1, 3, 5, 7));
        far |= (x <= -limit) | (x >= limit) | (y <= -limit) | (y >= limit);
        fourlong drop = __builtin_convertvector(out, fourlong);
        four dx = __builtin_convertvector(x, four), dy = __builtin_convertvector(y, four);
        dx = drop ? leftout : dx;
        dy = drop ? leftout : dy;
        std::memcpy(pointx + k, &dx, sizeof dx);
        std::memcpy(pointy + k, &dy, sizeof dy);
    }
    exact &= !(far[0] | far[1] | far[2] | far[3]);
    for (; k < n; ++k) {
        exact &= p[k].x > -limit && p[k].x < limit && p[k].y > -limit && p[k].y < limit;
        bool out = (p[k].x == p[k - 1].x && p[k].y == p[k - 1].y) || (p[k].x == 0 && p[k].y == 0);
        pointx[k] = out ? leftout : p[k].x;
        pointy[k] = out ? leftout : p[k].y;
    }
    /* The running value kept in a register: read back from the table, it
     * costs a thread-local load every step. Origin points are few, so a
     * group of four without one takes the value whole. */
    int next = n;
    nextorigin[n] = n;
    for (k = n; k >= 4; k -= 4) {
        eightint xy;
        std::memcpy(&xy, p + k - 4, sizeof xy);
        fourint at = (__builtin_shufflevector(xy, xy, 0, 2, 4, 6) | __builtin_shufflevector(xy, xy, 1, 3, 5, 7)) == 0;
        if (at[0] | at[1] | at[2] | at[3]) {
            for (int j = k - 1; j >= k - 4; --j) {
                next = (p[j].x | p[j].y) == 0 ? j : next;
                nextorigin[j] = next;
            }
        } else {
            fourint same = {next, next, next, next};
            std::memcpy(nextorigin + k - 4, &same, sizeof same);
        }
    }
    for (--k; k >= 0; --k) {
        next = (p[k].x | p[k].y) == 0 ? k : next;
        nextorigin[k] = next;
    }
    return exact;
}

/* ---- The split ----------------------------------------------------------- */

enum search { EXACT, WIDE, DIRECT };

/* The search that can take every point of the range: far-off points come
 * only from damaged ranges. An empty range has none to convert. */
search choosesearch(int primo, int ultimo)
{
    if (ultimo < primo)
        return DIRECT;
    splitspace *sp = splitarrays();
    if (sp && (long)ultimo - primo < STEP_LIMIT && convertrange(sp, primo, ultimo))
        return EXACT;
    return fastrange(primo, ultimo) ? WIDE : DIRECT;
}

} // namespace

void pla(pelement to_split, double maxerror)
{
    search way = choosesearch(to_split->firstpoint, to_split->lastpoint);
    pelement end = to_split->pnextl;
    pelement cur = to_split;
    while (cur != end) {
        int primo = cur->firstpoint;
        int ultimo = cur->lastpoint;
        double maxdistance;
        int maxdistanceindex = way == EXACT  ? farthestexact(primo, ultimo, maxerror, &maxdistance)
                               : way == WIDE ? farthestfast(primo, ultimo, &maxdistance)
                                             : farthestdirect(primo, ultimo, &maxdistance);
        if (maxdistance > maxerror) {
            pelement nuovo = takerecord();
            if (nuovo) {
                nuovo->lastpoint = cur->lastpoint;
                cur->lastpoint = maxdistanceindex;
                nuovo->firstpoint = maxdistanceindex;
                nuovo->ordnum = ++numelements;
                nuovo->pnextl = cur->pnextl;
                nuovo->pnextr = nullptr;
                cur->pnextl = nuovo;
                continue; /* the lower half next, then nuovo as the record after it */
            }
            /* The range stays one whole segment; extraction goes on with the next. */
            perror("allocazione fallita!");
        }
        cur = cur->pnextl;
    }
}
