/*
 * Preloaded into the recording tool to refuse every calloc of a large block,
 * as a machine short of memory would, while smaller ones are served by the C
 * library's own.
 */
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" void *__libc_calloc(size_t n, size_t size);

namespace {
/* Below the least of the chain's per-thread arrays, above every scan array
 * of the fixtures. */
const size_t LARGE = 64 << 10;
}

extern "C" void *calloc(size_t n, size_t size)
{
    if (size != 0 && (n > SIZE_MAX / size || n * size >= LARGE)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
}
