#include "common/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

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

}  // namespace common
