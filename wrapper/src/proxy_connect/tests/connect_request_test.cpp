#include "proxy_connect/connect_request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/win/under_wine.h"
#endif

namespace nimbra::proxy_connect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(ConnectRequest, TargetsAndAuthorizationLines) {
    EXPECT_EQ(connect_target("relay.example", 443), "relay.example:443");
    EXPECT_EQ(connect_target("[2001:db8::1]", 8443), "[2001:db8::1]:8443");
    EXPECT_EQ(connect_target("2001:db8::1", 80), "[2001:db8::1]:80");

    auto proxy = [](const char* text) { return *net::parse_url(text); };
    EXPECT_EQ(connect_request("r:443", proxy("http://p:3128")),
              "CONNECT r:443 HTTP/1.1\r\nHost: r:443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    // "operator:" and "op%65rator:pw" in Base64, the escape as written.
    EXPECT_EQ(connect_request("r:80", proxy("http://operator@p")),
              "CONNECT r:80 HTTP/1.1\r\nHost: r:80\r\nProxy-Connection: Keep-Alive\r\n"
              "Proxy-Authorization: Basic b3BlcmF0b3I6\r\n\r\n");
    EXPECT_EQ(connect_request("r:80", proxy("http://op%65rator:pw@p")),
              "CONNECT r:80 HTTP/1.1\r\nHost: r:80\r\nProxy-Connection: Keep-Alive\r\n"
              "Proxy-Authorization: Basic b3AlNjVyYXRvcjpwdw==\r\n\r\n");
    EXPECT_EQ(connect_request("r:80", proxy("http://:pw@p")),
              "CONNECT r:80 HTTP/1.1\r\nHost: r:80\r\nProxy-Connection: Keep-Alive\r\n"
              "Proxy-Authorization: Basic OnB3\r\n\r\n");
}

TEST(ConnectRequest, OnlyStatus200IsAccepted) {
    struct Case {
        const char* reply;
        bool accepted;
        const char* line;  // the status line the rejection quotes
    };
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true, ""},
        {"HTTP/1.0 200\r\n\r\n", true, ""},
        {"HTTP/1.1 +0200 OK\r\nX: y\r\n\r\n", true, ""},
        {"HTTP/1.1  \t200   OK\r\n\r\n", true, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, "HTTP/1.1 407 Proxy Authentication Required"},
        {"HTTP/1.1\r\n\r\n", false, "HTTP/1.1"},
        {"HTTP/1.1 200x OK\r\n\r\n", false, "HTTP/1.1 200x OK"},
        {"HTTP/1.1 65736 OK\r\n\r\n", false, "HTTP/1.1 65736 OK"},
        {"HTTP/1.1 ++200\r\n\r\n", false, "HTTP/1.1 ++200"},
        {"HTTP/1.1 \xff 200\r\n\r\n", false, "HTTP/1.1 \xef\xbf\xbd 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto r = check_connect_reply(c.reply, "r:443");
        EXPECT_EQ(r.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.error(), std::string("HTTP proxy rejected CONNECT to r:443: ") + c.line);
        }
    }
}

// A connected pair of loopback sockets: what the test writes on `peer` the reader reads.
struct SocketPair {
    asio::io_context io;
    tcp::socket reader{io}, peer{io};
    SocketPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        reader.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
    }
    std::pair<common::Result<void>, std::string> read_head() {
        std::string buffer;
        buffer.reserve(reply_buffer_capacity);
        auto done = asio::co_spawn(io, read_connect_response(reader, buffer), asio::use_future);
        io.restart();
        io.run();
        return {done.get(), buffer};
    }
    std::string rest(std::size_t n) {
        std::string out(n, '\0');
        asio::read(reader, asio::buffer(out));
        return out;
    }
};

TEST(ReadConnectResponse, StopsAtTheBlankLineAndLeavesWhatFollows) {
    SocketPair s;
    asio::write(s.peer, asio::buffer(std::string("HTTP/1.1 200 OK\r\nA: b\r\n\r\n\x16\x03hello")));
    auto [r, head] = s.read_head();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    EXPECT_EQ(s.rest(7), "\x16\x03hello");
}

TEST(ReadConnectResponse, EndsWithoutTheBlankLine) {
    {  // LF LF is no end; the proxy closing is.
        SocketPair s;
        asio::write(s.peer, asio::buffer(std::string("HTTP/1.1 200 OK\n\n")));
        s.peer.close();
        auto [r, head] = s.read_head();
        EXPECT_EQ(r.error(), "HTTP proxy closed connection during CONNECT handshake");
        EXPECT_EQ(head, "HTTP/1.1 200 OK\n\n");
    }
    {  // an immediate close
        SocketPair s;
        s.peer.close();
        EXPECT_EQ(s.read_head().first.error(), "HTTP proxy closed connection during CONNECT handshake");
    }
    {  // 16384 bytes and no blank line: not one byte more is read
        SocketPair s;
        asio::write(s.peer, asio::buffer(std::string(16384, 'a') + "\r\n\r\n"));
        auto [r, head] = s.read_head();
        EXPECT_EQ(r.error(), "HTTP proxy response header exceeded 16384 bytes");
        EXPECT_EQ(head.size(), 16384u);
        EXPECT_EQ(s.rest(4), "\r\n\r\n");
    }
    {  // exactly 16384 bytes that end with the blank line are a head
        SocketPair s;
        asio::write(s.peer, asio::buffer(std::string(16380, 'a') + "\r\n\r\n"));
        EXPECT_TRUE(s.read_head().first);
    }
}

TEST(ReadConnectResponse, AResetConnectionIsItsOwnError) {
#ifdef _WIN32
    if (test_support::running_under_wine())
        GTEST_SKIP() << "wine: recv on a connection its peer reset answers 0 bytes (an orderly end), not WSAECONNRESET";
#endif
    SocketPair s;
    s.peer.set_option(asio::socket_base::linger(true, 0));
    s.peer.close();
    auto [r, head] = s.read_head();
    EXPECT_FALSE(r);
    EXPECT_NE(r.error(), "HTTP proxy closed connection during CONNECT handshake");
}

}  // namespace
}  // namespace nimbra::proxy_connect
