#include "common/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#error "the Windows random source comes with the Windows build"
#else
#include <sys/random.h>
#endif

namespace common {

void random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t got = getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "fatal: the operating system's random source failed: %s\n", std::strerror(errno));
            std::abort();
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::string random_hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<unsigned char> bytes(n);
    if (n) random_bytes(bytes.data(), n);
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace common
