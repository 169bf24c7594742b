/*
 * Utilities: plane geometry on integer millimetre points, the segment tree
 * and its array, and the conversion of a window click into the sensor frame.
 */
#include "Vardello.h"

#include <cmath>
#include <cstdlib>

static int conta2;

double sqr(double a)
{
    return a * a;
}

double ppdistance(point p1, point p2)
{
    /* 64-bit differences: two 32-bit coordinates apart by more than 2^31
     * would otherwise overflow. */
    long long dx = (long long)p1.x - p2.x;
    long long dy = (long long)p1.y - p2.y;
    return std::sqrt(sqr((double)dx) + sqr((double)dy));
}

double psdistance(point p, segment s)
{
    point pa = s.startpoint, pb = s.endpoint;
    double ap = ppdistance(p, pa);
    double bp = ppdistance(p, pb);
    double ab = ppdistance(pa, pb);
    /* The squares of the distances, not the integer sums of squares. */
    double ap2 = sqr(ap), bp2 = sqr(bp), ab2 = sqr(ab);
    if (bp2 > ap2 + ab2)
        return ap;
    if (ap2 > bp2 + ab2)
        return bp;
    /* A chord whose ends coincide has no direction: the distance to it is
     * the distance to its one point. */
    if (ab == 0.0)
        return ap;
    __int128 c = (__int128)pa.x * pb.y + (__int128)pb.x * p.y + (__int128)p.x * pa.y -
                 (__int128)pb.x * pa.y - (__int128)p.x * pb.y - (__int128)pa.x * p.y;
    double area = (double)(c < 0 ? -c : c) * 0.5;
    return (area + area) / ab;
}

int pointInPolygon(int nvert, const float *vertx, const float *verty, int testx, int testy)
{
    int c = 0;
    for (int i = 0, j = nvert - 1; i < nvert; j = i++) {
        if ((verty[i] > testy) != (verty[j] > testy)) {
            double x = ((double)vertx[j] - vertx[i]) * ((double)testy - verty[i]) /
                           ((double)verty[j] - verty[i]) +
                       vertx[i];
            if (testx < x)
                c = 1 - c;
        }
    }
    return c;
}

double max(double a, double b)
{
    return a > b ? a : b;
}

double min(double a, double b)
{
    return a < b ? a : b;
}

int maxMouse(int c1, int c2, int c3, int c4)
{
    int m = c1;
    if (c2 > m) m = c2;
    if (c3 > m) m = c3;
    if (c4 > m) m = c4;
    return m;
}

int minMouse(int c1, int c2, int c3, int c4)
{
    int m = c1;
    if (c2 < m) m = c2;
    if (c3 < m) m = c3;
    if (c4 < m) m = c4;
    return m;
}

void testpsdistance(void)
{
    point p = {0, 0};
    segment s = {{0, 0}, {0, 0}};
    const char *prompts[6] = {"X del punto ", "Y del punto ", "X dell'inizio del segmento ",
                              "Y dell'inizio del segmento ", "X della fine del segmento ",
                              "Y della fine del segmento "};
    int *targets[6] = {&p.x, &p.y, &s.startpoint.x, &s.startpoint.y, &s.endpoint.x, &s.endpoint.y};
    printf("Introdurre le coordinate dei punti:\n");
    for (int k = 0; k < 6; ++k) {
        fputs(prompts[k], stdout);
        fflush(stdout);
        if (scanf("%d", targets[k]) != 1)
            *targets[k] = 0;
    }
    printf("\nDistanza calcolata da psdistance: %f", psdistance(p, s));
    fflush(stdout);
}

pelement insert_node(pelement treeroot, pelement toinsert)
{
    if (!treeroot) {
        toinsert->pnextl = nullptr;
        toinsert->pnextr = nullptr;
        return toinsert;
    }
    if (toinsert->firstpoint < treeroot->firstpoint)
        treeroot->pnextl = insert_node(treeroot->pnextl, toinsert);
    else if (toinsert->firstpoint > treeroot->firstpoint)
        treeroot->pnextr = insert_node(treeroot->pnextr, toinsert);
    else
        perror("Elemento duplicato!!!!!!!!!!!!!!!!!\n");
    return treeroot;
}

/* Whether the tree rooted at root holds toinsert, found by its key. */
static bool intree(pelement root, pelement toinsert)
{
    while (root && root != toinsert)
        root = toinsert->firstpoint < root->firstpoint ? root->pnextl : root->pnextr;
    return root == toinsert;
}

pelement clean_list(pelement to_clean)
{
    pelement newlist = nullptr;
    numelements = 0;
    pelement curpointer = to_clean;
    while (curpointer) {
        pelement nextpointer = curpointer->pnextl;
        if (curpointer->ordnum != 0) {
            newlist = insert_node(newlist, curpointer);
            if (intree(newlist, curpointer))
                ++numelements;
            else
                free(curpointer); /* a refused duplicate belongs to nobody else */
        } else {
            free(curpointer);
        }
        curpointer = nextpointer;
    }
    return newlist;
}

void createlinesarray(pelement root)
{
    conta2 = 0;
    linesarray = (pelement *)malloc((size_t)numelements * sizeof *linesarray);
    if (!linesarray && numelements > 0) {
        perror("allocazione fallita!");
        return; /* nothing to fill; extractfeatures sees no array */
    }
    insertelements(root);
}

void insertelements(pelement curpointer)
{
    if (!curpointer)
        return;
    insertelements(curpointer->pnextl);
    linesarray[conta2++] = curpointer;
    insertelements(curpointer->pnextr);
}

void destroytree(pelement curpointer)
{
    if (!curpointer)
        return;
    destroytree(curpointer->pnextl);
    destroytree(curpointer->pnextr);
    free(curpointer);
}

int traduci_coordX(int num)
{
    return 5000 - 10 * num;
}

int traduci_coordY(int num)
{
    return 6000 - 10 * num;
}
