/*
 * Fuzz target: any bytes as a recording, read through the program's own
 * header reader and frame reader, and every frame it accepts sent through the
 * scan chain as a replayed frame is (all of it but the drawing), the safety
 * zone's steps included.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "Vardello.h"
#include "../scanchain.h"

/* The replay's pace is no part of what is tried here. */
extern "C" int usleep(useconds_t)
{
    return 0;
}

namespace {

/* A scan length beyond this is the allocation's business, not the chain's. */
const int DATA_MAX_TRIED = 1 << 20;

} // namespace

/* A zone over nearly the whole window, so that most points of every frame,
 * those behind the sensor and beyond the matrix too, go through learning and
 * then detection; the console lines go nowhere. The monitor keeps what it
 * learns from one input to the next, as it does from frame to frame. */
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    const int presses[5][2] = {{20, 20}, {1180, 20}, {1180, 780}, {20, 780}, {25, 25}};
    clickzone(presses, 5);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    std::vector<uint8_t> copy(bytes, bytes + size);
    FILE *f = fmemopen(size ? copy.data() : nullptr, size, "rb");
    if (!f)
        return 0;
    std::memset(&urg, 0, sizeof urg);
    std::memset(&params, 0, sizeof params);
    data_max = 0;
    numelements = 0;
    int rejected = readheader(f);
    if (rejected == HEADER_ACCEPTED && data_max <= DATA_MAX_TRIED) {
        std::vector<long> scan((size_t)data_max, 0);
        std::vector<point> points((size_t)data_max, point{0, 0});
        data = scan.data();
        coords = points.data();
        while (getscan(f) == SCAN_READY)
            processframe(true);
        data = nullptr;
        coords = nullptr;
    }
    fclose(f);
    closescan();
    return 0;
}
