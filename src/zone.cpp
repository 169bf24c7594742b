/*
 * The safety zone without a window: the presses that become its vertices,
 * the pass that finds whether it has closed, and the obstacle step that
 * learns its background and reports new obstacles. Every program that
 * watches a zone shares this state; the renderer only draws it.
 */
#include "Vardello.h"

#include <climits>

int q;
int a;
int nVert;
int b;
int matrice[MATRIX_SIDE][MATRIX_SIDE];
int coordsfilled;
zoneoutline zoneshape;

namespace {

/* Raised by one, stopping at the largest int: a run of days would overflow
 * these counters, and only a != 0 and b against the learning length are read. */
void countup(int *counter)
{
    if (*counter < INT_MAX)
        ++*counter;
}

/* The occupancy cell of p, at flat index x * MATRIX_SIDE + y, so that a point
 * with y < 0 falls in the row below; null when that index lies outside the
 * matrix. Computed in 64 bits: a far point must not wrap into the matrix. */
int *cellof(point p)
{
    long long flat = (long long)p.x * MATRIX_SIDE + p.y;
    if (flat < 0 || flat >= (long long)MATRIX_SIDE * MATRIX_SIDE)
        return nullptr;
    return &matrice[flat / MATRIX_SIDE][flat % MATRIX_SIDE];
}

/* Whether step k's entry of coords holds a point on a marked cell. Steps
 * outside the measured range, or not yet written by any frame, hold no point
 * and count as unmarked; every source in use measures steps 0 or more and
 * below data_max, so this also keeps k inside coords. */
bool markedstep(int k, int i)
{
    if (k < params.area_min_ || k > params.area_max_)
        return false;
    if (k > i && !coordsfilled)
        return false;
    const int *cell = cellof(coords[k]);
    return cell && *cell != 0;
}

} // namespace

void zonepress(int column, int row, int *contaClick)
{
    ++*contaClick;
    /* Runs once for each of the first ZONE_SLOTS presses and never after. The
     * press's row gives the vertex's x and its column its y: the sensor's
     * heading points up the screen. */
    while (*contaClick <= ZONE_SLOTS && *contaClick != q) {
        mouse_x[q] = (float)traduci_coordX(row);
        mouse_y[q] = (float)traduci_coordY(column);
        ++q;
    }
}

void zonepass(void)
{
    zoneoutline *shape = &zoneshape;
    shape->markers = 0;
    shape->lines = 0;
    nVert = 0;
    point first = {(int)mouse_x[0], (int)mouse_y[0]};
    for (int w = 0; w < ZONE_SLOTS; ++w) {
        /* A slot on the sensor's lateral line, x = 0, looks empty. */
        if (mouse_x[w] == 0)
            continue;
        if (shape->markers == 0)
            shape->marked[shape->markers++] = 0;
        point vertex = {(int)mouse_x[w], (int)mouse_y[w]};
        if (ppdistance(first, vertex) > ZONE_CLOSE_DISTANCE) {
            shape->marked[shape->markers++] = w;
            nVert = w;
            shape->edges[shape->lines][0] = w;
            shape->edges[shape->lines++][1] = w - 1;
        } else if (w != 0) {
            /* The closing press only closes: it is no vertex of the polygon. */
            shape->edges[shape->lines][0] = 0;
            shape->edges[shape->lines++][1] = w - 1;
            ++nVert;
            countup(&a);
            break;
        }
    }
}

int obstaclestep(int i)
{
    printf("matrice %d \n ", matrice[WATCH_ROW][WATCH_COLUMN]);
    int reported = obstaclecheck(i);
    if (reported)
        printf("Le coordinate del nuovo ostacolo sono x=%d e y=%d \n ", coords[i].x, coords[i].y);
    return reported;
}

int obstaclecheck(int i)
{
    int reported = 0;
    point p = coords[i];
    int inside = pointInPolygon(nVert, mouse_x, mouse_y, p.x, p.y);
    if (inside && a != 0) {
        /* A point outside the matrix can never be marked, so it is neither
         * learned nor reported; it still counts as an in-zone point. */
        int *own = cellof(p);
        if (b < LEARNING_POINTS) {
            if (own)
                *own = 1;
        } else if (b > LEARNING_POINTS && own) {
            /* Steps after i still hold the previous frame's points. */
            bool unmarked = true;
            for (int k = i - OBSTACLE_NEIGHBOURS; k <= i + OBSTACLE_NEIGHBOURS && unmarked; ++k)
                unmarked = !markedstep(k, i);
            if (unmarked) {
                *own = 1;
                reported = 1;
            }
        }
        countup(&b);
    }
    if (i == params.area_max_)
        coordsfilled = 1;
    return reported;
}

int zonepoint(int i)
{
    zonepass();
    return obstaclestep(i);
}

int zonecheck(int i)
{
    zonepass();
    return obstaclecheck(i);
}
