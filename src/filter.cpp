/*
 * Filters: the hole filter that fills short runs of missing readings in data
 * before a scan is drawn, and the radial filter that marks the segments lying
 * along the sensor's rays.
 */
#include "Vardello.h"

#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
typedef int fourint __attribute__((vector_size(16)));

/* (float)atan2(y, x) in each lane, y and x integers below 2^48 in
 * magnitude.
 *
 * With t = min / max of |y| and |x| and c = i / 16 the nearest sixteenth,
 * atan(t) = atan(c) + atan(u) with u = (min - c max) / (max + c min); the
 * numerator and the denominator are exact, so u is rounded once, and
 * |u| just over 1/32 puts the series' truncation after u^9 under 2^-53 of atan(u).
 * With the table within an ulp, the result is within 2^-45 of the arc
 * tangent, and glibc's atan2 within an ulp of it: where both ends of a band
 * of 2^-40 around the result round to one float, glibc's rounds to it too.
 * Elsewhere, and on the axes, glibc's atan2 itself gives the float. */
inline __attribute__((always_inline)) fourfloat arctangent(const four &y, const four &x)
{
    const double halfpi = 1.5707963267948966, pi = 3.141592653589793;
    four ay = y < 0 ? -y : y, ax = x < 0 ? -x : x;
    fourlong swap = ay > ax;
    four num = swap ? ax : ay, den = swap ? ay : ax;
    fourlong axis = num == 0;
    num = axis ? 0.0 : num;
    den = axis ? 1.0 : den;
    /* Any sixteenth keeps the identity: t in floats is near enough to pick one. */
    fourfloat t = __builtin_convertvector(num, fourfloat) / __builtin_convertvector(den, fourfloat);
    fourint i = __builtin_convertvector(t * 16.0f + 0.5f, fourint);
    four c = __builtin_convertvector(i, four) * 0.0625;
    four u = (num - c * den) / (den + c * num);
    four u2 = u * u;
    four p = u + u * u2 * (-1.0 / 3 + u2 * (1.0 / 5 + u2 * (-1.0 / 7 + u2 * (1.0 / 9))));
    four base = {sixteenths[i[0]], sixteenths[i[1]], sixteenths[i[2]], sixteenths[i[3]]};
    four r = base + p;
    r = swap ? halfpi - r : r;
    r = x < 0 ? pi - r : r;
    r = y < 0 ? -r : r;
    four band = (r < 0 ? -r : r) * 0x1p-40;
    fourfloat f = __builtin_convertvector(r, fourfloat);
    fourfloat below = __builtin_convertvector(r - band, fourfloat);
    fourfloat above = __builtin_convertvector(r + band, fourfloat);
    fourint doubt = __builtin_convertvector(axis, fourint) | (below != f) | (above != f);
    if (doubt[0] | doubt[1] | doubt[2] | doubt[3])
        for (int j = 0; j < 4; ++j)
            if (doubt[j])
                f[j] = (float)atan2(y[j], x[j]);
    return f;
}

/* Records measured together, four at a time. */
enum { BATCH = 64 };

/* The ends of a batch's records, and what the measures give back. */
struct measures {
    double fx[BATCH], fy[BATCH], lx[BATCH], ly[BATCH];
    float length[BATCH], radial[BATCH], angle[BATCH];
    int cx[BATCH], cy[BATCH];
};

/* The vectors by reference: passed by value they would take the AVX
 * calling convention in one clone only. */
inline __attribute__((always_inline)) void root(four &v)
{
#ifdef __SSE2__
    /* Correctly rounded as std::sqrt, without its test for errno. */
    __m128d half[2];
    std::memcpy(half, &v, sizeof v);
    half[0] = _mm_sqrt_pd(half[0]);
    half[1] = _mm_sqrt_pd(half[1]);
    std::memcpy(&v, half, sizeof v);
#else
    for (int j = 0; j < 4; ++j)
        v[j] = std::sqrt(v[j]);
#endif
}

inline __attribute__((always_inline)) void load(four &to, const double *v)
{
    std::memcpy(&to, v, sizeof to);
}

/* ppdistance's sums and square roots, the midpoint truncated toward zero,
 * and the arc tangents, on the first n records of m, n a multiple of four.
 * Every coordinate and difference of coordinates is exact in a double. */
AVX2_CLONES
void measure(measures &m, int n)
{
    for (int k = 0; k < n; k += 4) {
        four fx, fy, lx, ly;
        load(fx, m.fx + k);
        load(fy, m.fy + k);
        load(lx, m.lx + k);
        load(ly, m.ly + k);
        four dx = lx - fx, dy = ly - fy;
        four d = dx * dx + dy * dy, dl = lx * lx + ly * ly, df = fx * fx + fy * fy;
        root(d);
        root(dl);
        root(df);
        fourfloat length = __builtin_convertvector(d, fourfloat);
        fourlong cx = __builtin_convertvector((lx + fx) / 2, fourlong);
        fourlong cy = __builtin_convertvector((ly + fy) / 2, fourlong);
        /* Equal distances make the first point the far end. */
        fourlong lfar = dl > df;
        four ex = lfar ? lx - fx : fx - lx, ey = lfar ? ly - fy : fy - ly;
        four my = __builtin_convertvector(cy, four), mx = __builtin_convertvector(cx, four);
        fourfloat radial = arctangent(my, mx);
        fourfloat angle = arctangent(ey, ex);
        std::memcpy(m.length + k, &length, sizeof length);
        std::memcpy(m.radial + k, &radial, sizeof radial);
        std::memcpy(m.angle + k, &angle, sizeof angle);
        for (int j = 0; j < 4; ++j) {
            m.cx[k + j] = (int)cx[j];
            m.cy[k + j] = (int)cy[j];
        }
    }
}

} // namespace

pelement filter_radials(pelement to_split, double maxerror)
{
    const double tolleranza = maxerror * PI_APPROX / 180;
    pelement batch[BATCH];
    measures m;
    pelement cur = lineslist;
    while (cur) {
        int count = 0;
        for (; cur && count < BATCH; cur = cur->pnextl, ++count) {
            point f = coords[cur->firstpoint];
            point l = coords[cur->lastpoint];
            batch[count] = cur;
            m.fx[count] = f.x;
            m.fy[count] = f.y;
            m.lx[count] = l.x;
            m.ly[count] = l.y;
        }
        int n = count;
        for (; n % 4; ++n)
            m.fx[n] = m.fy[n] = m.lx[n] = m.ly[n] = 1.0;
        measure(m, n);
        for (int j = 0; j < count; ++j) {
            pelement r = batch[j];
            r->length = m.length[j];
            r->centerpoint.x = m.cx[j];
            r->centerpoint.y = m.cy[j];
            r->radial = m.radial[j];
            r->angle = m.angle[j];
            /* The plain difference of the stored floats: no wrap into -pi..pi. */
            if (tolleranza > std::fabs(r->radial - r->angle))
                r->ordnum = 0;
        }
    }
    return to_split;
}
