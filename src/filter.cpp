/*
 * Filters: the hole filter that fills short runs of missing readings in data
 * before a scan is drawn, and the radial filter that marks the segments lying
 * along the sensor's rays.
 */
#include "Vardello.h"

#include <cmath>
#include <cstring>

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

namespace {

/* atan(k / 16), k = 0..16, as glibc gives them: the bearings the reduction
 * below starts from. */
const double sixteenths[17] = {
    0x0p+0,               0x1.ff55bb72cfdeap-5, 0x1.fd5ba9aac2f6ep-4, 0x1.7b97b4bce5b02p-3,
    0x1.f5b75f92c80ddp-3, 0x1.362773707ebccp-2, 0x1.6f61941e4def1p-2, 0x1.a64eec3cc23fdp-2,
    0x1.dac670561bb4fp-2, 0x1.0657e94db30dp-1,  0x1.1e00babdefeb4p-1, 0x1.345f01cce37bbp-1,
    0x1.4978fa3269ee1p-1, 0x1.5d58987169b18p-1, 0x1.700a7c5784634p-1, 0x1.819d0b7158a4dp-1,
    0x1.921fb54442d18p-1,
};

typedef double four __attribute__((vector_size(32)));
typedef long long fourlong __attribute__((vector_size(32)));
typedef float fourfloat __attribute__((vector_size(16)));

/* out[k] = (float)atan2(y[k], x[k]) for k < n, four at a time, y and x
 * integers below 2^48 in magnitude, n a multiple of four.
 *
 * With t = min / max of |y| and |x| and c = i / 16 the nearest sixteenth,
 * atan(t) = atan(c) + atan(u) with u = (min - c max) / (max + c min); the
 * numerator and the denominator are exact, so u is rounded once, and
 * |u| <= 1/32 puts the series' truncation after u^9 under 2^-53 of atan(u).
 * With the table within an ulp, the result is within 2^-45 of the arc
 * tangent, and glibc's atan2 within an ulp of it: where both ends of a band
 * of 2^-40 around the result round to one float, glibc's rounds to it too.
 * Elsewhere, and on the axes, glibc's atan2 itself gives the float. */
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void arctangents(const double *y, const double *x, int n, float *out)
{
    const double halfpi = 1.5707963267948966, pi = 3.141592653589793;
    for (int k = 0; k < n; k += 4) {
        four yy, xx;
        std::memcpy(&yy, y + k, sizeof yy);
        std::memcpy(&xx, x + k, sizeof xx);
        four ay = yy < 0 ? -yy : yy, ax = xx < 0 ? -xx : xx;
        fourlong swap = ay > ax;
        four num = swap ? ax : ay, den = swap ? ay : ax;
        fourlong axis = num == 0;
        num = axis ? 0.0 : num;
        den = axis ? 1.0 : den;
        four t = num / den;
        fourlong i = __builtin_convertvector(t * 16.0 + 0.5, fourlong);
        four c = __builtin_convertvector(i, four) * 0.0625;
        four u = (num - c * den) / (den + c * num);
        four u2 = u * u;
        four p = u + u * u2 * (-1.0 / 3 + u2 * (1.0 / 5 + u2 * (-1.0 / 7 + u2 * (1.0 / 9))));
        four base = {sixteenths[i[0]], sixteenths[i[1]], sixteenths[i[2]], sixteenths[i[3]]};
        four r = base + p;
        r = swap ? halfpi - r : r;
        r = xx < 0 ? pi - r : r;
        r = yy < 0 ? -r : r;
        four band = (r < 0 ? -r : r) * 0x1p-40;
        fourfloat f = __builtin_convertvector(r, fourfloat);
        fourfloat below = __builtin_convertvector(r - band, fourfloat);
        fourfloat above = __builtin_convertvector(r + band, fourfloat);
        std::memcpy(out + k, &f, sizeof f);
        for (int j = 0; j < 4; ++j)
            if (axis[j] || below[j] != f[j] || above[j] != f[j])
                out[k + j] = (float)atan2(y[k + j], x[k + j]);
    }
}

/* Records measured together, their arc tangents in one pass. */
enum { BATCH = 64 };

} // namespace

pelement filter_radials(pelement to_split, double maxerror)
{
    const point origine = {0, 0};
    const double tolleranza = maxerror * PI_APPROX / 180;
    pelement batch[BATCH];
    /* Entry 2j: record j's bearing from the sensor; 2j + 1: its direction. */
    double y[2 * BATCH], x[2 * BATCH];
    float turn[2 * BATCH];
    pelement cur = lineslist;
    while (cur) {
        int count = 0;
        for (; cur && count < BATCH; cur = cur->pnextl, ++count) {
            point f = coords[cur->firstpoint];
            point l = coords[cur->lastpoint];
            cur->length = (float)ppdistance(l, f);
            cur->centerpoint.x = (int)(((long long)l.x + f.x) / 2);
            cur->centerpoint.y = (int)(((long long)l.y + f.y) / 2);
            double dl = ppdistance(l, origine);
            double df = ppdistance(f, origine);
            /* Equal distances make the first point the far end. */
            point far = dl > df ? l : f;
            point near = dl > df ? f : l;
            batch[count] = cur;
            y[2 * count] = (double)cur->centerpoint.y;
            x[2 * count] = (double)cur->centerpoint.x;
            y[2 * count + 1] = (double)((long long)far.y - near.y);
            x[2 * count + 1] = (double)((long long)far.x - near.x);
        }
        int n = 2 * count;
        for (; n % 4; ++n)
            y[n] = x[n] = 1.0;
        arctangents(y, x, n, turn);
        for (int j = 0; j < count; ++j) {
            pelement r = batch[j];
            r->radial = turn[2 * j];
            r->angle = turn[2 * j + 1];
            /* The plain difference of the stored floats: no wrap into -pi..pi. */
            if (tolleranza > std::fabs(r->radial - r->angle))
                r->ordnum = 0;
        }
    }
    return to_split;
}
