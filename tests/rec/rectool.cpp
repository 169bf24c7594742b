/*
 * The runner and the fixtures of the recording tool's tests.
 */
#include "rectool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Vardello.h"
#include "scene.h"

// data_max is area_max + 1, so a frame holds four readings and the one at step 0 lies outside the
// measured area.
const scanner tiny = {"TINY", 20, 5600, 360, 1, 3, 2, 600, 4};

outcome rec(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {VARDELLO_REC_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runcommand(argv);
}

std::string recording(const scanner &s, const std::vector<frame> &frames)
{
    // recordheader and recordframe are handed only the stream; scanner and pose reach them through
    // the core's globals, set here first. Zeroing keeps fields not set below the same on each
    // call, which byte comparisons need.
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.sensor_type, s.type);
    params.distance_min_ = s.distance_min;
    params.distance_max_ = s.distance_max;
    params.area_total_ = s.area_total;
    params.area_min_ = s.area_min;
    params.area_max_ = s.area_max;
    params.area_front_ = s.area_front;
    params.scan_rpm_ = s.scan_rpm;
    usescanner(&params, s.data_max);
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    std::vector<long> scan(s.data_max, 0);
    // data points into scan, so each frame is copied into the same storage, and scan must not be
    // resized meanwhile.
    data = scan.data();
    EXPECT_EQ(recordheader(f), 0);
    for (const frame &fr : frames) {
        EXPECT_EQ(fr.ranges.size(), (size_t)s.data_max);
        std::copy(fr.ranges.begin(), fr.ranges.end(), scan.begin());
        currentx = fr.x;
        currenty = fr.y;
        currentphi = fr.phi;
        EXPECT_EQ(recordframe(f), 0);
    }
    // Closing flushes the stream and settles buffer and size, so the bytes are copied out only
    // after it.
    fclose(f);
    data = nullptr;
    std::string bytes(buffer, size);
    free(buffer);
    return bytes;
}

size_t headerbytes(const scanner &s)
{
    // Only the digits of data_max vary: tiny gives 1633 bytes, a three-digit data_max 1635.
    return 5 + 1512 + 1 + 4 + 108 + 1 + std::to_string(s.data_max).size() + 1;
}

size_t framebytes(const scanner &s, const frame &f)
{
    std::string text = std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.phi) + "\n" +
                       std::to_string(s.data_max) + "\n";
    // Four bytes a reading and one closing byte: tiny at pose 0 0 0 gives 8 + 16 + 1 = 25.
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
        frame f = {0, 0, 0, std::vector<long>(s.data_max, 0)};
        scene_scan(&p, k, seed, f.ranges.data());
        frames.push_back(f);
    }
    return recording(s, frames);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // getline drops the newline, so a final one adds no empty row.
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}
