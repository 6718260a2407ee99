#include "tunnel/local_http.h"

#include "async/use_tuple.h"
#include "common/socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <exception>

namespace nimbra::tunnel {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {
using async::use_tuple;
constexpr const char* local_host = "127.0.0.1";

void close_quietly(LocalConnection& connection) {
    error_code ignored;
    connection.socket.close(ignored);
}

// A kept-alive connection that the server closed while it waited in the pool reads as the
// end of the stream; one holding unread bytes is out of step. Both are left.
bool still_usable(LocalConnection& connection) {
    if (connection.buffer.size() != 0 || !connection.socket.is_open()) return false;
    const auto state = common::socket_state(static_cast<std::uintptr_t>(connection.socket.native_handle()));
    return !state.readable && !state.peer_closed && !state.failed;
}

void set_keepalive(asio::ip::tcp::socket& socket) {
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    common::set_tcp_keepalive_idle(static_cast<std::uintptr_t>(socket.native_handle()),
                                   std::chrono::duration_cast<std::chrono::seconds>(local_http_tcp_keepalive));
}
}  // namespace

LocalHttpClient::~LocalHttpClient() {
    for (auto& [address, connections] : idle_)
        for (auto& connection : connections) {
            connection->idle_timer.cancel();
            close_quietly(*connection);
        }
}

asio::awaitable<common::Result<std::shared_ptr<LocalConnection>>> LocalHttpClient::checkout(const std::string& host,
                                                                                            std::uint16_t port,
                                                                                            bool fresh_only) {
    while (!fresh_only) {
        std::shared_ptr<LocalConnection> pooled;
        {
            std::lock_guard guard(lock_);
            auto it = idle_.find({host, port});
            if (it == idle_.end() || it->second.empty()) break;
            pooled = std::move(it->second.back());
            it->second.pop_back();
            ++pooled->idle_round;  // an expiry already on its way finds it taken
        }
        pooled->idle_timer.cancel();
        if (still_usable(*pooled)) {
            pooled->reused = true;
            co_return pooled;
        }
        close_quietly(*pooled);
    }
    error_code parse_error;
    const auto address = asio::ip::make_address_v4(host, parse_error);
    if (parse_error) co_return common::make_error("invalid local host " + host);
    auto connection = std::make_shared<LocalConnection>(executor_);
    const asio::ip::tcp::endpoint endpoint(address, port);
    auto [ec] = co_await connection->socket.async_connect(endpoint, use_tuple);
    if (ec) co_return common::make_error(ec.message());
    set_keepalive(connection->socket);
    co_return connection;
}

void LocalHttpClient::give_back(const std::string& host, std::uint16_t port,
                                std::shared_ptr<LocalConnection> connection) {
    std::lock_guard guard(lock_);
    const std::uint64_t round = ++connection->idle_round;
    connection->idle_timer.expires_after(idle_close_);
    connection->idle_timer.async_wait(
        [weak_client = weak_from_this(), weak = std::weak_ptr(connection), host, port, round](error_code ec) {
            if (ec) return;
            auto client = weak_client.lock();
            auto expired = weak.lock();
            if (client && expired) client->expire(host, port, expired, round);
        });
    idle_[{host, port}].push_back(std::move(connection));
}

void LocalHttpClient::expire(const std::string& host, std::uint16_t port,
                             const std::shared_ptr<LocalConnection>& connection, std::uint64_t round) {
    {
        std::lock_guard guard(lock_);
        auto it = idle_.find({host, port});
        if (it == idle_.end() || connection->idle_round != round) return;
        auto& list = it->second;
        auto found = std::find(list.begin(), list.end(), connection);
        if (found == list.end()) return;
        list.erase(found);
    }
    close_quietly(*connection);
}

std::size_t LocalHttpClient::idle_count() const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& [address, connections] : idle_) n += connections.size();
    return n;
}

// The request body's writer, on the exchange's strand: `ended` once its task is over,
// `complete` when the whole body went out.
struct LocalHttpExchange::BodyState {
    asio::cancellation_signal signal;
    bool ended = false;
    bool complete = false;
    std::string error;
};

namespace {

asio::awaitable<void> write_request_body(std::shared_ptr<LocalConnection> connection,
                                         std::shared_ptr<LocalHttpExchange::BodyState> state, HttpBodyReceiver body,
                                         std::optional<HttpBodyChunk> first, std::optional<std::uint64_t> length) {
    auto fail = [&](std::string text) {
        state->error = std::move(text);
        close_quietly(*connection);  // the response read fails with it
    };
    std::uint64_t sent = 0;
    for (;;) {
        std::optional<HttpBodyChunk> chunk;
        if (first) {
            chunk = std::move(first);
            first.reset();
        } else {
            chunk = co_await body.recv();
        }
        if (!chunk) break;
        const std::string& data = chunk->data;
        if (data.empty()) continue;  // an empty chunk would end a chunked body
        if (length && data.size() > *length - sent) {
            fail("request body longer than its content-length");
            co_return;
        }
        error_code ec;
        if (length) {
            const auto bytes = asio::buffer(data);
            auto [written_ec, n] = co_await asio::async_write(connection->socket, bytes, use_tuple);
            ec = written_ec;
        } else {
            const auto framed = http::make_chunk(asio::buffer(data));
            auto [written_ec, n] = co_await asio::async_write(connection->socket, framed, use_tuple);
            ec = written_ec;
        }
        if (ec) {
            fail(ec.message());
            co_return;
        }
        sent += data.size();
    }
    if (length && sent < *length) {
        fail("request body ended before its content-length");
        co_return;
    }
    if (!length) {
        const auto last = http::make_chunk_last();
        auto [ec, n] = co_await asio::async_write(connection->socket, last, use_tuple);
        if (ec) {
            fail(ec.message());
            co_return;
        }
    }
    state->complete = true;
}

}  // namespace

LocalHttpExchange::LocalHttpExchange(StreamTask& task, std::shared_ptr<LocalHttpClient> client, std::string host,
                                     std::uint16_t port, std::shared_ptr<LocalConnection> connection,
                                     std::shared_ptr<BodyState> body, std::unique_ptr<Parser> parser)
    : task_(&task),
      client_(std::move(client)),
      host_(std::move(host)),
      port_(port),
      connection_(std::move(connection)),
      body_(std::move(body)),
      parser_(std::move(parser)) {}

LocalHttpExchange::~LocalHttpExchange() {
    if (connection_) close_quietly(*connection_);
    if (body_ && !body_->ended) body_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<common::Result<std::unique_ptr<LocalHttpExchange>>> LocalHttpExchange::start(
    std::shared_ptr<LocalHttpClient> client, StreamTask& task, std::uint16_t port, LocalRequest request,
    HttpBodyReceiver body) {
    const std::string host = local_host;
    // Without a length from the relay the body is chunked, unless it ends before it starts
    // (a GET's end comes right behind its head): such a request goes without a body.
    std::optional<HttpBodyChunk> first;
    bool has_body = true;
    if (request.content_length) {
        request.head.content_length(*request.content_length);
    } else {
        first = co_await body.recv();
        has_body = first.has_value();
        if (has_body) request.head.chunked(true);
    }

    std::shared_ptr<LocalConnection> connection;
    for (int attempt = 0;; ++attempt) {
        auto checked_out = co_await client->checkout(host, port, attempt > 0);
        if (!checked_out) co_return checked_out.error_value();
        connection = std::move(*checked_out);
        task.on_abort([connection] { close_quietly(*connection); });
        http::request_serializer<http::empty_body> serializer(request.head);
        auto [ec, n] = co_await http::async_write_header(connection->socket, serializer, use_tuple);
        if (!ec) break;
        close_quietly(*connection);
        // A kept-alive connection that proved closed before the request went out: once more
        // on a new one. Nothing of the body has been taken beyond what `first` holds.
        if (!connection->reused || attempt > 0 || task.aborted()) co_return common::make_error(ec.message());
    }

    auto state = std::make_shared<BodyState>();
    if (has_body) {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor, write_request_body(connection, state, std::move(body), std::move(first), request.content_length),
            asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) { state->ended = true; }));
    } else {
        state->ended = state->complete = true;
    }

    auto parser = std::make_unique<Parser>();
    for (;;) {
        parser->body_limit(boost::none);
        parser->header_limit(64 * 1024);
        if (request.head_only_response) parser->skip(true);
        auto [ec, n] = co_await http::async_read_header(connection->socket, connection->buffer, *parser, use_tuple);
        if (ec) {
            close_quietly(*connection);
            if (state->error.empty()) co_return common::make_error(ec.message());
            co_return common::make_error(state->error);
        }
        const unsigned status = parser->get().result_int();
        if (status >= 200 || status == 101 || status < 100) break;
        parser = std::make_unique<Parser>();  // an interim answer: the real one follows
    }
    co_return std::make_unique<LocalHttpExchange>(task, std::move(client), host, port, std::move(connection),
                                                  std::move(state), std::move(parser));
}

asio::awaitable<common::Result<std::optional<std::string>>> LocalHttpExchange::next_chunk() {
    if (parser_->is_done()) co_return std::optional<std::string>();
    constexpr std::size_t piece = 64 * 1024;
    std::string data(piece, '\0');
    auto& body = parser_->get().body();
    body.data = data.data();
    body.size = data.size();
    body.more = true;
    auto [ec, n] = co_await http::async_read_some(connection_->socket, connection_->buffer, *parser_, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
        failed_ = true;
        if (!body_->error.empty()) co_return common::make_error(body_->error);
        co_return common::make_error(ec.message());
    }
    data.resize(piece - body.size);
    co_return std::optional<std::string>(std::move(data));
}

void LocalHttpExchange::finish() {
    if (!connection_) return;
    auto connection = std::move(connection_);
    task_->on_abort(nullptr);  // a later abort of this stream must not reach the pooled connection
    const bool reusable = !failed_ && parser_->is_done() && parser_->keep_alive() && body_->ended && body_->complete;
    if (!body_->ended) body_->signal.emit(asio::cancellation_type::terminal);
    if (!reusable) {
        close_quietly(*connection);
        return;
    }
    connection->reused = false;
    client_->give_back(host_, port_, std::move(connection));
}

}  // namespace nimbra::tunnel
