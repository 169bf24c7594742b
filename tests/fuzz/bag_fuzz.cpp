/*
 * Fuzz target: any bytes as a ROS bag, through the bridge's own check of
 * its structure, on the default topic and on one no message has.
 */
#include <cstddef>
#include <cstdint>

#include "bagcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    char reason[BAGCHECK_REASON];
    checkbag(bytes, size, "/scan", reason);
    checkbag(bytes, size, "/other", reason);
    return 0;
}
