// A plain TCP client on 127.0.0.1 for tests that must misbehave at the byte level (send
// nothing, too much, a byte at a time, or hang up early, with a reset if they like), and
// the socket beneath a hand-driven TLS client. Blocking, alike on every system.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace test_support {

class LoopbackClient {
public:
    // Connects to 127.0.0.1:port; throws std::runtime_error when that fails.
    explicit LoopbackClient(std::uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // All of `bytes`; false once the peer takes no more (it closed or reset).
    bool send(std::string_view bytes);
    // Ends the sending side (a FIN); reading goes on.
    void half_close();
    // Waits up to `timeout` until a read would not wait: bytes, the end or a reset came.
    bool wait_readable(std::chrono::milliseconds timeout);

    struct Received {
        std::string bytes;    // what came within the time; empty when nothing did
        bool ended = false;   // the peer closed or reset the connection
        bool failed = false;  // ... with a reset or another failure rather than its FIN
    };
    // What arrives within `timeout` (the first bytes, without waiting for more).
    Received receive(std::chrono::milliseconds timeout);
    // Everything until the peer ends the connection or `timeout` passes.
    Received receive_all(std::chrono::milliseconds timeout);

    // Sends each write at once (no Nagle delay).
    void no_delay();
    // Reads and writes on native_socket() return at once instead of waiting.
    void non_blocking();
    // The socket as OpenSSL's SSL_set_fd takes it (on Windows a SOCKET, whose values fit).
    int native_socket() const;

    // Closes with a FIN; later calls fail.
    void close();
    // Closes with a reset (RST) instead of a FIN.
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
