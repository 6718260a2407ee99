#include "common/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace common {

void random_bytes(void* out, std::size_t size) {
    // The system's preferred generator; it takes at most ULONG_MAX bytes a call.
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        const NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            std::fprintf(stderr, "fatal: the operating system's random source failed: NTSTATUS 0x%08lx\n",
                         static_cast<unsigned long>(status));
            std::abort();
        }
        p += chunk;
        size -= chunk;
    }
}

}  // namespace common
