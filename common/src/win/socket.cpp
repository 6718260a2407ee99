#include "common/socket.h"

#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstring>

namespace common {

SocketState socket_state(std::uintptr_t native) {
    WSAPOLLFD watch{static_cast<SOCKET>(native), POLLRDNORM, 0};
    if (::WSAPoll(&watch, 1, 0) == SOCKET_ERROR) return {};
    SocketState state;
    state.readable = (watch.revents & POLLRDNORM) != 0;
    state.peer_closed = (watch.revents & POLLHUP) != 0;
    state.failed = (watch.revents & (POLLERR | POLLNVAL)) != 0;
    return state;
}

void set_tcp_keepalive_idle(std::uintptr_t native, std::chrono::seconds idle) {
    // The per-socket form every Windows version takes: on, the idle time and the probes'
    // spacing, in milliseconds.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
    values.keepaliveinterval = 1000;
    DWORD returned = 0;
    ::WSAIoctl(static_cast<SOCKET>(native), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr);
}

bool shut_down_connection(std::uintptr_t native, const void* peer, std::size_t size) {
    sockaddr_storage actual{};
    int length = sizeof actual;
    const auto s = static_cast<SOCKET>(native);
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&actual), &length) != 0 ||
        static_cast<std::size_t>(length) != size || std::memcmp(&actual, peer, size) != 0)
        return false;
    const bool shut = ::shutdown(s, SD_BOTH) == 0;
    // A receive already waiting does not end with the shutdown alone on Windows.
    ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    return shut;
}

}  // namespace common
