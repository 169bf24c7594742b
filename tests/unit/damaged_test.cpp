/*
 * Damaged recordings through the whole scan chain: bytes of a small recording
 * changed at random, then read and processed as a replay would, frame by frame.
 * A header is either refused or every frame it lets through is processed
 * without a read or write outside the arrays (the sanitizer build checks).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Vardello.h"
#include "../scanchain.h"

namespace {

std::string smallrecording()
{
    std::memset(&urg, 0, sizeof urg);
    std::memset(&params, 0, sizeof params);
    params.distance_max_ = 5600;
    params.area_total_ = 1024;
    params.area_min_ = 44;
    params.area_max_ = 120;
    params.area_front_ = 384;
    urg.parameters_ = params;
    data_max = 121;
    std::vector<long> scan(data_max, 0);
    data = scan.data();
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    recordheader(f);
    for (int k = 0; k < 4; ++k) {
        for (int i = params.area_min_; i <= params.area_max_; ++i)
            scan[i] = (i * 53 + k * 17) % 7 == 0 ? 0 : 800 + (i * 37 + k) % 2500;
        recordframe(f);
    }
    fclose(f);
    data = nullptr;
    std::string bytes(buffer, size);
    free(buffer);
    return bytes;
}

/* Holds the standard error stream while it lives, also when an assertion
 * leaves the test early. */
struct capturedstderr {
    bool taken = false;
    capturedstderr() { testing::internal::CaptureStderr(); }
    std::string take()
    {
        taken = true;
        return testing::internal::GetCapturedStderr();
    }
    ~capturedstderr()
    {
        if (!taken)
            testing::internal::GetCapturedStderr();
    }
};

TEST(DamagedRecording, IsRefusedOrProcessedSafely)
{
    const std::string whole = smallrecording();
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int accepted = 0, frames = 0;
    /* A damaged frame's count is reported by the scan source; nothing else
     * may reach the standard error stream. */
    capturedstderr capture;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = whole;
        int changes = 1 + (int)(next() % 4);
        for (int c = 0; c < changes; ++c) {
            /* Mostly where the numbers and parameters are; sometimes anywhere. */
            size_t at = next() % 3 ? 1517 + 5 + next() % 120 : next() % bytes.size();
            if (at < bytes.size())
                bytes[at] = (char)next();
        }
        if (next() % 4 == 0)
            bytes.resize(next() % bytes.size());
        FILE *f = fmemopen(bytes.empty() ? nullptr : &bytes[0], bytes.size(), "rb");
        ASSERT_NE(f, nullptr);
        numelements = 0;
        /* A huge scan length is the allocation's business, not the chain's. */
        if (readheader(f) == 0 && data_max <= (1 << 20)) {
            ++accepted;
            ASSERT_GT(data_max, params.area_max_);
            std::vector<long> scan(data_max, 0);
            std::vector<point> points(data_max, point{0, 0});
            data = scan.data();
            coords = points.data();
            while (getscan(f) == 0) {
                ++frames;
                processframe();
            }
            data = nullptr;
            coords = nullptr;
        }
        fclose(f);
        closescan();
    }
    const std::string err = capture.take();
    const std::string message = "Input file has an incorrect format (3)\n";
    size_t reported = 0;
    for (size_t at = 0; at < err.size(); at += message.size(), ++reported)
        ASSERT_EQ(err.compare(at, message.size(), message), 0) << err.substr(at, 200);
    EXPECT_GT(reported, 0u);
    /* The damage must leave enough recordings readable for this to mean something. */
    EXPECT_GT(accepted, 300);
    EXPECT_GT(frames, 500);
}

} // namespace
