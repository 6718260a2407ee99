// The local HTTP client of one run: HTTP/1.1 over plain TCP to the local server, with a pool
// of kept-alive connections per host and port. No time limits: a local server that never
// answers keeps its exchange waiting until the connection fails or the stream is aborted.
//
// - A pooled connection is closed after 90 s without use; sockets keep TCP keep-alive on
//   with 90 s idle time.
// - A pooled connection found closed before the request goes out is left for another; a
//   request whose head cannot be written on a pooled connection is sent once more on a new
//   one.
// - A connection goes back to the pool only when its request body and its response both
//   ended cleanly and the server keeps it alive: one whose request body was still open when
//   the response ended is closed.
#pragma once

#include "common/result.h"
#include "tunnel/stream_table.h"
#include "tunnel/stream_task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::tunnel {

inline constexpr std::chrono::seconds local_http_idle_close{90};
inline constexpr std::chrono::seconds local_http_tcp_keepalive{90};

struct LocalConnection {
    explicit LocalConnection(const boost::asio::any_io_executor& executor) : socket(executor), idle_timer(executor) {
        buffer.reserve(64 * 1024);  // reads are sized by the room in it: 512 bytes otherwise
    }
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    boost::asio::steady_timer idle_timer;  // armed while the connection waits in the pool
    std::uint64_t idle_round = 0;          // guarded by the pool's lock
    bool reused = false;
};

class LocalHttpClient : public std::enable_shared_from_this<LocalHttpClient> {
public:
    // `idle_close` other than the product's 90 s only for tests.
    explicit LocalHttpClient(boost::asio::any_io_executor executor,
                             std::chrono::steady_clock::duration idle_close = local_http_idle_close)
        : executor_(std::move(executor)), idle_close_(idle_close) {}
    ~LocalHttpClient();

    // A kept-alive connection to the address when the pool holds a live one, else a new one.
    boost::asio::awaitable<common::Result<std::shared_ptr<LocalConnection>>> checkout(const std::string& host,
                                                                                      std::uint16_t port,
                                                                                      bool fresh_only = false);
    // Back into the pool, to be reused or closed after 90 s.
    void give_back(const std::string& host, std::uint16_t port, std::shared_ptr<LocalConnection> connection);

    // Idle connections in the pool (for tests).
    std::size_t idle_count() const;

private:
    void expire(const std::string& host, std::uint16_t port, const std::shared_ptr<LocalConnection>& connection,
                std::uint64_t round);

    boost::asio::any_io_executor executor_;
    std::chrono::steady_clock::duration idle_close_;
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::uint16_t>, std::vector<std::shared_ptr<LocalConnection>>> idle_;
};

// The request as it goes to the local server: its head (method, target, header lines) and
// how its body is framed.
struct LocalRequest {
    boost::beast::http::request<boost::beast::http::empty_body> head;
    std::optional<std::uint64_t> content_length;  // the relay's, when it gave one
    bool head_only_response = false;              // an answer to HEAD carries no body
};

// One request and its response on a connection of the pool. The request body is written by a
// task of its own beside the reading of the response.
class LocalHttpExchange {
public:
    struct BodyState;
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    // Sends the request and waits for the response head. Fails with the reason as text (the
    // caller names the failure).
    static boost::asio::awaitable<common::Result<std::unique_ptr<LocalHttpExchange>>> start(
        std::shared_ptr<LocalHttpClient> client, StreamTask& task, std::uint16_t port, LocalRequest request,
        HttpBodyReceiver body);

    ~LocalHttpExchange();

    const Parser::value_type& response() const { return parser_->get(); }
    // The next piece of the response body as read (may be empty), or none at its end.
    boost::asio::awaitable<common::Result<std::optional<std::string>>> next_chunk();
    // Gives the connection back to the pool when the exchange ended cleanly and both sides
    // keep it alive; otherwise it is closed.
    void finish();

    LocalHttpExchange(StreamTask& task, std::shared_ptr<LocalHttpClient> client, std::string host, std::uint16_t port,
                      std::shared_ptr<LocalConnection> connection, std::shared_ptr<BodyState> body,
                      std::unique_ptr<Parser> parser);

private:
    StreamTask* task_;
    std::shared_ptr<LocalHttpClient> client_;
    std::string host_;
    std::uint16_t port_;
    std::shared_ptr<LocalConnection> connection_;
    std::shared_ptr<BodyState> body_;
    std::unique_ptr<Parser> parser_;
    bool failed_ = false;
};

}  // namespace nimbra::tunnel
