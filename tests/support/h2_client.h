// A small blocking HTTP/2 client (nghttp2) for tests: prior knowledge on plain TCP or
// after a TLS handshake, concurrent requests, and WebSockets over RFC 8441 extended
// CONNECT streams with RFC 6455 framing inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct H2Reply {
    unsigned status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::optional<std::uint32_t> reset;  // the stream was reset with this code
    bool complete = false;               // the stream ended within the wait
    std::string header(const std::string& name) const;
};

struct H2Request {
    std::string method = "GET";
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string body;
    std::string authority = "127.0.0.1";  // empty: none sent
};

struct WsMessageIn {
    bool binary = false;
    std::string data;
};

class H2Client {
public:
    struct Options {
        bool tls = false;
        std::vector<std::string> alpn;  // offered over TLS; none when empty
        bool tls12_only = false;
    };

    // Connects to 127.0.0.1:port and sends the client preface. Throws on failure.
    explicit H2Client(unsigned short port, Options options);
    explicit H2Client(unsigned short port) : H2Client(port, Options{}) {}
    ~H2Client();
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Sends the requests on concurrent streams and waits for every reply, at most `wait`
    // (a reply that did not end by then has `complete` false and what arrived so far).
    std::vector<H2Reply> send(const std::vector<H2Request>& requests,
                              std::chrono::milliseconds wait = std::chrono::seconds(20));
    H2Reply send(const H2Request& request, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        return send(std::vector<H2Request>{request}, wait).front();
    }

    // True once the server's settings allow extended CONNECT.
    bool extended_connect_allowed();

    struct WebSocket {
        std::int32_t stream = 0;
        H2Reply reply;  // status 200 when the server accepted it
    };
    // An extended CONNECT with ":protocol" websocket and Sec-WebSocket-Version 13.
    WebSocket open_websocket(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {});
    // Sends one message as one frame, masked as a browser does unless told otherwise.
    void ws_send(const WebSocket& ws, bool binary, const std::string& data, bool masked = true);
    void ws_send_close(const WebSocket& ws);
    // The next data message; nothing on a close frame, the stream's end or the timeout.
    std::optional<WsMessageIn> ws_receive(const WebSocket& ws,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the server ended its side of the stream (or reset it).
    bool ws_ended(const WebSocket& ws, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::string negotiated_alpn() const;
    std::string tls_version() const;  // "TLSv1.3", ...; empty without TLS

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
