/*
 * The frame renderer: everything done with a scan once its holes are filled,
 * in a fixed order, with the sensor's own frame placed on the screen by the
 * pose transform. Also keeps the state of the safety zone monitor.
 */
#include "Vardello.h"

#include <GL/gl.h>
#include <climits>
#include <cmath>
#include <cstdlib>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

int a;
int nVert;
int b;
int matrice[MATRIX_SIDE][MATRIX_SIDE];
int coordsfilled;

namespace {

double radians(int deg)
{
    return deg / 180.0 * PI_APPROX;
}

/* The cosine and sine of every measured step, made once for the sensor
 * record in use from the step's whole degree, exactly as a step-by-step
 * computation would, so that the points come out identical. */
struct steptable {
    bool filled;
    int total, front, first, last; /* what the table was made for */
    double turn[STEP_LIMIT][2];    /* cosine, sine */
};
steptable steps;

bool stepsready(void)
{
    const urg_parameter_t &p = urg.parameters_;
    if (steps.filled && steps.total == p.area_total_ && steps.front == p.area_front_ &&
        steps.first == params.area_min_ && steps.last == params.area_max_)
        return true;
    if (params.area_min_ < 0 || (long)params.area_max_ - params.area_min_ >= STEP_LIMIT)
        return false;
    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        double theta = radians(urg_index2deg(&urg, i));
        steps.turn[i - params.area_min_][0] = cos(theta);
        steps.turn[i - params.area_min_][1] = sin(theta);
    }
    steps.total = p.area_total_;
    steps.front = p.area_front_;
    steps.first = params.area_min_;
    steps.last = params.area_max_;
    steps.filled = true;
    return true;
}

/* Truncated toward zero, not rounded: 499.99999 is 499. A damaged range can
 * put a point beyond int, where it stops at the limit. */
int truncatecoordinate(double v)
{
    if (v >= 2147483648.0)
        return INT_MAX;
    if (v <= -2147483649.0)
        return INT_MIN;
    return (int)v;
}

/* The whole scan's points, kept apart from coords until the per-point loop
 * copies each: the zone's obstacle step reads the entries after i while they
 * still hold the previous frame's points. */
point framepoints[STEP_LIMIT];

/* One open arc of radius r over the field of view's whole degrees. */
void arcvertices(double r)
{
    for (int d = (int)(angleMin + 90); d <= angleMax + 90; ++d) {
        double theta = radians(d);
        glVertex2f((float)(r * cos(theta)), (float)(r * sin(theta)));
    }
}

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

void drawzone(void)
{
    /* The slots whose markers and the pairs of slots whose edges this pass
     * draws; all of it yellow, so it goes out in two batches. */
    int marked[ZONE_SLOTS + 1], edges[ZONE_SLOTS][2];
    int markers = 0, lines = 0;
    nVert = 0;
    point first = {(int)mouse_x[0], (int)mouse_y[0]};
    for (int w = 0; w < ZONE_SLOTS; ++w) {
        /* A slot on the sensor's lateral line, x = 0, looks empty. */
        if (mouse_x[w] == 0)
            continue;
        if (markers == 0)
            marked[markers++] = 0;
        point vertex = {(int)mouse_x[w], (int)mouse_y[w]};
        if (ppdistance(first, vertex) > ZONE_CLOSE_DISTANCE) {
            marked[markers++] = w;
            nVert = w;
            edges[lines][0] = w;
            edges[lines++][1] = w - 1;
        } else if (w != 0) {
            /* The closing press only closes: it is no vertex of the polygon. */
            edges[lines][0] = 0;
            edges[lines++][1] = w - 1;
            ++nVert;
            countup(&a);
            break;
        }
    }
    if (markers == 0)
        return;
    glColor4f(1, 1, 0, 1);
    glBegin(GL_QUADS);
    for (int k = 0; k < markers; ++k)
        squarecorners((int)mouse_x[marked[k]], (int)mouse_y[marked[k]], 10);
    glEnd();
    glBegin(GL_LINES);
    for (int k = 0; k < lines; ++k)
        for (int end = 0; end < 2; ++end)
            glVertex2f(mouse_x[edges[k][end]], mouse_y[edges[k][end]]);
    glEnd();
}

void checkobstacle(int i)
{
    printf("matrice %d \n ", matrice[WATCH_ROW][WATCH_COLUMN]);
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
                glColor4f(0, 1, 0, 1);
                drawsquare(p.x, p.y, 20);
                printf("Le coordinate del nuovo ostacolo sono x=%d e y=%d \n ", p.x, p.y);
                *own = 1;
            }
        }
        countup(&b);
    }
    if (i == params.area_max_)
        coordsfilled = 1;
}

point steppoint(int i)
{
    double c, s;
    if (stepsready() && i >= steps.first && i <= steps.last) {
        c = steps.turn[i - steps.first][0];
        s = steps.turn[i - steps.first][1];
    } else {
        double theta = radians(urg_index2deg(&urg, i));
        c = cos(theta);
        s = sin(theta);
    }
    double r = (double)data[i];
    point p = {truncatecoordinate(c * r), truncatecoordinate(s * r)};
    return p;
}

void steppoints(ppoint out)
{
    int lo = params.area_min_, hi = params.area_max_;
    bool plain = stepsready();
#ifdef __SSE2__
    /* The processor's truncation, where a product beyond int gives INT_MIN
     * instead of the undefined C conversion: a scan with any INT_MIN goes
     * the careful way below. */
    int n = plain ? hi - lo + 1 : 0;
    const long *r = data + lo;
    const __m128i limit = _mm_set1_epi32(INT_MIN);
    __m128i seen = _mm_setzero_si128();
    for (int k = 0; k < n; ++k) {
        __m128d p = _mm_mul_pd(_mm_loadu_pd(steps.turn[k]), _mm_set1_pd((double)r[k]));
        __m128i q = _mm_cvttpd_epi32(p);
        seen = _mm_or_si128(seen, _mm_cmpeq_epi32(q, limit));
        _mm_storel_epi64((__m128i *)&out[k], q);
    }
    plain = plain && _mm_movemask_epi8(seen) == 0;
#else
    plain = false;
#endif
    if (!plain)
        for (int i = lo; i <= hi; ++i)
            out[i - lo] = steppoint(i);
}

pelement newscanrecord(void)
{
    pelement root = (pelement)malloc(sizeof *root);
    if (!root) {
        perror("allocazione fallita!");
        return nullptr;
    }
    root->ordnum = ++numelements;
    root->firstpoint = params.area_min_;
    root->lastpoint = params.area_max_;
    root->pnextl = nullptr;
    root->pnextr = nullptr;
    return root;
}

void render(SDL_Surface *screen, int xsensor, int ysensor, int phisensor)
{
    eraseall(screen);
    glPushMatrix();
    glTranslatef((float)xsensor, (float)ysensor, 0);
    glRotatef((float)phisensor, 0, 0, 1000);

    /* The outline is drawn in the red that eraseall leaves current. */
    double range = (double)params.distance_max_;
    glBegin(GL_LINE_STRIP);
    glVertex2f(0, 0);
    arcvertices(range);
    glVertex2f(0, 0);
    glEnd();

    glColor4f(1, 0, 0, 1);
    for (long r = 1000; r < params.distance_max_; r += 1000) {
        glBegin(GL_LINE_STRIP);
        arcvertices((double)r);
        glEnd();
    }

    bool whole = (long)params.area_max_ - params.area_min_ < STEP_LIMIT;
    if (whole)
        steppoints(framepoints);
    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        glColor4f(1, 1, 1, 1);
        coords[i] = whole ? framepoints[i - params.area_min_] : steppoint(i);
        drawsquare(coords[i].x, coords[i].y, 5);
        drawzone();
        checkobstacle(i);
    }

    /* Without the whole-scan record the frame skips its segment stages and
     * still shows everything else. */
    lineslist = newscanrecord();
    if (lineslist) {
        pla(lineslist, SPLIT_TOLERANCE);
        lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
        printf("numelements adesso vale %d \n", numelements);
        lineslist = clean_list(lineslist);
        displaytree(lineslist);
        createlinesarray(lineslist);
        extractfeatures();
    }
    glPopMatrix();
    destroytree(lineslist);
    lineslist = nullptr;
    free(linesarray);
    linesarray = nullptr;
}
