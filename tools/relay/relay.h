// A small relay of our own for tests and demos: the tunnel endpoint that the support
// client connects to. It accepts WebSocket upgrades on paths ending in "/tunnel", over ws
// or (with a certificate and key) wss, records every message of every connection, and lets
// a test act as the relay would: send any frame or raw bytes, stop reading, close, drop the
// TCP connection, or never answer the upgrade.
//
// It answers `register` with `registered` (a 6-digit code, a random token, the path
// "/s/<code>/"), re-attaches a connection that names the session's id and token, and lets
// a newer connection of a session replace the older one. A device (the register's
// `device_id`) gets the same code at every registration for as long as the relay knows it
// (`device_codes.h`), and never the code of another device's session. A test may script the answer
// (`set_registration_answer`, `push_registration_answer`). Heartbeats get `heartbeat_ack`.
// Supporters' browsers reach the PC under "/s/<code>/" on the same listener: each HTTP
// request becomes a stream (0x10, its body as 0x12/0x13, the answer from 0x11/0x12/0x13),
// each WebSocket a stream (0x20; the 101 only after 0x21; messages and closes bridged). A
// browser gets in while the PC's auto-accept is on or once the user accepted its request
// (an admission cookie the relay sets; until then a waiting page that retries);
// `disconnect_viewers` closes the supporters' connections and withdraws every admission.
// It is no product: no sign-in, nothing stored but the devices' codes (in
// `RelayOptions::state_file`), and a restarted relay takes back a well-formed session
// identity it has never seen, so that the PC keeps its code.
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
#include "tunnel/control_json.h"
#include "tunnel/frame.h"
#include "update_api.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::relay {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
// Serves a request that is neither a tunnel upgrade nor a supporter's (under "/s/"): the
// answer, or nothing for the relay's 404. Runs on the relay's thread; must not block.
using RouteHook = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// What one client address may ask of the supporters' side, and what the relay keeps per
// session, so that neither guessing codes nor flooding a PC with requests pays, and a
// session's memory stays bounded. The README's section on our relay states the defaults.
struct SupporterLimits {
    // Look-ups of a code that names no session, per client address: this many at once, then
    // one more per interval. Beyond that every look-up from the address gets 429, the right
    // code's too, so that guessing learns nothing.
    std::size_t wrong_codes_burst = 10;
    std::chrono::milliseconds wrong_code_interval = std::chrono::seconds(6);
    // Requests under "/s/" per client address, whatever they ask.
    std::size_t requests_burst = 200;
    std::chrono::milliseconds request_interval = std::chrono::milliseconds(20);
    // Look-ups of a code that names no session, from all addresses together: this many at
    // once, then one more per interval. A relay under a guessing attack from many addresses
    // stays at this pace: while this budget is spent, a look-up is answered only for a browser
    // that brings an admission cookie of the session it names, the rest get 429 (the right
    // code's too), so that a guess learns nothing. At one miss every 3 s, one given code of
    // the 10^6 takes 17 days to guess on average.
    std::size_t failed_lookups_burst = 30;
    std::chrono::milliseconds failed_lookup_interval = std::chrono::seconds(3);
    // Client addresses whose budgets are remembered at once. One that has spent is not
    // forgotten until its budget is whole again; while all have, a new address's requests
    // wait, and its misses count against the relay-wide budget alone.
    std::size_t clients_tracked = 65536;
    // Per session: requests waiting for the user's decision (one per client address),
    // decided requests kept to answer their browsers, browsers admitted (the earliest
    // admission goes first), and supporters' connections open at once.
    std::size_t waiting_requests = 5;
    std::size_t decided_requests = 32;
    std::size_t admitted_browsers = 32;
    std::size_t connections = 64;
    // A waiting request goes when its browser has not asked for its page (which reloads
    // every 2 s) for this long: a browser that left holds no place.
    std::chrono::milliseconds waiting_expiry = std::chrono::seconds(30);
};

// What the listener holds at once, so that idle or slow connections from many addresses
// neither use up the relay's descriptors nor keep PCs and supporters out.
struct ConnectionLimits {
    // Open connections in all; 0: from the process's descriptor limit, less a reserve.
    std::size_t total = 0;
    // Open connections per client address (see `client_key`); beyond, a new one is closed.
    std::size_t per_client = 256;
    // For a connection's first request head (a TLS handshake included), and for a kept-alive
    // supporter's connection until its next head. A connection that waits for a head is the
    // first to go when the relay is full or out of descriptors.
    std::chrono::milliseconds head = std::chrono::seconds(10);
    std::chrono::milliseconds idle = std::chrono::seconds(60);
};

struct RelayOptions {
    std::string address = "127.0.0.1";  // an IP literal
    std::uint16_t port = 0;             // 0: a free one, see `port()`
    // Both set: wss with this certificate chain and key (PEM files).
    std::optional<std::filesystem::path> certificate_file, key_file;
    // The update API's folder (update.json and the packages); unset: its paths are 404.
    std::optional<std::filesystem::path> update_dir;
    // The session codes given to devices (by the `device_id` of their `register`) are kept
    // in this file, so that a device keeps its code across the relay's restart; unset, only
    // while the relay runs.
    std::optional<std::filesystem::path> state_file;
    // The validity that `registered` reports; the relay forgets sessions only by
    // `idle_sessions_kept`.
    std::uint64_t ttl_secs = 3600;
    // A register naming a session the relay does not know (it was restarted) takes that
    // session back under its code and token when the id is well-formed and the code free.
    bool adopt_unknown_sessions = true;
    // false: frames of supporter streams (stream id not 0) are not kept in the records, so
    // that long transfers do not grow the relay (control frames are always kept).
    bool record_stream_frames = true;
    // Supporters get in without the user's consent (a test of the PC's own enforcement).
    bool ignore_consent = false;
    // Nagle's algorithm off on every accepted connection. For the tunnel benchmark only,
    // which compares it with the default beside a bulk stream.
    bool tcp_nodelay = false;
    // Also an event line for every body and message frame of a stream (0x12, 0x22, 0x23);
    // off, only connection events, control frames and the frames that open or end a stream
    // give a line, so a bulk transfer does not write a line per message.
    bool debug_events = false;
    SupporterLimits limits;
    ConnectionLimits connection_limits;
    // false: records keep no messages (`received`, `sent`, `control` stay empty), as for a
    // relay that runs for long.
    bool record_messages = true;
    // Records of connections that ended: the latest this many are kept, the earliest go.
    std::size_t ended_records_kept = 1000;
    // Sessions that no PC serves now (closed, or left by their connection): the latest this
    // many are kept, the earliest left go. A forgotten session's PC is taken back under its
    // identity as after a restart (`adopt_unknown_sessions`).
    std::size_t idle_sessions_kept = 1000;
    RouteHook route;
};

// How the relay answers the next `register`.
struct RegistrationAnswer {
    enum class Kind {
        registered,  // `registered` with a new or the re-attached session
        none,        // nothing at all
        error,       // `error` with `text` as its message
        message,     // `message` instead
        text,        // a text WebSocket message holding `text`
        frame,       // `frame` instead
    };
    Kind kind = Kind::registered;
    std::chrono::milliseconds delay{0};  // before answering
    std::uint32_t stream_id = 0;         // of the control frame (registered, error, message)
    std::string text;
    std::optional<tunnel::ControlMsg> message;
    tunnel::TunnelFrame frame;
};

struct SupporterRequest {
    std::string request_id, supporter_name, supporter_email;
    std::optional<bool> accepted;  // the user's decision, once made
};

struct SessionRecord {
    std::string session_id, session_code, reconnect_token, viewer_path;
    std::string device_id;            // of the register that made it, when valid
    std::uint64_t connection = 0;     // the tunnel connection serving it now, 0 while none
    std::uint64_t registrations = 0;  // fresh ones and re-attachments
    bool auto_accept = false;
    bool closed = false;                    // ended by `close_session`
    std::uint64_t viewers = 0;              // supporters' WebSockets open now
    std::uint64_t streams_opened = 0;       // HTTP and WebSocket streams, ever
    std::size_t admitted = 0;               // browsers admitted by a decision
    std::size_t supporter_connections = 0;  // open now
    // Since the last `disconnect_viewers`: those waiting, and the latest decided ones.
    std::vector<SupporterRequest> requests;
};

// The largest message either side accepts: a frame of 64 MiB.
inline constexpr std::size_t max_message_size = 64 * 1024 * 1024;
// Items a connection's write queue holds; a hook finding it full fails.
inline constexpr std::size_t write_queue_capacity = 256;
// Frames from the PC that wait for one supporter; when they are full the relay stops
// reading the tunnel (the protocol has no flow control per stream).
inline constexpr std::size_t stream_queue_capacity = 64;

struct RecordedMessage {
    bool binary = true;
    std::string bytes;                         // the whole message as it passed
    std::optional<tunnel::TunnelFrame> frame;  // when it is a well-formed frame
};

struct ConnectionRecord {
    // 1, 2, ... in the order in which their first requests were read. Supporters' connections
    // (under "/s/") and those the route hook answers get no record.
    std::uint64_t id = 0;
    std::string target;   // the upgrade request's target, once read
    std::string request;  // its head as it came (request line and fields), once read
    bool upgraded = false;
    bool open = true;
    std::vector<RecordedMessage> received;    // from the client, in order
    std::vector<RecordedMessage> sent;        // to the client, once written
    std::string end;                          // how it ended, once it has
    std::vector<tunnel::ControlMsg> control;  // the client's control messages that could be read, in order
    std::optional<tunnel::control::Registered> registered;  // the last `registered` sent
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
    // "http://127.0.0.1:PORT" (https with TLS): the supporters' base, before "/s/<code>/".
    std::string http_base() const;

    // The open connections and the latest ended ones (`ended_records_kept`), by id.
    std::vector<ConnectionRecord> connections() const;
    // The sessions registered, in the order of their first registration: those a PC serves
    // and the latest without one (`idle_sessions_kept`).
    std::vector<SessionRecord> sessions() const;
    // Waits until `condition` holds for the records: whether it did within `limit`.
    bool wait_until(const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    // The hooks. Each fails (false) when the connection is gone or its write queue is full.
    bool send_frame(std::uint64_t id, const tunnel::TunnelFrame& frame);
    bool send_message(std::uint64_t id, std::string bytes);                  // one binary message of any bytes
    bool send_text(std::uint64_t id, std::string text);                      // one text message
    bool send_control(std::uint64_t id, const tunnel::ControlMsg& message);  // on stream 0
    bool send_raw(std::uint64_t id, std::string bytes);                      // bytes under the WebSocket framing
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
    // Supporters get in without consent while true.
    void ignore_consent(bool ignore);
    // The next supporter stream of the session that connection `id` serves takes `stream_id`,
    // even when a live stream has it (the older one is then forgotten without a word to the PC).
    bool reuse_stream_id(std::uint64_t id, std::uint32_t stream_id);
    // Sends 0x14 with `text` on a live stream and ends the supporter's side of it, as when the
    // relay gives up on a stream.
    bool abort_stream(std::uint64_t id, std::uint32_t stream_id, std::string text);

    // The answer to every later `register` (a fresh relay answers `registered`).
    void set_registration_answer(RegistrationAnswer answer);
    // An answer for one `register`, taken before the standing one; several are taken in order.
    void push_registration_answer(RegistrationAnswer answer);

    // A line for each connection event and each message (body and message frames of
    // streams only with `debug_events`), on the relay's thread (the program prints them), and
    // "relay: ..." about the relay itself (the first listener also gets those from the start).
    void on_event(std::function<void(const std::string&)> print);
    // A line for each control message that a client sends: "connection N: <tag> <json>".
    void on_control(std::function<void(const std::string&)> print);
    // Each message a client sends, as recorded (its bytes empty when the record keeps none),
    // on the relay's thread before the relay acts on it; the hooks above may be called from it.
    void on_message(std::function<void(std::uint64_t connection, const RecordedMessage& message)> hook);

    struct Impl;

private:
    explicit Relay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::relay
