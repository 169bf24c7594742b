/*
 * to-mcap and from-mcap: recordings to and from MCAP files of laser scans,
 * as ROS 2 records them and Foxglove opens them. The LaserScan fields follow
 * the rules of the ROS 1 bag bridge; the file format is the project's own
 * (platform/mcap/mcap.h).
 */
#include "rec.h"
#include "mcap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const double DEFAULT_START = 1.0;          /* s, as the bags have it */
const double LAST_TIME = 2147483647.0;     /* s: a ROS 2 time's seconds are a signed 32-bit number */
/* What a recording's scans offer as a ROS 2 publisher, as rosbag2 writes it
 * into a channel's metadata for its player: a sensor-data publisher's (keep
 * last 5, best effort, volatile), the durations infinite, in the integer form
 * that every rosbag2 release reads. */
const char *const OFFERED_QOS = "- history: 1\n"
                                "  depth: 5\n"
                                "  reliability: 2\n"
                                "  durability: 2\n"
                                "  deadline:\n"
                                "    sec: 9223372036\n"
                                "    nsec: 854775807\n"
                                "  lifespan:\n"
                                "    sec: 9223372036\n"
                                "    nsec: 854775807\n"
                                "  liveliness: 1\n"
                                "  liveliness_lease_duration:\n"
                                "    sec: 9223372036\n"
                                "    nsec: 854775807\n"
                                "  avoid_ros_namespace_conventions: false";

bool parsecompression(const char *text, int *compression)
{
    if (!strcmp(text, "zstd"))
        *compression = MCAP_ZSTD;
    else if (!strcmp(text, "lz4"))
        *compression = MCAP_LZ4;
    else if (!strcmp(text, "none"))
        *compression = MCAP_NONE;
    else {
        complain("--compression: '%s' is none of zstd, lz4 and none", text);
        return false;
    }
    return true;
}

} // namespace

int rectomcap(int argc, char **argv)
{
    const char *topic = DEFAULT_TOPIC, *frameid = DEFAULT_FRAME_ID, *starttext = nullptr, *packtext = "zstd";
    const optiondef defs[] = {{"topic", 0, &topic},          {"frame-id", 0, &frameid}, {"start", 0, &starttext},
                              {"compression", 0, &packtext}, FORCE_OPTION};
    char *files[2];
    int args = parseargs(argc, argv, defs, 5, files, 2,
                         "  --topic TOPIC         the messages' topic (default /scan)\n"
                         "  --frame-id ID         their header's frame_id (default laser)\n"
                         "  --start SECONDS       the first message's time, from 0; the others follow at the\n"
                         "                        scanner's rate (default 1)\n"
                         "  --compression KIND    the chunks' compression: zstd (default), lz4 or none\n"
                         "  --force               replace OUT.mcap if it is there (never the input)");
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    double start = DEFAULT_START;
    int compression = MCAP_ZSTD;
    if (starttext && !parsestart(starttext, LAST_TIME, &start))
        return 1;
    if (!parsecompression(packtext, &compression))
        return 1;
    recording r;
    messagefields fields;
    output o;
    if (openconversion(files[0], files[1], topic, &r, &fields, &o))
        return 1;

    laserscan scan;
    scan.sec = 0;
    scan.nanosec = 0;
    scan.frame_id = frameid;
    putfields(&scan, fields);
    double period = fields.period;

    mcapwriter w;
    std::vector<unsigned char> bytes;
    bool ok = mcapopen(&w, o.file, compression, REC_NAME);
    uint16_t schema = ok ? mcapschema(&w, LASERSCAN_NAME, "ros2msg", LASERSCAN_SCHEMA) : 0;
    uint16_t channel = schema ? mcapchannel(&w, schema, topic, "cdr", {{"offered_qos_profiles", OFFERED_QOS}}) : 0;
    ok = channel != 0;
    int result = FRAME_READ;
    while (ok && (result = nextframe(&r)) == FRAME_READ) {
        int k = r.frames - 1;
        double t = start + k * period;
        if (t > LAST_TIME) {
            complain("%s: frame %d would be stamped %.1f s, beyond what a ROS 2 time can hold", files[0], k, t);
            result = -1;
            ok = false;
            break;
        }
        uint64_t ns = (uint64_t)std::llround(t * 1e9);
        scan.sec = (int32_t)(ns / 1000000000u);
        scan.nanosec = (uint32_t)(ns % 1000000000u);
        recordedranges(scan.ranges.data());
        encodelaserscan(&scan, &bytes);
        ok = mcapmessage(&w, channel, (uint32_t)k, ns, ns, bytes.data(), bytes.size());
    }
    /* The threads that pack the chunks may have touched errno since. */
    if (!ok && result == FRAME_READ) {
        errno = w.error;
        complainwrite(files[1]);
    } else if (ok && endofreading(&r, result, nullptr) != 0) {
        ok = false;
    }
    if (ok && !mcapfinish(&w)) {
        errno = w.error;
        complainwrite(files[1]);
        ok = false;
    }
    closerecording(&r);
    return closeoutput(&o, ok) || !ok ? 1 : 0;
}

namespace {

/* A scan whose steps turn clockwise (a negative angle_increment, ordinary
 * in ROS) as the counter-clockwise scan of the same beams read backwards,
 * which is what a recording holds: its first beam is the other's last. */
void clockwise(laserscan *s)
{
    if (!(s->angle_increment < 0) || s->ranges.empty())
        return;
    double last = (double)s->angle_min + (double)(s->ranges.size() - 1) * (double)s->angle_increment;
    s->angle_max = s->angle_min;
    s->angle_min = (float)last;
    s->angle_increment = -s->angle_increment;
    std::reverse(s->ranges.begin(), s->ranges.end());
}

scanfields fieldsof(const laserscan &s)
{
    return {s.ranges.size(), s.angle_min, s.angle_increment, s.scan_time, s.range_min, s.range_max};
}

enum { ENCODING_NONE, ENCODING_CDR, ENCODING_JSON };

/* What the channel's messages are, as far as scans go. */
int scankind(const mcapreader *r, const mcapchannelinfo *c, std::string *what)
{
    const mcapschemainfo *s = mcapschemaof(r, c->schema);
    std::string name = s ? s->name : "no schema";
    *what = name + " (" + c->encoding + ")";
    if (c->encoding == "cdr" && (name == LASERSCAN_NAME || name == "sensor_msgs/LaserScan"))
        return ENCODING_CDR;
    if (c->encoding == "json" && name == FOXGLOVE_SCAN_NAME)
        return ENCODING_JSON;
    return ENCODING_NONE;
}

std::string topicsof(const mcapreader *r)
{
    std::string list;
    for (const mcapchannelinfo &c : r->channels) {
        std::string what;
        scankind(r, &c, &what);
        list += (list.empty() ? "" : ", ") + c.topic + " " + what;
    }
    return list.empty() ? "none" : list;
}

/* The file in memory: null after a message, or for an empty file with size 0. */
const unsigned char *mapfile(const char *name, size_t *size, bool *failed)
{
    *failed = true;
    FILE *f = openregular(name);
    if (!f)
        return nullptr;
    struct stat st;
    fstat(fileno(f), &st);
    *size = (size_t)st.st_size;
    void *map = nullptr;
    if (*size > 0) {
        map = mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fileno(f), 0);
        if (map == MAP_FAILED) {
            complain("%s: cannot read: %s", name, strerror(errno));
            fclose(f);
            return nullptr;
        }
        madvise(map, *size, MADV_SEQUENTIAL);
    }
    fclose(f);
    *failed = false;
    return (const unsigned char *)map;
}

} // namespace

int recfrommcap(int argc, char **argv)
{
    const char *topic;
    char *files[2];
    int args = parsefromargs(argc, argv, &topic, files);
    if (args != ARGS_RUN)
        return args == ARGS_HELP ? 0 : 1;
    const char *name = files[0];
    size_t size = 0;
    bool failed;
    const unsigned char *file = mapfile(name, &size, &failed);
    if (failed)
        return 1;
    mcapreader r;
    if (!mcapstart(&r, file, size, MCAP_CHUNK_LIMIT, true)) {
        complain("%s: not an MCAP file: %s", name, r.reason);
        if (file)
            munmap((void *)file, size);
        return 1;
    }
    output o;
    o.file = nullptr;
    bool opened = false, ok = true;
    /* Progress counts bytes of the file. */
    recording shown{};
    shown.name = name;
    shown.size = (long long)size;
    shown.progress = isatty(STDERR_FILENO);
    shown.lastshown = -1;
    laserscan first, s;
    bool posed = false;
    std::vector<long> scan;
    char reason[MCAP_REASON];
    long long index = 0;
    mcapmessageinfo m;
    int got = MCAP_END;
    while (ok && (got = mcapnext(&r, &m)) == MCAP_MESSAGE) {
        const mcapchannelinfo *c = mcapchannelof(&r, m.channel);
        if (!c) {
            complain("%s: damaged MCAP file: the message at byte %llu is on channel %u, which no channel record "
                     "declares before it", name, (unsigned long long)m.at, m.channel);
            ok = false;
            break;
        }
        if (c->topic != topic)
            continue;
        std::string what;
        int kind = scankind(&r, c, &what);
        if (kind == ENCODING_NONE) {
            complain("%s: topic %s holds %s, not %s (cdr) or %s (json)", name, topic, what.c_str(), LASERSCAN_NAME,
                     FOXGLOVE_SCAN_NAME);
            ok = false;
            break;
        }
        /* No message may make more than a recording takes, or than the first has. */
        size_t most = index == 0 ? (size_t)STEP_LIMIT : first.ranges.size();
        bool decoded = kind == ENCODING_CDR ? decodelaserscan(m.bytes, m.size, &s, reason, most)
                                            : decodefoxglovescan(m.bytes, m.size, &s, reason, most);
        if (!decoded && s.beams > most) {
            const char *more = kind == ENCODING_JSON ? "more than " : "";
            if (index == 0)
                complain("%s: message 0 has %s%zu beams; a recording takes 1 to %d", name, more,
                         kind == ENCODING_JSON ? most : s.beams, (int)STEP_LIMIT);
            else
                complain("%s: message %lld on %s has %s%zu beams, the first %zu", name, index, topic, more,
                         kind == ENCODING_JSON ? most : s.beams, most);
            ok = false;
            break;
        }
        if (!decoded) {
            complain("%s: message %lld on %s, at byte %llu, is not a %s: %s", name, index, topic,
                     (unsigned long long)m.at, what.c_str(), reason);
            ok = false;
            break;
        }
        if (s.posed && !posed) {
            complain("note: %s: message %lld on %s has a pose other than the identity; the scans are converted in "
                     "their own frame, without it", name, index, topic);
            posed = true;
        }
        if (index == 0) {
            first = s;
            laserscan turned = s;
            clockwise(&turned);
            if (!scannerfrom(fieldsof(turned), name) || openoutput(&o, files[1], name)) {
                ok = false;
                break;
            }
            opened = true;
            scan.assign(first.ranges.size(), 0);
            data = scan.data();
            currentx = currenty = currentphi = 0;
            if (recordheader(o.file) != 0) {
                complainwrite(files[1]);
                ok = false;
                break;
            }
        } else if (s.ranges.size() != first.ranges.size()) {
            complain("%s: message %lld on %s has %zu beams, the first %zu", name, index, topic, s.ranges.size(),
                     first.ranges.size());
            ok = false;
            break;
        } else if (s.angle_min != first.angle_min || s.angle_max != first.angle_max ||
                   s.angle_increment != first.angle_increment) {
            complain("%s: message %lld on %s has other angles than the first (angle_min %g, angle_max %g, "
                     "angle_increment %g against %g, %g, %g)",
                     name, index, topic, (double)s.angle_min, (double)s.angle_max, (double)s.angle_increment,
                     (double)first.angle_min, (double)first.angle_max, (double)first.angle_increment);
            ok = false;
            break;
        }
        /* A clockwise scan is the counter-clockwise one read backwards. */
        bool backwards = s.angle_increment < 0;
        size_t n = s.ranges.size();
        for (size_t i = 0; i < n; ++i)
            scan[i] = millimetres(s.ranges[backwards ? n - 1 - i : i]);
        if (recordframe(o.file) != 0) {
            complainwrite(files[1]);
            ok = false;
            break;
        }
        ++index;
        shown.frames = (int)std::min(index, (long long)INT_MAX);
        shown.frameat = (long long)r.at;
        noteprogress(&shown);
    }
    clearprogress();
    if (ok && got == MCAP_BAD) {
        complain("%s: %s%s", name, r.damaged ? "damaged MCAP file: " : "", r.reason);
        ok = false;
    }
    if (ok && index == 0) {
        complain("%s: no messages on topic %s; its topics: %s", name, topic, topicsof(&r).c_str());
        ok = false;
    }
    data = nullptr;
    mcapstop(&r);
    if (file)
        munmap((void *)file, size);
    if (!opened)
        return 1;
    return closeoutput(&o, ok) || !ok ? 1 : 0;
}
