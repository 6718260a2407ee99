// A local server for the forwarding tests, on loopback with a port of its own: it records
// every request and every WebSocket handshake that reaches it, and answers by path:
//
//   /big?n=N       N bytes of a fixed pattern (content-length), written in pieces
//   /no-content    204;  /chunked  a chunked answer of three pieces with a trailer
//   /until-close   an answer whose body ends with the connection
//   /upload        reads the whole body, answers with its size and SHA-256 in hex
//   /hold          a head and a first piece, then nothing until the client goes
//   /hold-body     a head and "first" before reading the body, then "after body <size>", then
//                  nothing until the client goes
//   /respond-first a whole answer "early" before the body is read
//   /close-after   an answer, then the connection is closed (no "connection: close")
//   /odd-headers   headers with a UTF-8 value, Transfer-Encoding and Connection
//   /wait...       nothing at all, the body never read, until the client goes (pylk's long poll)
//   anything else  200 "ok"
//
// A WebSocket upgrade of /hold-upgrade is recorded and never answered, nothing read, until
// the client goes. WebSockets on any other path: the first offered subprotocol is chosen; messages are echoed, except
// "close 1000 bye" / "close 4000" / "close" (a close with that code and reason, or without
// a code), "ping" (a ping, then the text "after ping"), "quiet" (nothing) and "stream" (the
// text "tick N" every 10 ms from then on, as pylk streams, and nothing read any more, so a
// close is never answered).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbra::tunnel::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
    int connection = 0;
    std::string method;
    std::string target;
    Headers headers;  // as received, in order
    std::string body;
    bool body_complete = false;
};

struct SeenWebSocket {
    std::string target;
    Headers headers;
    std::vector<std::string> messages;  // what the client sent, "close <code> <reason>" for its close
    bool closed = false;                // the TCP connection ended
};

class FakeLocalServer {
public:
    FakeLocalServer();
    ~FakeLocalServer();

    std::uint16_t port() const { return port_; }

    std::vector<SeenRequest> requests() const;
    std::vector<SeenWebSocket> websockets() const;
    int connections_accepted() const;
    int connections_closed() const;
    // Whether every connection accepted so far has ended.
    bool all_closed() const { return connections_accepted() == connections_closed(); }

private:
    void serve(boost::asio::ip::tcp::socket socket, int id);
    void serve_websocket(boost::asio::ip::tcp::socket& socket, std::string leftover, void* upgrade);
    void wait_for_peer_close(boost::asio::ip::tcp::socket& socket);

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex lock_;
    std::vector<std::thread> connection_threads_;
    std::vector<boost::asio::ip::tcp::socket*> open_sockets_;
    std::vector<SeenRequest> requests_;
    std::vector<SeenWebSocket> websockets_;
    int accepted_ = 0;
    int closed_ = 0;
    std::atomic<bool> stopping_{false};
};

class Sha256 {
public:
    Sha256();
    ~Sha256();
    void add(std::string_view data);
    std::string hex();

private:
    void* context_;
};

// The SHA-256 of `data` in lower-case hex.
std::string sha256_hex(std::string_view data);
// The byte at `offset` of the /big pattern.
char big_pattern(std::uint64_t offset);
// The pattern's bytes from `offset` on, as many as `out` holds.
void big_pattern_piece(std::uint64_t offset, std::string& out);

}  // namespace nimbra::tunnel::testing
