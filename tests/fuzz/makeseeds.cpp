/*
 * Writes the fuzz targets' seed corpus, small and made by the program's own
 * writers: recordings of a tiny scanner and of the simulated room, a header
 * alone, a frame with a wrong count and a cut frame.
 */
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
    std::memset(&urg, 0, sizeof urg);
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.sensor_type, "SEED");
    params.distance_min_ = 20;
    params.distance_max_ = range;
    params.area_total_ = total;
    params.area_min_ = first;
    params.area_max_ = last;
    params.area_front_ = front;
    params.scan_rpm_ = 600;
    urg.parameters_ = params;
    urg.serial_.fd_ = -1;
    data_max = last + 1;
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
    writeheader(f);
    for (const std::vector<long> &fr : frames) {
        std::copy(fr.begin(), fr.end(), scan.begin());
        writeframe(f);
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

/* An MCAP file of n scans of the room in that compression, in a chunk or
 * (by chunk size) one a chunk; json: Foxglove's scans beside them. */
bool writemcap(const std::string &name, int compression, int n, bool json)
{
    FILE *out = fopen((folder + "/" + name).c_str(), "wb");
    if (!out)
        return false;
    urg_parameter_t p;
    scene_preset(240, &p);
    std::vector<long> ranges((size_t)p.area_max_ + 1, 0);
    mcapwriter w;
    bool ok = mcapopen(&w, out, compression, "makeseeds");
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
        ok = mcapmessage(&w, channel, (uint32_t)k, 100000000ull * k, 100000000ull * k, bytes.data(), bytes.size());
        if (foxglove) {
            const char *j = "{\"frame_id\":\"laser\",\"start_angle\":-1,\"end_angle\":1,\"ranges\":[1,2,null]}";
            ok = ok && mcapmessage(&w, foxglove, (uint32_t)k, 100000000ull * k, 0, (const unsigned char *)j, strlen(j));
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
    folder = serial;
    ok &= writefile("room240.bin", conversation(240, "00", "00"));
    ok &= writefile("room270.bin", conversation(270, "00", "02"));
    ok &= writefile("laseroff.bin", conversation(240, "10", "01"));
    /* MCAP files of a few scans in each compression, one with JSON scans. */
    folder = mcap;
    ok &= writemcap("plain.mcap", MCAP_NONE, 3, false);
    ok &= writemcap("zstd.mcap", MCAP_ZSTD, 3, true);
    ok &= writemcap("lz4.mcap", MCAP_LZ4, 2, false);
    if (!ok) {
        fprintf(stderr, "makeseeds: cannot write into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
