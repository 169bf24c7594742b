/*
 * Writes the fuzz targets' seed corpus, small and made by the program's own
 * writers: recordings of a tiny scanner and of the simulated room, a header
 * alone, a frame with a wrong count and a cut frame; and small ROS bags of
 * LaserScan messages, written byte by byte.
 */
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Vardello.h"
#include "mcap.h"
#include "scene.h"
#include "simscanner.h"

namespace {

std::string folder;

void scanner(int total, int front, int first, int last, long range)
{
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.sensor_type, "SEED");
    params.distance_min_ = 20;
    params.distance_max_ = range;
    params.area_total_ = total;
    params.area_min_ = first;
    params.area_max_ = last;
    params.area_front_ = front;
    params.scan_rpm_ = 600;
    usescanner(&params, last + 1);
}

bool writefile(const std::string &name, const std::string &bytes)
{
    FILE *out = fopen((folder + "/" + name).c_str(), "wb");
    if (!out)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && ok;
}

/* A whole conversation with the room's scanner of degrees, as the serial
 * target takes it: the replies to PP, BM, the scan and QT, NUL between. */
std::string conversation(int degrees, const std::string &scanstatus, const std::string &laserstatus)
{
    urg_parameter_t p;
    scene_preset(degrees, &p);
    std::vector<long> ranges((size_t)p.area_max_ + 1, 0);
    scene_scan(&p, 7, 1, ranges.data());
    char echo[32];
    snprintf(echo, sizeof echo, "GD%04d%04d01", p.area_min_, p.area_max_);
    scanrequest q;
    parse_scan(echo, &p, &q);
    std::string nul(1, '\0');
    return parameter_reply("PP", &p) + nul + status_reply("BM", laserstatus) + nul +
           scan_reply(echo, scanstatus, 16000000, &q, ranges.data(), p.distance_min_) + nul +
           status_reply("QT", "00");
}

/* The recording of frames, cut to keep bytes (all of it when keep is 0). */
bool writeseed(const char *name, const std::vector<std::vector<long>> &frames, size_t keep = 0,
               const char *countline = nullptr)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    if (!f)
        return false;
    std::vector<long> scan((size_t)data_max, 0);
    data = scan.data();
    recordheader(f);
    for (const std::vector<long> &fr : frames) {
        std::copy(fr.begin(), fr.end(), scan.begin());
        recordframe(f);
    }
    fclose(f);
    data = nullptr;
    std::string bytes(buffer, size);
    free(buffer);
    if (countline) {
        size_t at = bytes.find("0 0 0\n");
        if (at != std::string::npos)
            bytes.replace(at + 6, bytes.find('\n', at + 6) - at - 6, countline);
    }
    if (keep)
        bytes.resize(keep);
    return writefile(name, bytes);
}

std::string le32(uint32_t v)
{
    std::string b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = (char)(v >> (8 * k));
    return b;
}

std::string le64(uint64_t v)
{
    return le32((uint32_t)v) + le32((uint32_t)(v >> 32));
}

std::string bagfield(const std::string &name, const std::string &value)
{
    return le32((uint32_t)(name.size() + 1 + value.size())) + name + "=" + value;
}

std::string bagrecord(const std::string &header, const std::string &data)
{
    return le32((uint32_t)header.size()) + header + le32((uint32_t)data.size()) + data;
}

/* A serialised LaserScan of beams ranges, 45 degrees apart. */
std::string bagscan(uint32_t seq, int beams)
{
    std::string m = le32(seq) + le32(10) + le32(0) + le32(5) + "laser";
    const float fields[7] = {-1.5707964f, 1.5707964f, 0.7853982f, 0.0f, 0.1f, 0.02f, 30.0f};
    for (float f : fields) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        m += le32(bits);
    }
    m += le32((uint32_t)beams);
    for (int i = 0; i < beams; ++i) {
        float r = 1.0f + (float)i;
        uint32_t bits;
        std::memcpy(&bits, &r, 4);
        m += le32(bits);
    }
    return m + le32(0);
}

/* A bag of format 2.0: the header record, one uncompressed chunk of
 * messages scans on topic, its index, and the index of the whole bag. */
std::string rosbag(const char *topic, int scans, int beams)
{
    const std::string op(1, '\0');
    auto opfield = [](int code) { return bagfield("op", std::string(1, (char)code)); };
    std::string conndata = bagfield("topic", topic) + bagfield("type", "sensor_msgs/LaserScan") +
                           bagfield("md5sum", "90c7ef2dc6895d81024acba2ac42f369") +
                           bagfield("message_definition", "Header header\nfloat32 angle_min\n");
    std::string connection = bagrecord(opfield(7) + bagfield("conn", le32(0)) + bagfield("topic", topic), conndata);
    std::string inner = connection, entries;
    for (int k = 0; k < scans; ++k) {
        entries += le64(10) + le32((uint32_t)inner.size());
        inner += bagrecord(opfield(2) + bagfield("conn", le32(0)) + bagfield("time", le64(10)),
                           bagscan((uint32_t)k, beams));
    }
    const std::string version = "#ROSBAG V2.0\n";
    const size_t headerrecord = 4096;
    std::string chunk = bagrecord(opfield(5) + bagfield("compression", "none") +
                                      bagfield("size", le32((uint32_t)inner.size())),
                                  inner);
    std::string index = bagrecord(opfield(4) + bagfield("ver", le32(1)) + bagfield("conn", le32(0)) +
                                      bagfield("count", le32((uint32_t)scans)),
                                  entries);
    uint64_t chunkpos = version.size() + headerrecord, indexpos = chunkpos + chunk.size() + index.size();
    std::string info = bagrecord(opfield(6) + bagfield("ver", le32(1)) + bagfield("chunk_pos", le64(chunkpos)) +
                                     bagfield("start_time", le64(10)) + bagfield("end_time", le64(10)) +
                                     bagfield("count", le32(1)),
                                 le32(0) + le32((uint32_t)scans));
    std::string fields = opfield(3) + bagfield("index_pos", le64(indexpos)) + bagfield("conn_count", le32(1)) +
                         bagfield("chunk_count", le32(1));
    std::string header = bagrecord(fields, std::string(headerrecord - 8 - fields.size(), ' '));
    return version + header + chunk + index + connection + info;
}

/* An MCAP file of n scans of the room in that compression, in a chunk or
 * (by chunk size) one a chunk; json: Foxglove's scans beside them;
 * shuffled: their log times out of order, in chunks of one scan, so that
 * the chunks overlap and are merged. */
bool writemcap(const std::string &name, int compression, int n, bool json, bool shuffled = false)
{
    FILE *out = fopen((folder + "/" + name).c_str(), "wb");
    if (!out)
        return false;
    urg_parameter_t p;
    scene_preset(240, &p);
    std::vector<long> ranges((size_t)p.area_max_ + 1, 0);
    mcapwriter w;
    bool ok = mcapopen(&w, out, compression, "makeseeds");
    if (shuffled)
        w.chunksize = 1;
    uint16_t schema = mcapschema(&w, LASERSCAN_NAME, "ros2msg", LASERSCAN_SCHEMA);
    uint16_t channel = mcapchannel(&w, schema, "/scan", "cdr");
    uint16_t foxglove = json ? mcapchannel(&w, mcapschema(&w, FOXGLOVE_SCAN_NAME, "jsonschema", "{}"), "/fox", "json")
                             : 0;
    laserscan s{};
    s.frame_id = "laser";
    s.angle_increment = (float)(2 * M_PI / p.area_total_);
    s.angle_min = -p.area_front_ * s.angle_increment;
    s.angle_max = (p.area_max_ - p.area_front_) * s.angle_increment;
    s.scan_time = 0.1f;
    s.range_max = 5.6f;
    std::vector<unsigned char> bytes;
    for (int k = 0; k < n && ok; ++k) {
        scene_scan(&p, 40 * k, 1, ranges.data());
        s.ranges.assign(ranges.begin(), ranges.end());
        for (float &r : s.ranges)
            r /= 1000;
        encodelaserscan(&s, &bytes);
        uint64_t t = 100000000ull * (shuffled ? (uint64_t)((k * 3) % n) : (uint64_t)k);
        ok = mcapmessage(&w, channel, (uint32_t)k, t, t, bytes.data(), bytes.size());
        if (foxglove) {
            const char *j = "{\"frame_id\":\"laser\",\"start_angle\":-1,\"end_angle\":1,\"ranges\":[1,2,null]}";
            ok = ok && mcapmessage(&w, foxglove, (uint32_t)k, t, 0, (const unsigned char *)j, strlen(j));
        }
    }
    ok = mcapfinish(&w) && ok;
    return fclose(out) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: makeseeds <folder>\n");
        return 1;
    }
    folder = std::string(argv[1]) + "/recording";
    std::string serial = std::string(argv[1]) + "/serial", mcap = std::string(argv[1]) + "/mcap";
    bool ok = mkdir(folder.c_str(), 0755) == 0 && mkdir(serial.c_str(), 0755) == 0 && mkdir(mcap.c_str(), 0755) == 0;

    /* A four-step scanner: frames with gaps, a near first reading, a far one. */
    scanner(1024, 2, 1, 3, 5600);
    std::vector<std::vector<long>> tiny = {{0, 50, 0, 1200}, {7, 1000, 0, 1400}, {0, 0, 0, 0}};
    ok &= writeseed("tiny.rec", tiny);
    ok &= writeseed("tiny-header.rec", {});
    ok &= writeseed("tiny-count.rec", tiny, 0, "5");
    ok &= writeseed("tiny-cut.rec", tiny, 5 + 1512 + 5 + 108 + 3 + 10 + 9);

    /* The simulated room through the 240- and 270-degree scanners. */
    const int widths[2] = {240, 270};
    for (int width : widths) {
        urg_parameter_t p;
        scene_preset(width, &p);
        scanner(p.area_total_, p.area_front_, p.area_min_, p.area_max_, p.distance_max_);
        std::vector<std::vector<long>> room(2, std::vector<long>((size_t)data_max, 0));
        for (int k = 0; k < 2; ++k)
            scene_scan(&p, 40 * k, 1, room[k].data());
        ok &= writeseed(width == 240 ? "room240.rec" : "room270.rec", room);
    }
    /* Conversations: the 240- and 270-degree scanners, a laser already on, a
     * scan refused with the laser off. */
    /* Bags: a few scans of five beams, one scan of one, on another topic. */
    folder = std::string(argv[1]) + "/bag";
    ok &= mkdir(folder.c_str(), 0755) == 0;
    ok &= writefile("three.bag", rosbag("/scan", 3, 5));
    ok &= writefile("one.bag", rosbag("/scan", 1, 1));
    ok &= writefile("other.bag", rosbag("/front/scan", 2, 4));
    folder = serial;
    ok &= writefile("room240.bin", conversation(240, "00", "00"));
    ok &= writefile("room270.bin", conversation(270, "00", "02"));
    ok &= writefile("laseroff.bin", conversation(240, "10", "01"));
    /* MCAP files of a few scans in each compression, one with JSON scans. */
    folder = mcap;
    ok &= writemcap("plain.mcap", MCAP_NONE, 3, false);
    ok &= writemcap("zstd.mcap", MCAP_ZSTD, 3, true);
    ok &= writemcap("lz4.mcap", MCAP_LZ4, 2, false);
    ok &= writemcap("shuffled.mcap", MCAP_ZSTD, 4, true, true);
    if (!ok) {
        fprintf(stderr, "makeseeds: cannot write into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
