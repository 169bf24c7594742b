/*
 * The laser scan messages that MCAP files carry: ROS 2's
 * sensor_msgs/msg/LaserScan in CDR (written little-endian, read in either
 * byte order) and Foxglove's foxglove.LaserScan in JSON. Every count and
 * length is checked against the bytes that hold it before anything is
 * allocated for it.
 */
#include "mcap.h"

#include <cfloat>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <iterator>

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
/* A float32[]: its count checked against the bytes left and against most
 * first (count tells it). The array starts aligned once its count is read,
 * so its values are copied whole where the byte order is the machine's. */
bool getfloats(cdr *c, std::vector<float> *out, size_t most, size_t *count)
{
    uint32_t n = get32(c);
    *count = n;
    if (!c->ok || n > (c->size - c->at) / 4) {
        c->ok = false;
        return false;
    }
    if (n > most)
        return false;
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

bool decodelaserscan(const unsigned char *bytes, size_t size, laserscan *s, char reason[MCAP_REASON], size_t most)
{
    s->beams = 0;
    s->posed = false;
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
    size_t intensities = 0;
    bool whole = getfloats(&c, &s->ranges, most, &s->beams) && getfloats(&c, &s->intensities, most, &intensities);
    if (!whole && c.ok) {
        say(reason, "it has %zu %s, more than the %zu taken", s->beams > most ? s->beams : intensities,
            s->beams > most ? "ranges" : "intensities", most);
        return false;
    }
    if (!whole) {
        say(reason, "its fields or arrays run past its %zu bytes", size);
        return false;
    }
    return true;
}

namespace {

/* The bytes of a message as the JSON parser reads them, counted, so that a
 * number can be placed. */
struct counted {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;
    const char *p;
    size_t *read;
    reference operator*() const { return *p; }
    counted &operator++()
    {
        ++p;
        ++*read;
        return *this;
    }
    counted operator++(int)
    {
        counted was = *this;
        ++*this;
        return was;
    }
    bool operator==(const counted &o) const { return p == o.p; }
    bool operator!=(const counted &o) const { return p != o.p; }
};

/* A foxglove.LaserScan's fields as the parser meets them, with no document
 * built: memory follows the ranges taken, never the text. */
struct scanreader : nlohmann::json_sax<nlohmann::json> {
    enum { NONE, TOP, RANGES, POSE, POSEPART, SKIP };
    laserscan *s;
    const unsigned char *bytes;
    size_t size, most, read = 0, ranges = 0;
    std::vector<int> in;       /* the containers open, innermost last */
    std::string field, part;   /* the key at the top level and inside the pose */
    bool havestart = false, haveend = false, haveranges = false, toomany = false;
    double start = 0, end = 0;
    double pose[7] = {0, 0, 0, 0, 0, 0, 1}; /* position x y z, orientation x y z w */
    std::string error;

    int where() const { return in.empty() ? NONE : in.back(); }
    bool fail(const char *what)
    {
        error = what;
        return false;
    }
    /* A value other than a container at the current place. */
    bool value(bool number, double v)
    {
        switch (where()) {
        case NONE: return fail("not a JSON object");
        case TOP:
            if (field == "start_angle" || field == "end_angle") {
                bool first = field == "start_angle";
                if (!number)
                    return fail(first ? "its start_angle is not a number" : "its end_angle is not a number");
                (first ? start : end) = v;
                (first ? havestart : haveend) = true;
            }
            return true;
        case RANGES:
            if (ranges == most) {
                toomany = true;
                s->beams = most + 1;
                return false;
            }
            ++ranges;
            /* JSON has no inf or NaN: a writer puts null for them. */
            s->ranges.push_back(number ? tofloat(v) : NAN);
            return true;
        case POSEPART: {
            static const char *const names[] = {"x", "y", "z", "w"};
            bool orientation = posepart == "orientation";
            for (int i = 0; i < (orientation ? 4 : 3); ++i)
                if (number && part == names[i])
                    pose[(orientation ? 3 : 0) + i] = v;
            return true;
        }
        default: return true;
        }
    }
    std::string posepart;
    bool container(bool object)
    {
        int w = where();
        if (w == NONE) {
            if (!object)
                return fail("not a JSON object");
            in.push_back(TOP);
        } else if (w == TOP && !object && field == "ranges") {
            s->ranges.clear();
            ranges = 0;
            haveranges = true;
            in.push_back(RANGES);
        } else if (w == TOP && object && field == "pose") {
            in.push_back(POSE);
        } else if (w == POSE && object && (part == "position" || part == "orientation")) {
            posepart = part;
            in.push_back(POSEPART);
        } else {
            if (w == RANGES)
                value(false, 0); /* a beam, of no number */
            if (toomany)
                return false;
            in.push_back(SKIP);
        }
        return true;
    }
    bool null() override { return value(false, 0); }
    bool boolean(bool) override { return value(false, 0); }
    bool number_integer(number_integer_t v) override { return value(true, (double)v); }
    bool number_unsigned(number_unsigned_t v) override { return value(true, (double)v); }
    bool number_float(number_float_t v, const string_t &text) override
    {
        if (!std::isfinite(v)) {
            /* The number and the byte that ended it have been read. */
            size_t at = read >= text.size() + 1 ? read - text.size() - 1 : 0;
            char b[MCAP_REASON];
            snprintf(b, sizeof b, "the number %.40s at byte %zu is beyond what a double holds", text.c_str(), at);
            error = b;
            return false;
        }
        return value(true, v);
    }
    bool string(string_t &v) override
    {
        if (where() == TOP && field == "frame_id")
            s->frame_id = v;
        return value(false, 0);
    }
    bool binary(binary_t &) override { return value(false, 0); }
    bool start_object(std::size_t) override { return container(true); }
    bool start_array(std::size_t) override { return container(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool close()
    {
        in.pop_back();
        return true;
    }
    bool key(string_t &k) override
    {
        if (where() == TOP)
            field = k;
        else if (where() == POSE)
            part = k;
        else if (where() == POSEPART)
            part = k;
        return true;
    }
    bool parse_error(std::size_t position, const std::string &token, const nlohmann::detail::exception &e) override
    {
        /* position counts from 1, the byte it stopped at. */
        size_t at = position > 0 ? position - 1 : 0;
        std::string what = e.what(), detail = what;
        size_t colon = what.find("column");
        if (colon != std::string::npos && (colon = what.find(": ", colon)) != std::string::npos)
            detail = what.substr(colon + 2);
        char b[MCAP_REASON];
        /* The token read so far may begin with what came before it. */
        size_t cut = token.find_last_of(",[:{ \t\r\n");
        std::string t = token.substr(cut == std::string::npos ? 0 : cut + 1, 16);
        if (e.id == 406)
            snprintf(b, sizeof b, "the number %.40s at byte %zu is beyond what a double holds", t.c_str(),
                     at + 1 - std::min(at + 1, t.size()));
        else if (what.find("UTF-8") != std::string::npos)
            snprintf(b, sizeof b, "not JSON: ill-formed UTF-8 at byte %zu", at);
        else if (!t.empty() && (t[0] == 'N' || t[0] == 'I' || t.compare(0, 2, "-I") == 0)) {
            /* The word as the message has it, which the parser gave up on part way. */
            size_t from = at + 1 - std::min(at + 1, t.size()), to = from;
            while (to < size && to - from < 16 && (isalnum(bytes[to]) || bytes[to] == '-' || bytes[to] == '+'))
                ++to;
            std::string word((const char *)bytes + from, to - from);
            snprintf(b, sizeof b, "not JSON: '%s' at byte %zu is no JSON number (a writer puts null for NaN and "
                                  "the infinities)", word.c_str(), from);
        }
        else if (in.empty() && position <= 1)
            snprintf(b, sizeof b, "not JSON: it is empty or starts with no value");
        else
            snprintf(b, sizeof b, "not JSON at byte %zu: %.200s", at, detail.c_str());
        error = b;
        return false;
    }
};

} // namespace

bool decodefoxglovescan(const unsigned char *bytes, size_t size, laserscan *s, char reason[MCAP_REASON], size_t most)
{
    *s = laserscan{};
    /* The parser would take a NUL for the end, and what follows it for nothing. */
    const void *nul = size > 0 ? memchr(bytes, 0, size) : nullptr;
    if (nul) {
        say(reason, "not JSON: a NUL at byte %zu", (size_t)((const unsigned char *)nul - bytes));
        return false;
    }
    scanreader sax;
    sax.s = s;
    sax.bytes = bytes;
    sax.size = size;
    sax.most = most;
    counted first = {(const char *)bytes, &sax.read}, last = {(const char *)bytes + size, &sax.read};
    bool parsed = nlohmann::json::sax_parse(first, last, &sax);
    if (!parsed) {
        if (sax.toomany)
            say(reason, "it has more than the %zu ranges taken", most);
        else
            say(reason, "%s", sax.error.empty() ? "not JSON" : sax.error.c_str());
        s->ranges = std::vector<float>();
        return false;
    }
    if (!sax.havestart || !sax.haveend || !sax.haveranges) {
        say(reason, "it lacks a number start_angle or end_angle, or an array of ranges");
        return false;
    }
    size_t n = s->ranges.size();
    s->beams = n;
    s->angle_min = tofloat(sax.start);
    s->angle_max = tofloat(sax.end);
    /* Its beams lie evenly from the first angle to the last. */
    s->angle_increment = n > 1 ? tofloat((sax.end - sax.start) / (double)(n - 1)) : 0;
    const double *p = sax.pose;
    s->posed = p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0 || p[4] != 0 || p[5] != 0 || p[6] != 1;
    return true;
}
