// The relay's inner state and the members of `Relay::Impl`, shared by the files that
// implement it, one per concern:
//   relay.cpp                 the listener: accepting, telling requests apart, the public hooks
//   tunnel_side.cpp           the PCs' tunnel connections: their read and write loops, control messages
//   supporter_connection.cpp  a supporter's connection: budgets, which session, whether it gets in
// beside the parts it holds:
//   sessions.{h,cpp}          admission and sessions: registrations, device codes, supporters' requests
//   stream_bridge.{h,cpp}     an admitted supporter's HTTP requests and WebSockets as streams of the tunnel
//   test_controls.{h,cpp}     every hook the tests have
// Not for use outside the relay's library.
#pragma once

#include "client_limits.h"
#include "net.h"
#include "relay.h"
#include "sessions.h"
#include "stream_bridge.h"
#include "supporter_http.h"
#include "supporter_pages.h"
#include "test_controls.h"

#include "async/channel.h"
#include "async/watch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace nimbra::relay {

struct Outgoing {
    enum class Kind { binary, text, raw, close } kind = Kind::binary;
    std::string bytes;  // the message, the raw bytes, or the close reason
    std::uint16_t code = 0;
};

// What the hooks reach of one upgraded connection; every field under the relay's mutex.
struct Connection {
    async::Sender<Outgoing> out;
    async::WatchSender<bool> reading;  // true: the read loop reads
    std::function<void()> drop;        // closes the socket; called on the relay's thread only
    bool dropped = false;
};

class HeadWait;

// The listener's count (relay thread only): open connections in all and per client, and
// those that wait for a request head, the earliest first.
struct ConnectionCount {
    std::size_t max = 0;
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> per_client;
    std::list<HeadWait*> waiting_heads;
};

// An accepted connection's place in the listener's count (taken by `admit_connection`),
// given back when its task ends. Relay thread only.
class ConnectionSlot {
public:
    ConnectionSlot(ConnectionCount& count, std::string client) : count_(count), client_(std::move(client)) {}
    ~ConnectionSlot() { release(); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    // Given back early: the connection's socket is closed and its task about to end.
    void release();

private:
    ConnectionCount& count_;
    std::string client_;
    bool released_ = false;
};

// A connection waiting for a request head: closed when `limit` passes first, or earlier when
// the relay needs its room (the earliest waiting goes first; its slot is given back at once).
// Relay thread only.
class HeadWait {
public:
    HeadWait(ConnectionCount& count, ConnectionSlot& slot, tcp::socket& socket, std::chrono::milliseconds limit);
    ~HeadWait();
    HeadWait(const HeadWait&) = delete;
    HeadWait& operator=(const HeadWait&) = delete;
    void close();

private:
    ConnectionCount& count_;
    ConnectionSlot& slot_;
    tcp::socket& socket_;
    std::shared_ptr<bool> armed_;  // the timer's handler acts only while set
    asio::steady_timer timer_;
    std::list<HeadWait*>::iterator place_;
    bool listed_ = true;
};

struct Relay::Impl final : ControlledRelay, TunnelLink {
    // Before `io`, so that the tasks that its end destroys still find it.
    ConnectionCount count;
    asio::io_context io;  // the tasks on it end before the members after it go
    RelayOptions options;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;

    // Over the records, the connections, the sessions with their streams, and `print`.
    mutable std::mutex mutex;
    std::function<void(const std::string&)> print;
    mutable std::condition_variable changed;
    std::vector<ConnectionRecord> records;    // by id
    std::deque<std::uint64_t> ended_records;  // those that ended, the earliest first
    std::uint64_t records_made = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    TestControls controls{*this, false};
    Sessions sessions{options, controls};  // under the mutex
    StreamBridge bridge{*this, mutex};
    std::function<void(const std::string&)> print_control;
    std::function<void(std::uint64_t, const RecordedMessage&)> message_hook;
    std::uint64_t supporters_made = 0;  // relay thread only
    std::thread thread;
    std::unique_ptr<UpdateApi> update_api;
    // The supporters' budgets per client address; relay thread only.
    std::optional<AddressBuckets> wrong_codes, supporter_requests;
    std::optional<AddressBuckets> failed_lookups;  // the relay's, under the one key ""
    std::vector<std::string> notes;                // for the first `on_event` listener

    // A line about the relay itself ("relay: ..."), for the event listener.
    void note(const std::string& text);

    // ---- The listener (relay.cpp) ----

    void event(std::uint64_t id, const std::string& text);

    // The record of connection `id`, when it is still kept. Under the mutex.
    ConnectionRecord* record(std::uint64_t id);

    template <class F>
    void update(std::uint64_t id, F&& change) {
        {
            std::lock_guard lock(mutex);
            if (auto* r = record(id)) change(*r);
        }
        changed.notify_all();
    }

    // The record of `id` is ended (`open` false, `end` set) with `why`; the earliest ended
    // records beyond `ended_records_kept` go.
    void end_record(std::uint64_t id, std::string why);

    // Closes the connection that has waited longest for a head: whether there was one.
    bool evict_waiting_head();

    std::shared_ptr<Connection> find(std::uint64_t id) const;

    bool queue(std::uint64_t id, Outgoing item);

    // The end of an upgraded connection: the hooks no longer reach it, its write loop
    // ends, and its socket is closed so that a write in progress fails.
    void finish(std::uint64_t id, std::string why);

    // "connection N: tunnel_ended {"session_id":…,"why":…}" beside the control lines, so
    // that a reader of those lines sees when a PC's tunnel is gone (the id empty when the
    // connection never registered).
    void ended_line(std::uint64_t id, const std::string& session_id, const std::string& why);

    asio::awaitable<void> accept_loop();

    // Whether the listener takes a connection from `client` now (making room when it is full).
    bool admit_connection(const std::string& client);

    // A record for a connection that is neither a supporter's nor served by the route hook.
    std::uint64_t new_record(std::string target, std::string request = {});

    // A parser for a request's head. A supporter's upload may be of any size: the limit
    // that Beast checks against Content-Length while reading the head is lifted.
    static HeaderParser new_header_parser();

    // One accepted connection, by its first request: a supporter's, the update API's, the
    // route hook's, or a PC's tunnel upgrade (the rest are refused).
    template <class Ws>
    asio::awaitable<void> serve(std::unique_ptr<Ws> ws, std::string client);

    // The steps of `serve`, each ending the connection's record when it fails or answers.
    // The first head (after the TLS handshake), within the head limit: whether it came.
    template <class Ws>
    asio::awaitable<bool> read_first_head(Ws& ws, ConnectionSlot& slot, beast::flat_buffer& buffer,
                                          HeaderParser& header);
    // A request for the update API, answered by streaming (its hooks send slowly, stall or end
    // early). Its connections are recorded, so that a test sees when a client lets one go.
    template <class Ws>
    asio::awaitable<void> serve_update_api(Ws& ws, beast::flat_buffer& buffer, HeaderParser& header);
    // A request for the route hook: whether the hook answered it (else it goes on to a 404).
    template <class Ws>
    asio::awaitable<bool> serve_route(Ws& ws, beast::flat_buffer& buffer, HeaderParser& header);
    // An upgrade the tests want unanswered: held, reading and discarding, until the client goes.
    template <class Ws>
    asio::awaitable<void> hold_unanswered(Ws& ws, std::uint64_t id);
    // Anything else that is no tunnel upgrade: 404.
    template <class Ws>
    asio::awaitable<void> refuse_not_found(Ws& ws, std::uint64_t id, const std::string& target, unsigned version);
    // A PC's tunnel: the upgrade answered, then its read and write loops until it ends.
    template <class Ws>
    asio::awaitable<void> serve_tunnel(Ws& ws, std::uint64_t id, const HeaderParser& header, const std::string& target);

    void unanswered(std::uint64_t id, std::string why);

    // ---- What the test controls act on (relay.cpp) ----

    bool drop_tcp(std::uint64_t id) override;
    bool set_reading(std::uint64_t id, bool read) override;
    std::optional<std::string> served_session(std::uint64_t id) override;
    bool abort_stream(std::uint64_t id, std::uint32_t stream_id, std::string text) override;

    // ---- The PCs' tunnel connections (tunnel_side.cpp) ----

    template <class Ws>
    asio::awaitable<void> write_loop(std::uint64_t id, Ws& ws, async::Receiver<Outgoing> items);

    template <class Ws>
    asio::awaitable<void> read_loop(std::uint64_t id, Ws& ws, async::WatchReceiver<bool> reading);

    void tell_message_hook(std::uint64_t id, const RecordedMessage& m);

    void control_line(std::uint64_t id, std::string_view payload, const std::optional<tunnel::ControlMsg>& msg);

    bool queue_control(std::uint64_t id, const tunnel::ControlMsg& msg, std::uint32_t stream_id = 0);

    // What a client's control message changes at once (`register` is answered apart).
    void apply(std::uint64_t id, const tunnel::ControlMsg& msg);

    // Where the PC's frames of a stream go: to the stream of the session connection `id` serves.
    async::Sender<tunnel::TunnelFrame> stream_sender(std::uint64_t id, std::uint32_t stream_id);

    // `change` on the session that connection `id` serves, if it still does.
    template <class F>
    void with_session(std::uint64_t id, F&& change) {
        std::lock_guard lock(mutex);
        if (!connections.contains(id)) return;
        Session* s = sessions.served_by(id);
        if (s && !s->record.closed) change(*s);
    }

    asio::awaitable<void> answer_register(std::uint64_t id, tunnel::control::Register reg);

    // ---- The stream bridge's way to the PCs (tunnel_side.cpp) ----

    std::optional<Opened> open_stream(const std::string& session_id, std::shared_ptr<StreamEntry> entry) override;
    void close_stream(const std::string& session_id, std::uint32_t id,
                      const std::shared_ptr<StreamEntry>& entry) override;
    asio::awaitable<bool> to_pc(std::uint64_t connection, tunnel::TunnelFrame frame) override;
    void count_viewers(const std::string& session_id, int change) override;

    // ---- A supporter's connection (supporter_connection.cpp) ----

    // The supporter's requests on one connection, each answered with a page of ours or
    // handed to the stream bridge once the browser is admitted.
    template <class Ws>
    asio::awaitable<void> serve_supporter(Ws& ws, ConnectionSlot& slot, beast::flat_buffer& buffer,
                                          HeaderParser header);

    // The client's budget, when it is spent: how long until it may ask again.
    std::optional<AddressBuckets::Clock::duration> budget_spent(const std::string& client,
                                                                const std::optional<SupporterTarget>& where);
    // Whether the request gets into the session its code names. `joined` holds the sessions the
    // connection asked for (a disconnect in any of them closes it, by `close`); `session_id` is
    // set to the request's session.
    Verdict admit(const http::request<http::empty_body>& request, const SupporterTarget& where,
                  const std::string& client, std::uint64_t supporter, std::set<std::string>& joined,
                  const std::function<void()>& close, std::string& session_id);

    static HttpResponse page_for(const Verdict& v, const SupporterTarget& where, Language language, bool keep_alive);
};

}  // namespace nimbra::relay
