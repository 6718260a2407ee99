#include "server/http2.h"

#include "common/log.h"
#include "common/text.h"
#include "server/ws_socket.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>

namespace pylk::http {
namespace {

constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// A producer or a WebSocket writer waits while this much of its body is unsent.
constexpr std::size_t body_high_water = 256 * 1024;
constexpr std::int32_t stream_window = 1 << 20;
constexpr std::int32_t connection_window = 16 << 20;
constexpr std::uint32_t max_concurrent_streams = 100;
constexpr std::size_t max_header_bytes = 64 * 1024;

auto logger() { return common::log::get("pylk::server"); }

using Clock = std::chrono::steady_clock;

// Wakes coroutines of one strand: a waiter sleeps on a timer that notify() cancels.
// Waiters check their condition before waiting, on the same strand, so no wake-up
// is lost.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// A piece of a response body: shared bytes are sent without copying them.
struct OutChunk {
    SharedBytes shared;
    std::string owned;
    std::size_t offset = 0;

    const std::uint8_t* data() const {
        return (shared ? shared->data() : reinterpret_cast<const std::uint8_t*>(owned.data())) + offset;
    }
    std::size_t size() const { return (shared ? shared->size() : owned.size()) - offset; }
};

// Received bytes waiting for a reader; taking from the front costs no copying of the rest.
class InBuffer {
public:
    bool empty() const { return data_.size() == taken_; }
    void append(const std::uint8_t* data, std::size_t size) {
        if (taken_ > 0 && taken_ >= data_.size() / 2) {
            data_.erase(0, taken_);
            taken_ = 0;
        }
        data_.append(reinterpret_cast<const char*>(data), size);
    }
    // Copies up to the buffers' size to them and takes it out; the count copied.
    template <class MutableBuffers>
    std::size_t take(const MutableBuffers& buffers) {
        std::size_t n = asio::buffer_copy(buffers, asio::buffer(data_.data() + taken_, data_.size() - taken_));
        taken_ += n;
        if (taken_ == data_.size()) {
            data_.clear();
            taken_ = 0;
        }
        return n;
    }

private:
    std::string data_;
    std::size_t taken_ = 0;
};

struct H2Stream {
    H2Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
        : id(stream_id), inbound_signal(executor), outbound_signal(executor) {}

    const std::int32_t id;
    Request request;
    std::string protocol;  // ":protocol" of an extended CONNECT
    std::size_t header_bytes = 0;
    bool dispatched = false;
    bool websocket = false;
    bool closed = false;  // reset or finished: nothing more goes either way
    // Ends the stream's handler (and its body or WebSocket session) once the stream
    // closes or its connection ends: nobody could read what it still makes.
    asio::cancellation_signal cancel;

    // The request body as received and not yet read by the handler.
    InBuffer inbound;
    std::size_t unconsumed = 0;  // received bytes not yet given back to flow control
    bool inbound_ended = false;
    Signal inbound_signal;

    // The response body waiting for the peer's flow-control window.
    std::deque<OutChunk> outbound;
    std::size_t outbound_bytes = 0;
    bool outbound_ended = false;
    Signal outbound_signal;

    // For the progress limit: when a byte of this exchange last moved, and whether a body
    // read waits for the peer right now.
    Clock::time_point moved = Clock::now();
    bool reader_waiting = false;

    // The exchange waits on the peer: for body bytes it does not send, or for the window
    // to send what is queued. A WebSocket keeps its own rules.
    bool waits_on_peer() const { return !websocket && !closed && (reader_waiting || outbound_bytes > 0); }
};

bool hop_by_hop(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
           name == "upgrade" || name == "te";
}

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::unique_ptr<ByteStream> io, Handler handler, std::string peer,
               std::chrono::steady_clock::time_point head_deadline, std::shared_ptr<ConnectionStanding> standing)
        : io_(std::move(io)),
          executor_(io_->get_executor()),
          handler_(std::move(handler)),
          peer_(std::move(peer)),
          standing_(std::move(standing)),
          write_signal_(executor_),
          limits_(connection_limits()),
          head_deadline_(head_deadline),
          watch_timer_(executor_) {}

    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(std::string received);

    const asio::any_io_executor& executor() const { return executor_; }
    bool dead() const { return dead_; }

    // Gives `size` bytes of a request body back to flow control once the handler took them.
    void consume(H2Stream& stream, std::size_t size) {
        std::size_t n = std::min(size, stream.unconsumed);
        if (n == 0 || dead_) return;
        stream.unconsumed -= n;
        nghttp2_session_consume(session_, stream.id, n);
        kick();
    }

    // A wait on the peer begins now: the progress limit counts from here.
    void expect_progress(H2Stream& stream) {
        stream.moved = Clock::now();
        watch_until(stream.moved + limits_.progress);
    }

    // Queues response body bytes (or the body's end) and lets the session send them.
    void queue_body(H2Stream& stream, OutChunk chunk, bool end) {
        if (chunk.size() > 0) {
            if (stream.outbound_bytes == 0) expect_progress(stream);
            stream.outbound_bytes += chunk.size();
            stream.outbound.push_back(std::move(chunk));
        }
        if (end) stream.outbound_ended = true;
        if (dead_ || stream.closed) return;
        nghttp2_session_resume_data(session_, stream.id);
        kick();
    }

    void reset(H2Stream& stream, std::uint32_t error) {
        if (dead_ || stream.closed) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error);
        kick();
    }

    // Sends the response head; with `body` the data follows from the stream's queue.
    bool submit_head(H2Stream& stream, const Response& response, std::optional<std::uint64_t> length, bool body);

private:
    bool start();
    bool feed(const std::uint8_t* data, std::size_t size);
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
    asio::awaitable<bool> write_out(const std::vector<std::uint8_t>& out);
    asio::awaitable<void> watch_deadlines(std::shared_ptr<Connection> self);
    std::optional<Clock::time_point> enforce_progress(Clock::time_point now);
    // Wakes the deadline watch when it sleeps past `due`.
    void watch_until(Clock::time_point due) {
        if (!going_away_ && due < watch_timer_.expiry()) watch_timer_.cancel();
    }
    void shut_down();
    void end_stream(H2Stream& stream);
    void kick() { write_signal_.notify(); }
    void flush_consumed() {
        if (deferred_consume_ == 0 || dead_) return;
        nghttp2_session_consume_connection(session_, deferred_consume_);
        deferred_consume_ = 0;
    }
    H2Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }
    void dispatch(const std::shared_ptr<H2Stream>& stream);
    static asio::awaitable<void> respond(std::shared_ptr<Connection> self, std::shared_ptr<H2Stream> stream);
    static asio::awaitable<void> run_websocket(std::shared_ptr<Connection> self, std::shared_ptr<H2Stream> stream,
                                               Response response);

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                         const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t size, void* user);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user);

    std::unique_ptr<ByteStream> io_;
    asio::any_io_executor executor_;
    Handler handler_;
    std::string peer_;
    std::shared_ptr<ConnectionStanding> standing_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    std::size_t deferred_consume_ = 0;
    Signal write_signal_;
    bool dead_ = false;
    ConnectionLimits limits_;
    std::chrono::steady_clock::time_point head_deadline_;
    bool settings_received_ = false;
    std::chrono::steady_clock::time_point idle_since_;  // when streams_ last became empty
    std::optional<Clock::time_point> writing_since_;    // a write waits for the peer
    bool going_away_ = false;
    asio::steady_timer watch_timer_;
};

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
    auto* stream = static_cast<H2Stream*>(source->ptr);
    std::size_t copied = 0;
    while (copied < length && !stream->outbound.empty()) {
        auto& chunk = stream->outbound.front();
        std::size_t n = std::min(chunk.size(), length - copied);
        std::memcpy(buffer + copied, chunk.data(), n);
        chunk.offset += n;
        copied += n;
        stream->outbound_bytes -= n;
        if (chunk.size() == 0) stream->outbound.pop_front();
    }
    if (copied > 0) stream->moved = Clock::now();
    if (stream->outbound_bytes < body_high_water) stream->outbound_signal.notify();
    if (stream->outbound.empty() && stream->outbound_ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (copied == 0) {
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(copied);
}

// --- the request body -------------------------------------------------------------

// Holds the stream weakly: the stream's request holds this reader.
class H2BodyReader final : public BodyReader {
public:
    H2BodyReader(std::weak_ptr<Connection> connection, std::weak_ptr<H2Stream> stream,
                 std::optional<std::uint64_t> length)
        : connection_(std::move(connection)), stream_(std::move(stream)), length_(length) {}

    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer out) override {
        for (;;) {
            auto stream = stream_.lock();
            auto connection = connection_.lock();
            if (!stream) co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
            if (!stream->inbound.empty()) {
                std::size_t n = stream->inbound.take(out);
                if (connection) connection->consume(*stream, n);
                co_return std::pair{error_code{}, n};
            }
            if (stream->inbound_ended) co_return std::pair{error_code{}, std::size_t{0}};
            if (!connection || connection->dead() || stream->closed)
                co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
            connection->expect_progress(*stream);
            connection.reset();
            stream->reader_waiting = true;
            co_await stream->inbound_signal.wait();
            stream->reader_waiting = false;
        }
    }

    std::optional<std::uint64_t> content_length() const override { return length_; }

private:
    std::weak_ptr<Connection> connection_;
    std::weak_ptr<H2Stream> stream_;
    std::optional<std::uint64_t> length_;
};

std::optional<std::uint64_t> declared_length(const Fields& headers) {
    auto it = headers.find(boost::beast::http::field::content_length);
    if (it == headers.end()) return std::nullopt;
    std::string_view text(it->value().data(), it->value().size());
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// --- the response body of a producer ----------------------------------------------

class H2BodyWriter final : public BodyWriter {
public:
    H2BodyWriter(std::shared_ptr<Connection> connection, std::shared_ptr<H2Stream> stream)
        : connection_(std::move(connection)), stream_(std::move(stream)) {}

    asio::awaitable<error_code> write(asio::const_buffer chunk) override {
        if (connection_->dead() || stream_->closed) co_return asio::error::connection_reset;
        if (chunk.size() == 0) co_return error_code{};
        OutChunk piece;
        piece.owned.assign(static_cast<const char*>(chunk.data()), chunk.size());
        connection_->queue_body(*stream_, std::move(piece), false);
        while (stream_->outbound_bytes >= body_high_water && !stream_->closed && !connection_->dead())
            co_await stream_->outbound_signal.wait();
        co_return (stream_->closed || connection_->dead()) ? error_code(asio::error::connection_reset) : error_code{};
    }

private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<H2Stream> stream_;
};

// --- a WebSocket over one stream ----------------------------------------------------

// The stream as Beast's WebSocket sees it: an AsyncStream whose bytes travel in the
// DATA frames of one HTTP/2 stream, so the framing inside stays RFC 6455's.
class H2StreamIo {
public:
    using executor_type = asio::any_io_executor;

    H2StreamIo(std::shared_ptr<Connection> connection, std::shared_ptr<H2Stream> stream)
        : connection_(std::move(connection)), stream_(std::move(stream)) {}

    executor_type get_executor() const noexcept { return connection_->executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [connection = connection_, stream = stream_](auto handler, const MutableBufferSequence& buffers) {
                std::vector<asio::mutable_buffer> list(asio::buffer_sequence_begin(buffers),
                                                       asio::buffer_sequence_end(buffers));
                auto executor = connection->executor();
                asio::co_spawn(
                    executor, read_some(connection, stream, std::move(list)),
                    [handler = std::move(handler)](std::exception_ptr, std::pair<error_code, std::size_t> r) mutable {
                        std::move(handler)(r.first, r.second);
                    });
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [connection = connection_, stream = stream_, discard = discard_](auto handler,
                                                                             const ConstBufferSequence& buffers) {
                OutChunk chunk;
                chunk.owned.resize(asio::buffer_size(buffers));
                asio::buffer_copy(asio::buffer(chunk.owned), buffers);
                auto executor = connection->executor();
                asio::co_spawn(
                    executor, write_some(connection, stream, std::move(chunk), discard),
                    [handler = std::move(handler)](std::exception_ptr, std::pair<error_code, std::size_t> r) mutable {
                        std::move(handler)(r.first, r.second);
                    });
            },
            token, buffers);
    }

    // While on, written bytes are dropped: Beast's handshake answer, which HTTP/2's
    // 200 has already given.
    void discard_writes(bool on) { discard_ = on; }

    // Our side of the stream ends (after the closing handshake).
    void end() { connection_->queue_body(*stream_, {}, true); }
    void abort() { connection_->reset(*stream_, NGHTTP2_CANCEL); }

private:
    static asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::shared_ptr<Connection> connection,
                                                                         std::shared_ptr<H2Stream> stream,
                                                                         std::vector<asio::mutable_buffer> buffers) {
        for (;;) {
            if (!stream->inbound.empty()) {
                std::size_t n = stream->inbound.take(buffers);
                connection->consume(*stream, n);
                co_return std::pair{error_code{}, n};
            }
            if (asio::buffer_size(buffers) == 0) co_return std::pair{error_code{}, std::size_t{0}};
            if (stream->inbound_ended) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
            if (connection->dead() || stream->closed)
                co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
            co_await stream->inbound_signal.wait();
        }
    }

    static asio::awaitable<std::pair<error_code, std::size_t>> write_some(std::shared_ptr<Connection> connection,
                                                                          std::shared_ptr<H2Stream> stream,
                                                                          OutChunk chunk, bool discard) {
        const std::size_t size = chunk.size();
        if (discard) co_return std::pair{error_code{}, size};
        if (connection->dead() || stream->closed || stream->outbound_ended)
            co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
        connection->queue_body(*stream, std::move(chunk), false);
        while (stream->outbound_bytes >= body_high_water && !stream->closed && !connection->dead())
            co_await stream->outbound_signal.wait();
        if (stream->closed || connection->dead())
            co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
        co_return std::pair{error_code{}, size};
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<H2Stream> stream_;
    bool discard_ = false;
};

// Beast closes the "socket" when a WebSocket timer runs out: the stream is reset.
void beast_close_socket(H2StreamIo& io) { io.abort(); }

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, H2StreamIo& io, TeardownHandler&& handler) {
    io.end();
    asio::post(io.get_executor(),
               [handler = std::forward<TeardownHandler>(handler)]() mutable { std::move(handler)(error_code{}); });
}

// --- the connection -----------------------------------------------------------------

bool Connection::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    bool ok = nghttp2_option_new(&option) == 0;
    if (ok) {
        // Request bodies are given back to flow control only as handlers read them.
        nghttp2_option_set_no_auto_window_update(option, 1);
        ok = nghttp2_session_server_new2(&session_, callbacks, this, option) == 0;
    }
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (!ok) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_header_bytes)},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window) == 0;
}

asio::awaitable<void> Connection::run(std::string received) {
    if (!start()) {
        io_->close();
        co_return;
    }
    auto self = shared_from_this();
    idle_since_ = std::chrono::steady_clock::now();
    asio::co_spawn(executor_, write_loop(self), [](std::exception_ptr) {});
    asio::co_spawn(executor_, watch_deadlines(self), [](std::exception_ptr) {});
    bool ok = feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
    std::array<std::uint8_t, read_chunk> buffer;
    while (ok && !dead_) {
        auto [ec, n] = co_await io_->read_some(asio::buffer(buffer));
        if (ec) break;
        ok = feed(buffer.data(), n);
    }
    shut_down();
}

bool Connection::feed(const std::uint8_t* data, std::size_t size) {
    if (dead_) return false;
    auto rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
        logger()->debug("HTTP/2 from {}: {}", peer_, nghttp2_strerror(static_cast<int>(rv)));
        return false;
    }
    flush_consumed();
    kick();
    return true;
}

// `self` keeps the connection alive while the loop runs.
asio::awaitable<void> Connection::write_loop([[maybe_unused]] std::shared_ptr<Connection> self) {
    std::vector<std::uint8_t> out;
    while (!dead_) {
        flush_consumed();
        out.clear();
        while (out.size() < write_batch) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                logger()->debug("HTTP/2 to {}: {}", peer_, nghttp2_strerror(static_cast<int>(n)));
                shut_down();
                co_return;
            }
            if (n == 0) break;
            out.insert(out.end(), data, data + n);
        }
        if (!out.empty()) {
            if (!co_await write_out(out)) {
                shut_down();
                co_return;
            }
            continue;
        }
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
            shut_down();
            co_return;
        }
        co_await write_signal_.wait();
    }
}

// Each piece written restarts the progress clock of the connection's writing.
asio::awaitable<bool> Connection::write_out(const std::vector<std::uint8_t>& out) {
    std::size_t done = 0;
    while (done < out.size()) {
        writing_since_ = Clock::now();
        watch_until(*writing_since_ + limits_.progress);
        auto [ec, n] = co_await io_->write_some(asio::buffer(out.data() + done, out.size() - done));
        if (ec) break;
        done += n;
    }
    writing_since_.reset();
    co_return done == out.size();
}

// Ends the streams that have waited on the peer for the progress limit without a byte
// moving, and the connection when its own writing has; the next instant to look again.
std::optional<Clock::time_point> Connection::enforce_progress(Clock::time_point now) {
    if (writing_since_ && now - *writing_since_ >= limits_.progress) {
        logger()->debug("HTTP/2 to {}: nothing taken for {} ms, closing", peer_, limits_.progress.count());
        shut_down();
        return std::nullopt;
    }
    std::optional<Clock::time_point> due;
    if (writing_since_) due = *writing_since_ + limits_.progress;
    std::vector<std::shared_ptr<H2Stream>> stalled;
    for (const auto& [id, stream] : streams_) {
        if (!stream->waits_on_peer()) continue;
        const auto deadline = stream->moved + limits_.progress;
        if (now >= deadline) {
            stalled.push_back(stream);
        } else if (!due || deadline < *due) {
            due = deadline;
        }
    }
    for (const auto& stream : stalled) {
        logger()->debug("HTTP/2 from {}: stream {} moved no byte for {} ms, resetting it", peer_, stream->id,
                        limits_.progress.count());
        reset(*stream, NGHTTP2_CANCEL);
        end_stream(*stream);
    }
    return due;
}

// A client that does not send its first SETTINGS by the head deadline, or keeps the
// connection without a stream for the idle limit, loses it; so do exchanges that stall
// (the progress limit).
asio::awaitable<void> Connection::watch_deadlines([[maybe_unused]] std::shared_ptr<Connection> self) {
    while (!dead_) {
        const auto now = std::chrono::steady_clock::now();
        if (going_away_) {
            shut_down();  // the GOAWAY had its chance to leave
            co_return;
        }
        if (!settings_received_) {
            if (now >= head_deadline_) {
                logger()->debug("HTTP/2 from {}: no SETTINGS in time", peer_);
                shut_down();
                co_return;
            }
            watch_timer_.expires_at(head_deadline_);  // the SETTINGS cut this short
        } else if (streams_.empty() && !writing_since_ && now >= idle_since_ + limits_.idle) {
            logger()->debug("HTTP/2 from {}: idle, closing", peer_);
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            kick();
            going_away_ = true;
            watch_timer_.expires_after(std::chrono::seconds(1));
        } else {
            auto due = enforce_progress(now);
            if (dead_) co_return;
            // Streams keep it busy; idle_since_ is set anew when the last one closes. A
            // connection past its idle limit that still writes is looked at again when
            // the write is due.
            const auto idle_due = streams_.empty() ? idle_since_ + limits_.idle : now + limits_.idle;
            if (idle_due > now && (!due || idle_due < *due)) due = idle_due;
            watch_timer_.expires_at(due.value_or(now + limits_.idle));
        }
        co_await watch_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void Connection::end_stream(H2Stream& stream) {
    stream.closed = true;
    stream.inbound_signal.notify();
    stream.outbound_signal.notify();
    stream.cancel.emit(asio::cancellation_type::terminal);
}

void Connection::shut_down() {
    if (dead_) return;
    dead_ = true;
    io_->close();
    write_signal_.notify();
    watch_timer_.cancel();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) end_stream(*stream);
}

void Connection::dispatch(const std::shared_ptr<H2Stream>& stream) {
    stream->dispatched = true;
    Request& request = stream->request;
    // RFC 8441: a WebSocket is an extended CONNECT; the routes know it as the GET
    // that HTTP/1.1 upgrades.
    if (request.method == "CONNECT" && common::iequals_ascii(stream->protocol, "websocket")) {
        auto version = request.headers.find(boost::beast::http::field::sec_websocket_version);
        if (version != request.headers.end() && version->value() == "13") {
            request.method = "GET";
            request.websocket_upgrade = true;
        }
    }
    request.body = std::make_shared<H2BodyReader>(weak_from_this(), stream, declared_length(request.headers));
    auto slot = stream->cancel.slot();
    asio::co_spawn(executor_, respond(shared_from_this(), stream),
                   asio::bind_cancellation_slot(slot, [stream](std::exception_ptr e) {
                       if (!e || stream->closed) return;  // a cancelled exchange has nobody to tell
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           logger()->warn("HTTP/2 stream ended: {}", ex.what());
                       }
                   }));
}

bool Connection::submit_head(H2Stream& stream, const Response& response, std::optional<std::uint64_t> length,
                             bool body) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    for (const auto& field : response.headers) {
        std::string name = common::to_lower_ascii({field.name_string().data(), field.name_string().size()});
        if (hop_by_hop(name) || name == "content-length") continue;
        fields.emplace_back(std::move(name), std::string(field.value()));
    }
    if (length) fields.emplace_back("content-length", std::to_string(*length));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                       name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), body ? &provider : nullptr);
    kick();
    return rv == 0;
}

asio::awaitable<void> Connection::respond(std::shared_ptr<Connection> self, std::shared_ptr<H2Stream> stream) {
    detail::LiveHandler live;
    Response response = co_await detail::run_handler(self->handler_, stream->request);
    if (self->dead_ || stream->closed) co_return;
    if (response.upgrade && stream->request.websocket_upgrade) {
        co_await run_websocket(self, stream, std::move(response));
        co_return;
    }

    const bool head = stream->request.method == "HEAD";
    const bool body = !head && status_has_body(response.status);
    auto length = response.body_size();
    if (!status_has_body(response.status)) length.reset();
    if (auto* producer = std::get_if<BodyProducer>(&response.body)) {
        const auto declared = status_has_body(response.status) ? response.body_length : std::nullopt;
        if (!self->submit_head(*stream, response, declared, body) || !body) co_return;
        H2BodyWriter writer(self, stream);
        try {
            co_await (*producer)(writer);
        } catch (const std::exception& e) {
            logger()->warn("response body failed: {}", e.what());
            self->reset(*stream, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        self->queue_body(*stream, {}, true);
        co_return;
    }
    OutChunk chunk;
    if (auto* text = std::get_if<std::string>(&response.body)) {
        chunk.owned = std::move(*text);
    } else if (auto* bytes = std::get_if<SharedBytes>(&response.body)) {
        chunk.shared = *bytes;
    }
    const bool has_data = body && chunk.size() > 0;
    if (has_data) self->queue_body(*stream, std::move(chunk), true);
    self->submit_head(*stream, response, length, has_data);
}

asio::awaitable<void> Connection::run_websocket(std::shared_ptr<Connection> self, std::shared_ptr<H2Stream> stream,
                                                Response response) {
    namespace bhttp = boost::beast::http;
    stream->websocket = true;
    response.status = 200;
    if (!self->submit_head(*stream, response, std::nullopt, true)) co_return;

    boost::beast::websocket::stream<H2StreamIo> ws(H2StreamIo(self, stream));
    configure_websocket(ws);
    // Beast knows only the HTTP/1.1 handshake: it answers a stand-in upgrade request,
    // and that answer is dropped, since the 200 above has answered already.
    bhttp::request<bhttp::empty_body> stand_in{bhttp::verb::get, stream->request.target, 11};
    stand_in.set(bhttp::field::host, "h2");
    stand_in.set(bhttp::field::connection, "upgrade");
    stand_in.set(bhttp::field::upgrade, "websocket");
    stand_in.set(bhttp::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
    stand_in.set(bhttp::field::sec_websocket_version, "13");
    ws.next_layer().discard_writes(true);
    auto [ec] = co_await ws.async_accept(stand_in, asio::as_tuple(asio::use_awaitable));
    ws.next_layer().discard_writes(false);
    if (ec) {
        self->reset(*stream, NGHTTP2_INTERNAL_ERROR);
        co_return;
    }
    auto socket = make_ws_socket(std::move(ws));
    co_await response.upgrade(std::move(socket));
    if (!stream->outbound_ended) self->queue_body(*stream, {}, true);
}

// --- nghttp2 callbacks ------------------------------------------------------------------

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<H2Stream>(frame->hd.stream_id, self->executor_);
    stream->request.peer = self->peer_;
    stream->request.standing = self->standing_;
    self->streams_[stream->id] = std::move(stream);
    return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                          std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size, std::uint8_t,
                          void* user) {
    auto* self = static_cast<Connection*>(user);
    H2Stream* stream = self->find(frame->hd.stream_id);
    if (!stream || stream->dispatched) return 0;  // trailers carry nothing the routes use
    stream->header_bytes += name_size + value_size + 32;
    if (stream->header_bytes > max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
    std::string_view value(reinterpret_cast<const char*>(value_data), value_size);
    Request& request = stream->request;
    if (name == ":method") {
        request.method = value;
    } else if (name == ":path") {
        request.target = value;
    } else if (name == ":authority") {
        request.authority = value;
    } else if (name == ":protocol") {
        stream->protocol = value;
    } else if (!name.starts_with(':')) {
        request.headers.insert(name, value);
    }
    return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !self->settings_received_) {
        self->settings_received_ = true;
        self->idle_since_ = std::chrono::steady_clock::now();
        self->watch_timer_.cancel();  // from now on the idle limit applies
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto stream = it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        stream->inbound_ended = true;
        stream->inbound_signal.notify();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->dispatched) self->dispatch(stream);
    return 0;
}

int Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t size, void* user) {
    auto* self = static_cast<Connection*>(user);
    H2Stream* stream = self->find(id);
    if (!stream) {
        self->deferred_consume_ += size;
        return 0;
    }
    stream->inbound.append(data, size);
    stream->unconsumed += size;
    stream->moved = Clock::now();
    stream->inbound_signal.notify();
    return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    // The response is complete while the client still sends a body nobody reads:
    // tell it to stop, without error, rather than hold the stream open.
    H2Stream* stream = self->find(frame->hd.stream_id);
    if (stream && !stream->inbound_ended && !stream->websocket)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto stream = it->second;
    self->streams_.erase(it);
    if (self->streams_.empty()) self->idle_since_ = std::chrono::steady_clock::now();
    // What the handler never read still counts against the connection's window.
    self->deferred_consume_ += stream->unconsumed;
    stream->unconsumed = 0;
    self->end_stream(*stream);
    return 0;
}

}  // namespace

asio::awaitable<void> serve_http2(std::unique_ptr<ByteStream> stream, std::string received, Handler handler,
                                  std::string peer, std::optional<std::chrono::steady_clock::time_point> head_deadline,
                                  std::shared_ptr<ConnectionStanding> standing) {
    auto deadline = head_deadline.value_or(std::chrono::steady_clock::now() + head_limit(connection_limits(), false));
    auto connection = std::make_shared<Connection>(std::move(stream), std::move(handler), std::move(peer), deadline,
                                                   std::move(standing));
    co_await connection->run(std::move(received));
}

}  // namespace pylk::http
