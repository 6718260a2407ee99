// The server's own view of an HTTP exchange, the same over HTTP/1.1 and HTTP/2,
// plain or TLS: handlers and layers see only these types.
#pragma once

#include "hub/out_queue.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pylk::http {

namespace asio = boost::asio;
using Fields = boost::beast::http::fields;  // case-insensitive, keeps every value
using error_code = boost::system::error_code;

// The request body, read as it arrives; nothing buffers it beforehand.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads up to the buffer's size; 0 bytes means the body has ended.
    virtual asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
    // The declared length, when the client declared one.
    virtual std::optional<std::uint64_t> content_length() const = 0;
};

// A message of a WebSocket session.
struct WsMessage {
    bool binary = false;
    std::vector<std::uint8_t> data;
    std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// An accepted WebSocket. One read and one write may be outstanding at the same time,
// from tasks on the socket's executor. Both must end on terminal cancellation (the
// session cancels a write stuck on a viewer that stopped reading once its reader ends);
// the socket need not be usable afterwards.
class WsSocket {
public:
    virtual ~WsSocket() = default;
    // The next message; nothing when the peer closed or the connection failed.
    virtual asio::awaitable<std::optional<WsMessage>> read() = 0;
    // Sends one message and flushes it; false when the connection failed.
    virtual asio::awaitable<bool> write(bool binary, asio::const_buffer data) = 0;
    virtual asio::awaitable<void> close() = 0;
    virtual asio::any_io_executor get_executor() = 0;
};

// What a connection has shown of itself. Once a request on it carried the password it is a
// viewer's: it never gives way when connections run short, and its later request heads have
// the longer head limit.
class ConnectionStanding {
public:
    void sign_in() { signed_in_.store(true, std::memory_order_relaxed); }
    bool signed_in() const { return signed_in_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> signed_in_{false};
};

struct Request {
    std::string method;     // "GET", "HEAD", ...
    std::string target;     // path and query as sent
    std::string authority;  // HTTP/2's ":authority"; empty over HTTP/1.1
    Fields headers;
    std::shared_ptr<BodyReader> body;              // never null; reads 0 bytes when there is none
    bool websocket_upgrade = false;                // a valid WebSocket upgrade (or HTTP/2 extended CONNECT)
    std::string peer;                              // the peer address, for logs
    std::shared_ptr<ConnectionStanding> standing;  // the connection's; none outside a listener

    std::string_view path() const;   // without the query; "/" when empty
    std::string_view query() const;  // after the first "?", empty when none
};

// Writes a streamed response body chunk by chunk.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    virtual asio::awaitable<error_code> write(asio::const_buffer chunk) = 0;
};

using BodyProducer = std::function<asio::awaitable<void>(BodyWriter&)>;
using UpgradeHandler = std::function<asio::awaitable<void>(std::unique_ptr<WsSocket>)>;

struct Response {
    unsigned status = 200;
    Fields headers;
    // No body, an owned text, a shared buffer (served without copying) or a producer.
    std::variant<std::monostate, std::string, SharedBytes, BodyProducer> body;
    // The length a producer promises: sent as content-length instead of chunks. A
    // producer that cannot keep the promise must throw, so the exchange is aborted.
    std::optional<std::uint64_t> body_length;
    // Set by the WebSocket route: once the upgrade is answered, the connection runs this.
    UpgradeHandler upgrade;

    std::optional<std::uint64_t> body_size() const;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// Helpers for common answers.
Response text_response(unsigned status, std::string_view content_type, std::string body);
Response empty_response(unsigned status);
Response bytes_response(unsigned status, std::string_view content_type, SharedBytes body);

// Requests whose exchange is still running in this process, from the handler's start
// until its response (or WebSocket session) has ended or been cancelled.
std::size_t live_handlers();

namespace detail {
// Counts one exchange in live_handlers() while it exists.
class LiveHandler {
public:
    LiveHandler();
    ~LiveHandler();
    LiveHandler(const LiveHandler&) = delete;
    LiveHandler& operator=(const LiveHandler&) = delete;
};
}  // namespace detail

}  // namespace pylk::http
