// What the portable network code asks of a connected TCP socket beyond Asio: its state at
// this moment without reading from it, and the keep-alive idle time. `native` is the
// socket's native_handle().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace common {

struct SocketState {
    bool readable = false;     // bytes (or the peer's end) wait to be read
    bool peer_closed = false;  // the peer ended its side (on Linux even while unread bytes wait)
    bool failed = false;       // the connection broke, or this is no open socket
};

SocketState socket_state(std::uintptr_t native);

// Keep-alive probes start after `idle` without traffic (keep-alive itself is switched on
// through Asio). Best effort: a system that refuses keeps its default.
void set_tcp_keepalive_idle(std::uintptr_t native, std::chrono::seconds idle);

// Ends the connection in both directions, so that every read and write waiting on it
// completes, provided `native` is still the socket connected to the peer whose address
// (a sockaddr of `size` bytes, as Asio's endpoint data() gives it) is `peer`: a descriptor
// that has since been closed and reused for another connection is left alone. False when
// it was not shut down.
bool shut_down_connection(std::uintptr_t native, const void* peer, std::size_t size);

}  // namespace common
