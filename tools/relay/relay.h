// A small relay of our own for tests and demos: the tunnel endpoint that the support
// client connects to. It accepts WebSocket upgrades on paths ending in "/tunnel", over ws
// or (with a certificate and key) wss, records every message of every connection, and lets
// a test act as the relay would: send any frame or raw bytes, stop reading, close, drop the
// TCP connection, or never answer the upgrade.
//
//   auto relay = nimbra::relay::Relay::start({.address = "127.0.0.1", .port = 0});
//   connect_to((*relay)->tunnel_url());
//   (*relay)->wait_until([](const auto& c) { return !c.empty() && !c[0].received.empty(); });
//   (*relay)->send_frame(1, frame);
//
// Each connection has a read loop and a write loop on the relay's one thread; the hooks
// may be called from any other thread and queue their work in the connection's bounded
// write queue.
#pragma once

#include "common/result.h"
#include "tunnel/frame.h"
#include "update_api.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::relay {

struct RelayOptions {
    std::string address = "127.0.0.1";  // an IP literal
    std::uint16_t port = 0;             // 0: a free one, see `port()`
    // Both set: wss with this certificate chain and key (PEM files).
    std::optional<std::filesystem::path> certificate_file, key_file;
    // The update API's folder (update.json and the packages); unset: its paths are 404.
    std::optional<std::filesystem::path> update_dir;
};

// The largest message either side accepts: a frame of 64 MiB.
inline constexpr std::size_t max_message_size = 64 * 1024 * 1024;
// Items a connection's write queue holds; a hook finding it full fails.
inline constexpr std::size_t write_queue_capacity = 256;

struct RecordedMessage {
    bool binary = true;
    std::string bytes;                         // the whole message as it passed
    std::optional<tunnel::TunnelFrame> frame;  // when it is a well-formed frame
};

struct ConnectionRecord {
    std::uint64_t id = 0;  // 1, 2, ... in the order of acceptance
    std::string target;    // the upgrade request's target, once read
    bool upgraded = false;
    bool open = true;
    std::vector<RecordedMessage> received;  // from the client, in order
    std::vector<RecordedMessage> sent;      // to the client, once written
    std::string end;                        // how it ended, once it has
};

class Relay {
public:
    // Listens at once; an unusable address or TLS file fails with a message.
    static common::Result<std::unique_ptr<Relay>> start(RelayOptions options);
    ~Relay();  // every connection is dropped
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const;
    bool tls() const;
    // "ws://127.0.0.1:PORT/tunnel" (wss with TLS; an IPv6 address in brackets).
    std::string tunnel_url() const;

    std::vector<ConnectionRecord> connections() const;
    // Waits until `condition` holds for the records: whether it did within `limit`.
    bool wait_until(const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    // The hooks. Each fails (false) when the connection is gone or its write queue is full.
    bool send_frame(std::uint64_t id, const tunnel::TunnelFrame& frame);
    bool send_message(std::uint64_t id, std::string bytes);  // one binary message of any bytes
    bool send_text(std::uint64_t id, std::string text);      // one text message
    bool send_raw(std::uint64_t id, std::string bytes);      // bytes under the WebSocket framing
    bool close(std::uint64_t id, std::uint16_t code = 1000, std::string reason = {});
    // Closes the TCP connection at once, without a close message or TLS close_notify.
    bool drop_tcp(std::uint64_t id);
    // The relay reads no further message (one read already waiting still takes the next
    // one), so the client's sending backs up; `resume_reading` reads again.
    bool stop_reading(std::uint64_t id);
    bool resume_reading(std::uint64_t id);
    // The update API, with its request records and test hooks.
    UpdateApi& update_api();
    // "http://127.0.0.1:PORT" (https with TLS), without a path.
    std::string http_url() const;

    // false: upgrade requests are read and recorded but never answered.
    void answer_upgrades(bool answer);

    // A line for each connection event and each message, on the relay's thread (the
    // program prints them).
    void on_event(std::function<void(const std::string&)> print);

    struct Impl;

private:
    explicit Relay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::relay
