#include "common/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace common {

SocketState socket_state(std::uintptr_t native) {
    pollfd watch{static_cast<int>(native), POLLIN | POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) < 0) return {};
    SocketState state;
    state.readable = (watch.revents & POLLIN) != 0;
    state.peer_closed = (watch.revents & (POLLRDHUP | POLLHUP)) != 0;
    state.failed = (watch.revents & (POLLERR | POLLNVAL)) != 0;
    return state;
}

void set_tcp_keepalive_idle(std::uintptr_t native, std::chrono::seconds idle) {
    const int seconds = static_cast<int>(idle.count());
    ::setsockopt(static_cast<int>(native), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
}

bool shut_down_connection(std::uintptr_t native, const void* peer, std::size_t size) {
    sockaddr_storage actual{};
    socklen_t length = sizeof actual;
    const int fd = static_cast<int>(native);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&actual), &length) != 0 || length != size ||
        std::memcmp(&actual, peer, size) != 0)
        return false;
    return ::shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace common
