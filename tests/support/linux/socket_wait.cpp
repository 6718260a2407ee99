#include "support/socket_wait.h"

#include <poll.h>

#include <cerrno>

namespace test_support {

bool wait_readable(std::uintptr_t native, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd watch{static_cast<int>(native), POLLIN, 0};
        const int r = ::poll(&watch, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r >= 0) return r > 0;
        if (errno != EINTR) return true;  // a read reports the failure at once
    }
}

}  // namespace test_support
