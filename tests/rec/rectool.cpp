/*
 * The recording tool's run and the fixtures of its tests.
 */
#include "rectool.h"

#include <gtest/gtest.h>

#include <sstream>


const scanner tiny = {"TINY", 20, 5600, 360, 1, 3, 2, 600, 4};
const scanner urg240 = {"URG-04LX", 20, 5600, 1024, 44, 725, 384, 600, 726};

std::vector<frame> oddframes(long unmeasured)
{
    std::vector<frame> frames;
    const long odd[] = {0, 1, 7, 19, 20, 21, 5599, 5600, 5601, 99999, 1234567, 16000000};
    for (int k = 0; k < 5; ++k) {
        frame f = {k, 2 * k, 3 * k, std::vector<long>(726, 0)};
        for (int i = 0; i < 726; ++i)
            f.ranges[i] = i < 44 ? unmeasured : (i * 131 + k * 977) % 6000;
        for (size_t j = 0; j < sizeof odd / sizeof *odd; ++j)
            f.ranges[44 + 50 * j + k] = odd[j];
        frames.push_back(f);
    }
    return frames;
}

measured loadmeasured(const std::string &file)
{
    readback r = readrecording(file);
    EXPECT_TRUE(r.accepted) << file;
    measured m = {r.params, r.sensor, {}, {}};
    urg_t sensor = {};
    sensor.parameters_ = r.sensor;
    for (int i = r.params.area_min_; i <= r.params.area_max_; ++i)
        m.degrees.push_back(urg_index2deg(&sensor, i));
    for (const frame &f : r.frames)
        m.readings.emplace_back(f.ranges.begin() + r.params.area_min_, f.ranges.begin() + r.params.area_max_ + 1);
    return m;
}

outcome rec(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {VARDELLO_REC_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runcommand(argv);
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
