/*
 * Filters: the hole filter that fills short runs of missing readings in data
 * before a scan is drawn, and the radial filter that marks the segments lying
 * along the sensor's rays.
 */
#include "Vardello.h"

#include <cmath>

void filterholes(int maxhole, int mindistance)
{
    int lo = params.area_min_;
    int hi = params.area_max_;
    if (lo > hi)
        return;
    if (data[lo] < mindistance)
        data[lo] = 0;
    int i = lo;
    while (i <= hi && data[i] == 0)
        ++i;
    if (i > hi)
        return;
    while (i < hi) {
        int primozero = i;
        while (primozero <= hi && data[primozero] != 0)
            ++primozero;
        if (primozero > hi)
            return;
        int right = primozero + 1;
        while (right <= hi && data[right] == 0)
            ++right;
        if (right > hi)
            return; /* the run reaches the end of the range: no right neighbour */
        int ultimozero = right - 1;
        int numincrementi = ultimozero - primozero + 2;
        if (numincrementi <= maxhole) {
            long long before = data[primozero - 1];
            long long after = data[ultimozero + 1];
            /* 64 bits: readings of opposite sign near the int limits of a
             * damaged recording would overflow a 32-bit difference. */
            double incremento = (double)(after - before) / numincrementi;
            double valore = (double)before;
            /* A running sum, rounded at every step, then + 0.5 truncated. */
            for (int k = primozero; k <= ultimozero; ++k) {
                valore = valore + incremento;
                data[k] = (long)(valore + 0.5);
            }
        }
        i = ultimozero + 1;
    }
}

pelement filter_radials(pelement to_split, double maxerror)
{
    const point origine = {0, 0};
    for (pelement cur = lineslist; cur; cur = cur->pnextl) {
        point f = coords[cur->firstpoint];
        point l = coords[cur->lastpoint];
        cur->length = (float)ppdistance(l, f);
        cur->centerpoint.x = (int)(((long long)l.x + f.x) / 2);
        cur->centerpoint.y = (int)(((long long)l.y + f.y) / 2);
        cur->radial = (float)atan2((double)cur->centerpoint.y, (double)cur->centerpoint.x);
        double dl = ppdistance(l, origine);
        double df = ppdistance(f, origine);
        /* Equal distances make the first point the far end. */
        point far = dl > df ? l : f;
        point near = dl > df ? f : l;
        long long ex = (long long)far.x - near.x;
        long long ey = (long long)far.y - near.y;
        cur->angle = (float)atan2((double)ey, (double)ex);
        double tolleranza = maxerror * PI_APPROX / 180;
        /* The plain difference of the stored floats: no wrap into -pi..pi. */
        if (tolleranza > std::fabs(cur->radial - cur->angle))
            cur->ordnum = 0;
    }
    return to_split;
}
