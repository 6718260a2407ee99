#include "support/socket_wait.h"

#include <winsock2.h>

namespace test_support {

bool wait_readable(std::uintptr_t native, std::chrono::milliseconds timeout) {
    // POLLRDNORM comes with bytes and with the peer's end; POLLHUP and POLLERR are always
    // reported.
    WSAPOLLFD watch{static_cast<SOCKET>(native), POLLRDNORM, 0};
    // A failed poll is true too: a read reports the failure at once.
    return ::WSAPoll(&watch, 1, static_cast<INT>(timeout.count())) != 0;
}

}  // namespace test_support
