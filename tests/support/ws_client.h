// A small blocking WebSocket client for end-to-end tests (Beast underneath), with a
// time limit on every read so that a silent server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WsReply {
    bool binary = false;
    std::string data;
};

class WsClient {
public:
    // Opens ws://127.0.0.1:port<target>; throws std::runtime_error when the server
    // refuses the upgrade (the message holds the HTTP status) or cannot be reached.
    WsClient(unsigned short port, const std::string& target, const Headers& headers = {});
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // False when the connection has failed.
    bool send_text(std::string_view text);
    bool send_binary(const std::vector<std::uint8_t>& bytes);
    // Only the header of a binary frame that announces `length` bytes, written past the
    // WebSocket layer: what a peer about to send an oversized message sends first.
    bool send_binary_frame_header(std::uint64_t length);

    // The next message; nothing when the server closed the connection (see close_code),
    // it failed, or nothing came within the timeout.
    std::optional<WsReply> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next text message that is not a ping.
    std::optional<std::string> read_text_skipping_pings(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The close code the server sent, once a read has seen it close the connection.
    std::optional<unsigned> close_code() const { return close_code_; }
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<unsigned> close_code_;
};

// The HTTP status with which the server answers an upgrade request to `target`.
unsigned ws_upgrade_status(unsigned short port, const std::string& target, const Headers& headers = {});

}  // namespace test_support
