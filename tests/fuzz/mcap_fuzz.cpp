/*
 * Fuzz target: any bytes as an MCAP file, read through every record and
 * chunk to the footer's checks, in the file's order and in log-time order,
 * and every message decoded both as a ROS 2 LaserScan in CDR and as a
 * Foxglove scan in JSON. Chunks as large as from-mcap takes are tried: the
 * reader's own bounds are held by libFuzzer's memory limits (scripts/fuzz).
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include "mcap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    /* A copy of its own size, so that a read past the end is caught. */
    std::vector<unsigned char> file(bytes, bytes + size);
    for (bool logorder : {false, true}) {
        mcapreader r;
        if (!mcapstart(&r, file.data(), file.size(), MCAP_CHUNK_LIMIT, logorder))
            return 0;
        mcapmessageinfo m;
        laserscan s;
        char reason[MCAP_REASON];
        while (mcapnext(&r, &m) == MCAP_MESSAGE) {
            std::vector<unsigned char> message(m.bytes, m.bytes + m.size);
            /* A recording's most beams, as from-mcap asks. */
            decodelaserscan(message.data(), message.size(), &s, reason, logorder ? 16384 : SIZE_MAX);
            decodefoxglovescan(message.data(), message.size(), &s, reason, logorder ? 16384 : SIZE_MAX);
            mcapchannelof(&r, m.channel);
        }
        mcapstop(&r);
    }
    return 0;
}
