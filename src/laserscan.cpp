/*
 * The laser scan messages that MCAP files carry: ROS 2's
 * sensor_msgs/msg/LaserScan in CDR (written little-endian, read in either
 * byte order) and Foxglove's foxglove.LaserScan in JSON. Every count and
 * length is checked against the bytes that hold it before anything is
 * allocated for it.
 */
#include "mcap.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include <nlohmann/json.hpp>

const char *const LASERSCAN_NAME = "sensor_msgs/msg/LaserScan";
const char *const FOXGLOVE_SCAN_NAME = "foxglove.LaserScan";
const char *const LASERSCAN_SCHEMA = "std_msgs/Header header\n"
                                     "float32 angle_min\n"
                                     "float32 angle_max\n"
                                     "float32 angle_increment\n"
                                     "float32 time_increment\n"
                                     "float32 scan_time\n"
                                     "float32 range_min\n"
                                     "float32 range_max\n"
                                     "float32[] ranges\n"
                                     "float32[] intensities\n"
                                     "================================================================================\n"
                                     "MSG: std_msgs/Header\n"
                                     "builtin_interfaces/Time stamp\n"
                                     "string frame_id\n"
                                     "================================================================================\n"
                                     "MSG: builtin_interfaces/Time\n"
                                     "int32 sec\n"
                                     "uint32 nanosec\n";

namespace {

enum { ENCAPSULATION = 4 }; /* bytes before the body, which alignment counts from */
const bool HOST_BIG = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

void say(char reason[MCAP_REASON], const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(char reason[MCAP_REASON], const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(reason, MCAP_REASON, format, args);
    va_end(args);
}

void put32(std::vector<unsigned char> *b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b->push_back((unsigned char)(v >> (8 * i)));
}
void putfloat(std::vector<unsigned char> *b, float f)
{
    uint32_t v;
    memcpy(&v, &f, sizeof v);
    put32(b, v);
}
/* Floats in little-endian order, copied whole on a little-endian machine. */
void putfloats(unsigned char *p, const float *f, size_t n)
{
    /* An empty vector's data may be null, which memcpy may not be given. */
    if (n == 0)
        return;
    if (!HOST_BIG) {
        memcpy(p, f, 4 * n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        uint32_t v;
        memcpy(&v, &f[i], sizeof v);
        for (int k = 0; k < 4; ++k)
            p[4 * i + (size_t)k] = (unsigned char)(v >> (8 * k));
    }
}
void align4(std::vector<unsigned char> *b)
{
    while ((b->size() - ENCAPSULATION) % 4)
        b->push_back(0);
}

/* The body of a CDR message, read in its byte order with its alignment. */
struct cdr {
    const unsigned char *p;
    size_t size, at; /* at counts from the body's start */
    bool big, ok;
};
uint32_t get32(cdr *c)
{
    size_t at = (c->at + 3) & ~(size_t)3;
    if (!c->ok || at > c->size || c->size - at < 4) {
        c->ok = false;
        return 0;
    }
    const unsigned char *q = c->p + at;
    c->at = at + 4;
    return c->big ? (uint32_t)q[0] << 24 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 8 | q[3]
                  : (uint32_t)q[3] << 24 | (uint32_t)q[2] << 16 | (uint32_t)q[1] << 8 | q[0];
}
float getfloat(cdr *c)
{
    uint32_t v = get32(c);
    float f;
    memcpy(&f, &v, sizeof f);
    return f;
}
/* A float32[]: its count checked against the bytes left first. The array
 * starts aligned once its count is read, so its values are copied whole
 * where the byte order is the machine's. */
bool getfloats(cdr *c, std::vector<float> *out)
{
    uint32_t n = get32(c);
    if (!c->ok || n > (c->size - c->at) / 4) {
        c->ok = false;
        return false;
    }
    out->resize(n);
    if (n == 0)
        return true;
    if (c->big == HOST_BIG) {
        memcpy(out->data(), c->p + c->at, 4 * (size_t)n);
        c->at += 4 * (size_t)n;
    } else {
        for (uint32_t i = 0; i < n; ++i)
            (*out)[i] = getfloat(c);
    }
    return c->ok;
}

/* A JSON number as a float: beyond a float's range it is infinite. */
float tofloat(double v)
{
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX)
        return v > 0 ? INFINITY : -INFINITY;
    return (float)v;
}

} // namespace

void encodelaserscan(const laserscan *s, std::vector<unsigned char> *out)
{
    std::vector<unsigned char> &b = *out;
    b.clear();
    for (unsigned char c : {0x00, 0x01, 0x00, 0x00}) /* little-endian plain CDR */
        b.push_back(c);
    put32(&b, (uint32_t)s->sec);
    put32(&b, s->nanosec);
    put32(&b, (uint32_t)s->frame_id.size() + 1);
    b.insert(b.end(), s->frame_id.begin(), s->frame_id.end());
    b.push_back(0);
    align4(&b);
    for (float f : {s->angle_min, s->angle_max, s->angle_increment, s->time_increment, s->scan_time, s->range_min,
                    s->range_max})
        putfloat(&b, f);
    for (const std::vector<float> *v : {&s->ranges, &s->intensities}) {
        put32(&b, (uint32_t)v->size());
        size_t at = b.size();
        b.resize(at + 4 * v->size());
        putfloats(b.data() + at, v->data(), v->size());
    }
}

bool decodelaserscan(const unsigned char *bytes, size_t size, laserscan *s, char reason[MCAP_REASON])
{
    if (size < ENCAPSULATION || bytes[0] != 0 || bytes[1] > 1) {
        say(reason, "not a CDR message: its encapsulation header is %s",
            size < ENCAPSULATION ? "cut short" : "neither plain CDR big- nor little-endian");
        return false;
    }
    cdr c = {bytes + ENCAPSULATION, size - ENCAPSULATION, 0, bytes[1] == 0, true};
    s->sec = (int32_t)get32(&c);
    s->nanosec = get32(&c);
    uint32_t n = get32(&c);
    if (!c.ok || n < 1 || n > c.size - c.at || c.p[c.at + n - 1] != 0) {
        say(reason, "its frame_id is not a string that ends within the message");
        return false;
    }
    s->frame_id.assign((const char *)c.p + c.at, n - 1);
    c.at += n;
    float *fields[] = {&s->angle_min, &s->angle_max, &s->angle_increment, &s->time_increment,
                       &s->scan_time, &s->range_min, &s->range_max};
    for (float *f : fields)
        *f = getfloat(&c);
    if (!getfloats(&c, &s->ranges) || !getfloats(&c, &s->intensities)) {
        say(reason, "its fields or arrays run past its %zu bytes", size);
        return false;
    }
    return true;
}

bool decodefoxglovescan(const unsigned char *bytes, size_t size, laserscan *s, char reason[MCAP_REASON])
{
    using nlohmann::json;
    json j = json::parse(bytes, bytes + size, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        say(reason, "not a JSON object");
        return false;
    }
    auto start = j.find("start_angle"), end = j.find("end_angle"), ranges = j.find("ranges");
    if (start == j.end() || !start->is_number() || end == j.end() || !end->is_number() || ranges == j.end() ||
        !ranges->is_array()) {
        say(reason, "it lacks a number start_angle or end_angle, or an array of ranges");
        return false;
    }
    *s = laserscan{};
    auto id = j.find("frame_id");
    if (id != j.end() && id->is_string())
        s->frame_id = id->get<std::string>();
    double first = start->get<double>(), last = end->get<double>();
    size_t n = ranges->size();
    s->angle_min = tofloat(first);
    s->angle_max = tofloat(last);
    /* Its beams lie evenly from the first angle to the last. */
    s->angle_increment = n > 1 ? tofloat((last - first) / (double)(n - 1)) : 0;
    s->ranges.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const json &v = (*ranges)[i];
        /* JSON has no inf or NaN: a writer puts null for them. */
        s->ranges[i] = v.is_number() ? tofloat(v.get<double>()) : NAN;
    }
    return true;
}
