// The relay's inner state and the members of `Relay::Impl`, shared by the files that
// implement it, one per concern:
//   relay.cpp              the listener: accepting, telling requests apart, the public hooks
//   tunnel_side.cpp        the PCs' tunnel connections: registration, control messages
//   admission.cpp          supporters' requests: which session, whether they get in, our pages
//   supporter_streams.cpp  an admitted supporter's HTTP requests and WebSockets as streams
// Not for use outside the relay's library.
#pragma once

#include "client_limits.h"
#include "device_codes.h"
#include "relay.h"
#include "supporter_http.h"
#include "supporter_pages.h"

#include "async/channel.h"
#include "async/watch.h"
#include "tunnel/streams.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace nimbra::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
inline const auto as_tuple = asio::as_tuple(asio::use_awaitable);

// The two kinds of connection the listener serves.
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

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
    std::string session_id;  // once registered
};

// One supporter stream as the tunnel's read loop reaches it; every field under the mutex.
struct StreamEntry {
    async::Sender<tunnel::TunnelFrame> frames;  // to the stream's task; reset to end its wait
    std::function<void()> abort;                // closes the browser's connection (relay thread)
    bool silent = false;                        // the PC is no longer told how it ends
};

// One support session, attached to a PC's connection or waiting for it.
struct Session {
    SessionRecord record;
    std::uint64_t first = 0;  // order of first registration
    std::uint64_t left = 0;   // order in which it was last left without a PC
    std::uint32_t last_stream = 0;
    std::optional<std::uint32_t> reuse_next;
    std::map<std::uint32_t, std::shared_ptr<StreamEntry>> streams;
    std::vector<std::string> admitted;  // admission cookies, the earliest first
    // Who asked, beside `record.requests`: the browser's cookie and its client.
    struct Asker {
        std::string cookie, client;
        AddressBuckets::Clock::time_point seen;  // when its browser last asked, while it waits
    };
    std::vector<Asker> askers;
    std::map<std::uint64_t, std::function<void()>> supporters;  // closers of their connections
};

enum class Admission {
    admitted,
    waiting,
    declined,
    not_admitted,
    unknown,
    no_pc,
    // Refused for now (with a time to try again): the client's budget is spent, its request
    // already waits, too many requests wait, or the session has too many connections.
    rate_limited,
    already_waiting,
    too_many_waiting,
    too_many_connections,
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

struct Relay::Impl {
    // Before `io`, so that the tasks that its end destroys still find it.
    ConnectionCount count;
    asio::io_context io;  // the tasks on it end before the members after it go
    RelayOptions options;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::atomic<bool> answer{true};

    mutable std::mutex mutex;  // over the records, the connections and `print`
    std::function<void(const std::string&)> print;
    mutable std::condition_variable changed;
    std::vector<ConnectionRecord> records;    // by id
    std::deque<std::uint64_t> ended_records;  // those that ended, the earliest first
    std::uint64_t records_made = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::map<std::string, Session> sessions;  // by session id
    std::uint64_t sessions_made = 0;
    std::uint64_t sessions_left = 0;  // for `Session::left`
    std::deque<RegistrationAnswer> next_answers;
    RegistrationAnswer standing_answer;
    std::function<void(const std::string&)> print_control;
    std::function<void(std::uint64_t, const RecordedMessage&)> message_hook;
    std::atomic<bool> ignore_consent_{false};
    std::uint64_t supporters_made = 0;  // relay thread only
    std::thread thread;
    std::unique_ptr<UpdateApi> update_api;
    // The supporters' budgets per client address; relay thread only.
    std::optional<AddressBuckets> wrong_codes, supporter_requests;
    std::optional<AddressBuckets> failed_lookups;     // the relay's, under the one key ""
    DeviceCodes device_codes;                         // under the mutex
    std::optional<std::filesystem::path> codes_file;  // where they are kept, when they are
    std::vector<std::string> notes;                   // for the first `on_event` listener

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

    bool set_reading(std::uint64_t id, bool read);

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
    static std::unique_ptr<http::request_parser<http::empty_body>> new_header_parser();

    template <class Ws>
    asio::awaitable<void> serve(std::unique_ptr<Ws> ws, std::string client);

    void unanswered(std::uint64_t id, std::string why);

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

    // Every supporter's connection closed and every admission withdrawn. Under the mutex,
    // on the relay's thread.
    void disconnect_supporters(Session& s);

    // Ends the supporters' side of every stream of the session, as a 0x14 from the PC would,
    // without a word to the PC. Under the mutex.
    void end_streams(Session& s);

    static void end_entry(StreamEntry& entry, std::string text);

    async::Sender<tunnel::TunnelFrame> stream_sender(std::uint64_t id, std::uint32_t stream_id);

    // `change` on the session that connection `id` serves, if it still does.
    template <class F>
    void with_session(std::uint64_t id, F&& change) {
        std::lock_guard lock(mutex);
        auto conn = connections.find(id);
        if (conn == connections.end()) return;
        auto it = sessions.find(conn->second->session_id);
        if (it != sessions.end() && it->second.record.connection == id && !it->second.record.closed) change(it->second);
    }

    // The session a register asks back, when its id and token match (or, unknown to a
    // restarted relay, when its id is well-formed and its code free). Under the mutex.
    // What a registration changed besides its session.
    struct Registration {
        std::vector<std::uint64_t> retired;  // connections of sessions it ended
        bool book_changed = false;           // the device codes
    };
    Session* reattachable(const tunnel::control::Register& reg, Registration& out);

    // Whether a session that is not closed has `code`. Under the mutex.
    bool code_in_use(const std::string& code) const;

    Session& new_session(const std::string& id, const std::string& code, const std::string& token,
                         const std::string& device);

    // The session no longer has a PC (`closed`, or its connection gone or serving another).
    // Under the mutex.
    void left_by_pc(Session& s);

    // Sessions without a PC beyond `idle_sessions_kept` go, the earliest left first. Under the mutex.
    void forget_idle_sessions();

    // A new session for `reg`, which connection `id` sent. Under the mutex.
    Session& fresh_session(const tunnel::control::Register& reg, std::uint64_t id, Registration& out);

    asio::awaitable<void> answer_register(std::uint64_t id, tunnel::control::Register reg);

    // ---- Supporters: which session, and whether they get in (admission.cpp) ----

    Session* session_by_code(const std::string& code);  // under the mutex

    struct Verdict {
        Admission admission = Admission::unknown;
        std::string set_cookie;                              // a new admission cookie
        std::optional<tunnel::control::SessionRequest> ask;  // to send to the PC
        std::uint64_t connection = 0;
        unsigned retry_after = 0;  // seconds, for a refusal that may be tried again
    };

    // Whether the browser gets in; a browser with no request yet asks the user at the PC
    // (a WebSocket never asks: its page did), one request per client at a time. Under the mutex.
    Verdict admission(Session& s, const std::string& cookie, std::string_view target, bool websocket,
                      const std::string& client);

    // The user's answer to a request. Under the mutex.
    void decide(Session& s, const tunnel::control::SessionDecision& decision);

    // Waiting requests whose browsers stopped asking (`waiting_expiry`) go. Under the mutex.
    void forget_left_requests(Session& s, AddressBuckets::Clock::time_point now);

    // Whether `cookie` is one the session gave a browser that asked or got in. Under the mutex.
    static bool knows_cookie(const Session& s, const std::string& cookie);

    // Decided requests beyond the limit go, the earliest first. Under the mutex.
    void forget_old_decisions(Session& s);

    static HttpResponse page_for(const Verdict& v, const SupporterTarget& where, Language language, bool keep_alive);

    template <class Ws>
    asio::awaitable<void> serve_supporter(Ws& ws, ConnectionSlot& slot, beast::flat_buffer& buffer,
                                          std::unique_ptr<http::request_parser<http::empty_body>> header);

    // ---- An admitted supporter's requests as streams of the tunnel (supporter_streams.cpp) ----

    struct OpenStream {
        std::uint32_t id = 0;
        std::uint64_t connection = 0;
        std::shared_ptr<StreamEntry> entry;
        std::string session_id;
    };

    // A new stream of the session with its entry in the table; nothing when the PC is not
    // connected.
    std::optional<OpenStream> open_stream(const std::string& session_id, async::Sender<tunnel::TunnelFrame> frames,
                                          std::function<void()> abort);

    // The stream's entry goes (unless a newer stream took its id) and its task's wait ends.
    void close_stream(const OpenStream& o);

    bool silent(const OpenStream& o);

    // To the PC's connection, waiting for room: a long tunnel queue holds the supporter back.
    asio::awaitable<bool> to_pc(std::uint64_t connection, tunnel::TunnelFrame frame);

    // Tells the PC that the supporter's side of a stream is gone, unless the relay itself ended it.
    asio::awaitable<void> tell_pc(const OpenStream& o, tunnel::TunnelFrame frame);

    struct Exchange {
        bool upload_done = false;    // the whole request body went to the PC
        bool response_done = false;  // nothing more goes to the browser
        bool complete = false;       // the browser got a whole answer
        bool left = false;           // the browser went away
    };

    template <class Stream>
    asio::awaitable<bool> forward_http(Stream& stream, beast::flat_buffer& buffer,
                                       std::unique_ptr<http::request_parser<http::empty_body>> header,
                                       SupporterTarget where, std::string session_id);

    template <class Stream>
    asio::awaitable<void> upload(Stream& stream, beast::flat_buffer& buffer,
                                 std::unique_ptr<http::request_parser<http::empty_body>> header, OpenStream o,
                                 Exchange& x);

    template <class Stream>
    asio::awaitable<void> download(Stream& stream, async::Receiver<tunnel::TunnelFrame>& frames, Exchange& x,
                                   bool head_method, bool keep_alive, Language language);

    static void fill_response(http::response<http::buffer_body>& res, const tunnel::HttpResponseHead& head,
                              bool head_method, bool keep_alive);

    template <class Ws>
    asio::awaitable<void> forward_ws(Ws& ws, std::unique_ptr<http::request_parser<http::empty_body>> header,
                                     SupporterTarget where, std::string session_id);

    static tunnel::TunnelFrame close_frame(std::uint32_t id, std::optional<tunnel::WsClosePayload> close);

    template <class Ws>
    asio::awaitable<void> browser_to_pc(Ws& ws, OpenStream o, bool& pc_closed);

    template <class Ws>
    asio::awaitable<void> pc_to_browser(Ws& ws, async::Receiver<tunnel::TunnelFrame>& frames, bool& pc_closed);

    void count_viewers(const std::string& session_id, int change);
};

}  // namespace nimbra::relay
