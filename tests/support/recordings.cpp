/*
 * The fixture recordings' writer.
 */
#include "recordings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Vardello.h"
#include "scene.h"

readback readrecording(const std::string &path)
{
    readback r;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return r;
    r.accepted = readheader(f) == HEADER_ACCEPTED;
    if (r.accepted) {
        r.params = params;
        r.sensor = urg.parameters_;
        r.data_max = data_max;
        std::vector<long> scan((size_t)data_max);
        long *kept = data;
        data = scan.data();
        while (readframe(f) == SCAN_READY)
            r.frames.push_back({currentx, currenty, currentphi, scan});
        data = kept;
        closescan();
    }
    std::fclose(f);
    return r;
}

std::string recording(const scanner &s, const std::vector<frame> &frames, unsigned char stale)
{
    urg_parameter_t p;
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.sensor_type, sizeof p.sensor_type, "%s", s.type);
    p.distance_min_ = s.distance_min;
    p.distance_max_ = s.distance_max;
    p.area_total_ = s.area_total;
    p.area_min_ = s.area_min;
    p.area_max_ = s.area_max;
    p.area_front_ = s.area_front;
    p.scan_rpm_ = s.scan_rpm;
    usescanner(&p, s.data_max);
    if (stale) {
        std::memset(urg.serial_.buffer_, stale, sizeof urg.serial_.buffer_);
        urg.serial_.fd_ = 3;
    }
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    std::vector<long> scan((size_t)std::max(0, s.data_max), 0);
    long *kept = data;
    data = scan.data();
    EXPECT_EQ(recordheader(f), 0);
    for (const frame &fr : frames) {
        EXPECT_EQ(fr.ranges.size(), (size_t)s.data_max);
        std::copy(fr.ranges.begin(), fr.ranges.begin() + (long)std::min(fr.ranges.size(), scan.size()), scan.begin());
        currentx = fr.x;
        currenty = fr.y;
        currentphi = fr.phi;
        EXPECT_EQ(recordframe(f), 0);
    }
    fclose(f);
    data = kept;
    std::string bytes(buffer, size);
    free(buffer);
    return bytes;
}

void writerec(const std::string &path, const scanner &s, const std::vector<frame> &frames, unsigned char stale)
{
    std::string bytes = recording(s, frames, stale);
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    EXPECT_TRUE(f.good()) << path;
}

size_t headerbytes(const scanner &s)
{
    return 5 + 1512 + 1 + 4 + 108 + 1 + std::to_string(s.data_max).size() + 1;
}

size_t framebytes(const scanner &s, const frame &f)
{
    std::string text = std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.phi) + "\n" +
                       std::to_string(s.data_max) + "\n";
    return text.size() + 4 * (size_t)s.data_max + 1;
}

std::string simulated(int n, unsigned seed)
{
    urg_parameter_t p;
    scene_preset(240, &p);
    scanner s = {"SIMULATED-240", p.distance_min_, p.distance_max_, p.area_total_, p.area_min_,
                 p.area_max_, p.area_front_, p.scan_rpm_, p.area_max_ + 1};
    std::vector<frame> frames;
    for (int k = 0; k < n; ++k) {
        frame f = {0, 0, 0, std::vector<long>((size_t)s.data_max, 0)};
        scene_scan(&p, k, seed, f.ranges.data());
        frames.push_back(f);
    }
    return recording(s, frames);
}
