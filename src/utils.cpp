/*
 * Utilities: plane geometry on integer millimetre points, the segment tree
 * and its array, and the conversion of a window click into the sensor frame.
 */
#include "Vardello.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#ifdef VARDELLO_STATE_PER_THREAD
#include <pthread.h>
#endif

static PER_THREAD int conta2;

double sqr(double x)
{
    return x * x;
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

double radians(int deg)
{
    return deg / 180.0 * PI_APPROX;
}

double max(double x, double y)
{
    return x > y ? x : y;
}

double min(double x, double y)
{
    return x < y ? x : y;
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

/* The kept records, chained along pnextr in list order, one by one through
 * insert_node: the plain way, for when no working room can be had. */
static pelement insertall(pelement kept)
{
    pelement tree = nullptr;
    while (kept) {
        pelement next = kept->pnextr;
        tree = insert_node(tree, kept);
        if (intree(tree, kept))
            ++numelements;
        else
            releaserecord(kept); /* a refused duplicate belongs to nobody else */
        kept = next;
    }
    return tree;
}

/* The tree insert_node would build from the kept records, chained along
 * pnextr in list order, in n log n steps whatever their order. It is the one
 * search tree on firstpoint in which every record lies below all records
 * inserted before it: so the records are sorted by key, the first of each key
 * kept (insert_node refuses the later ones), and hung in key order from a
 * stack of the right spine, each below the last record inserted before it. */
static pelement buildtree(pelement kept, int count)
{
    pelement *inlist = (pelement *)malloc((size_t)count * sizeof *inlist);
    unsigned long long *order = (unsigned long long *)malloc((size_t)count * sizeof *order);
    int *spine = (int *)malloc((size_t)count * sizeof *spine);
    if (!inlist || !order || !spine) {
        free(inlist);
        free(order);
        free(spine);
        return insertall(kept);
    }
    int k = 0;
    for (pelement p = kept; p; p = p->pnextr, ++k) {
        inlist[k] = p;
        /* The key made unsigned in the same order, above the list position. */
        unsigned long long key = (unsigned)p->firstpoint ^ 0x80000000u;
        order[k] = key << 32 | (unsigned)k;
    }
    std::sort(order, order + count);
    int top = 0;
    for (int j = 0; j < count; ++j) {
        int rank = (int)(order[j] & 0xffffffffu);
        pelement node = inlist[rank];
        if (j > 0 && order[j] >> 32 == order[j - 1] >> 32) {
            perror("Elemento duplicato!!!!!!!!!!!!!!!!!\n");
            releaserecord(node); /* a refused duplicate belongs to nobody else */
            continue;
        }
        /* Those inserted after this one and below it in key order go left of it. */
        pelement left = nullptr;
        while (top > 0 && spine[top - 1] > rank)
            left = inlist[spine[--top]];
        node->pnextl = left;
        node->pnextr = nullptr;
        if (top > 0)
            inlist[spine[top - 1]]->pnextr = node;
        spine[top++] = rank;
        ++numelements;
    }
    pelement root = top > 0 ? inlist[spine[0]] : nullptr;
    free(inlist);
    free(order);
    free(spine);
    return root;
}

pelement clean_list(pelement to_clean)
{
    numelements = 0;
    /* The kept records, the marked ones released, chained along pnextr in
     * list order. With rising firstpoint, as the split leaves them, that
     * chain is the tree already: each key is above all before it, so
     * insert_node would hang it right of the last one. */
    pelement head = nullptr, tail = nullptr;
    bool ascending = true;
    int count = 0;
    for (pelement cur = to_clean, next; cur; cur = next) {
        next = cur->pnextl;
        if (cur->ordnum == 0) {
            releaserecord(cur);
            continue;
        }
        cur->pnextl = nullptr;
        cur->pnextr = nullptr;
        if (tail) {
            ascending = ascending && cur->firstpoint > tail->firstpoint;
            tail->pnextr = cur;
        } else {
            head = cur;
        }
        tail = cur;
        ++count;
    }
    if (!ascending)
        return buildtree(head, count);
    numelements = count;
    return head;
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
    releaserecord(curpointer);
}

/* The records of a frame, taken in order and handed back all at once: a
 * frame releases every record it made (destroytree, clean_list) before the
 * next one starts, so the pool is used again from its start once the last
 * record taken from it comes back. A frame with more records than the pool,
 * or a record made elsewhere with malloc, goes to malloc and free. */
namespace {
enum { POOL_RECORDS = 4096 };
struct recordpool {
    lato records[POOL_RECORDS];
};
PER_THREAD int pooltaken, poollive;

#ifdef VARDELLO_STATE_PER_THREAD
/* Made by the thread's first record. */
PER_THREAD recordpool *pool;
PER_THREAD bool poolfailed;

recordpool *poolarray(void)
{
    if (!pool && !poolfailed)
        pool = (recordpool *)threadspace(sizeof *pool, &poolfailed);
    return pool;
}
#else
recordpool plainpool;
recordpool *const pool = &plainpool;

recordpool *poolarray(void)
{
    return pool;
}
#endif
} // namespace

pelement takerecord(void)
{
    recordpool *p = poolarray();
    if (p && pooltaken < POOL_RECORDS) {
        ++poollive;
        return &p->records[pooltaken++];
    }
    return (pelement)malloc(sizeof(lato));
}

void releaserecord(pelement record)
{
#ifdef VARDELLO_STATE_PER_THREAD
    if (!pool) {
        free(record); /* a thread without a pool takes every record from malloc */
        return;
    }
#endif
    uintptr_t at = (uintptr_t)record, start = (uintptr_t)pool;
    if (at >= start && at < start + sizeof *pool) {
        if (--poollive == 0)
            pooltaken = 0;
        return;
    }
    free(record);
}

#ifdef VARDELLO_STATE_PER_THREAD
/* Each thread's blocks, chained through a link ahead of each, are released
 * by the key's destructor as the thread ends. Written once, by the first
 * thread to make a block. */
namespace {
struct spacelink {
    spacelink *next;
    max_align_t align[1]; /* the block itself starts here */
};
pthread_key_t spacekey;
pthread_once_t spaceonce = PTHREAD_ONCE_INIT;
int spacekeyerror;

void releasespaces(void *head)
{
    for (spacelink *l = (spacelink *)head, *next; l; l = next) {
        next = l->next;
        free(l);
    }
}

void makespacekey(void)
{
    spacekeyerror = pthread_key_create(&spacekey, releasespaces);
}
} // namespace

void *threadspace(size_t size, bool *failed)
{
    pthread_once(&spaceonce, makespacekey);
    spacelink *l = nullptr;
    if (spacekeyerror == 0)
        l = (spacelink *)calloc(1, offsetof(spacelink, align) + size);
    else
        errno = spacekeyerror;
    if (l) {
        l->next = (spacelink *)pthread_getspecific(spacekey);
        int error = pthread_setspecific(spacekey, l);
        if (error != 0) {
            free(l);
            l = nullptr;
            errno = error;
        }
    }
    if (!l) {
        perror("allocazione fallita!");
        *failed = true;
        return nullptr;
    }
    return l->align;
}
#endif

/* Rows count down from the window's top edge, up which the sensor's x runs;
 * columns count to the right, against its y. */
int traduci_coordX(int num)
{
    return VIEW_HEIGHT - SENSOR_Y - MM_PER_PIXEL * num;
}

int traduci_coordY(int num)
{
    return SENSOR_X - MM_PER_PIXEL * num;
}
