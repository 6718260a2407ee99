// How long a client may hold a connection without using it, and how many
// connections a listener serves at once. Process-wide; tests lower them.
#pragma once

#include <chrono>
#include <cstddef>

namespace pylk::http {

struct ConnectionLimits {
    // A new connection must deliver its first request head (HTTP/2: the preface and the
    // first SETTINGS) within this time, counted from its accept or from the end of its
    // TLS handshake.
    std::chrono::milliseconds head{30'000};
    // A kept-alive connection with no request in progress is closed after this long. A
    // running handler (a long poll, a WebSocket session) is not idle.
    std::chrono::milliseconds idle{120'000};
    // Connections one listener serves at the same time; further clients wait in the
    // kernel's accept queue until one ends.
    std::size_t max_connections = 512;
};

ConnectionLimits connection_limits();
// Applies to connections (and listeners) started afterwards.
void set_connection_limits(const ConnectionLimits& limits);

}  // namespace pylk::http
