/*
 * Fuzz target: any bytes as an MCAP file, read through every record and
 * chunk to the footer's checks, and every message decoded both as a ROS 2
 * LaserScan in CDR and as a Foxglove scan in JSON.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include "mcap.h"

namespace {

/* A chunk beyond this is the limit's business: it is refused before unpacking. */
const size_t CHUNK_TRIED = 16u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    /* A copy of its own size, so that a read past the end is caught. */
    std::vector<unsigned char> file(bytes, bytes + size);
    mcapreader r;
    if (!mcapstart(&r, file.data(), file.size(), CHUNK_TRIED))
        return 0;
    mcapmessageinfo m;
    laserscan s;
    char reason[MCAP_REASON];
    while (mcapnext(&r, &m) == MCAP_MESSAGE) {
        std::vector<unsigned char> message(m.bytes, m.bytes + m.size);
        decodelaserscan(message.data(), message.size(), &s, reason);
        decodefoxglovescan(message.data(), message.size(), &s, reason);
        mcapchannelof(&r, m.channel);
    }
    mcapstop(&r);
    return 0;
}
