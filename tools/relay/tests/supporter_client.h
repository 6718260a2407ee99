// A supporter's browser as the relay's tests play it: Beast HTTP and WebSocket clients on
// loopback, each call on the test runtime.
#pragma once

#include "relay_client.h"

#include <boost/beast/http.hpp>

namespace relay_test {

namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One HTTP connection that keeps its socket between requests.
class Browser {
public:
    // From `source` (another loopback address such as "127.0.0.2") when given.
    Browser(AsyncRuntime& rt, std::uint16_t port, std::string source = {})
        : rt_(rt), port_(port), source_(std::move(source)) {
        connect();
    }

    void connect() {
        socket_ = std::make_unique<tcp::socket>(rt_.executor());
        if (!source_.empty()) {
            socket_->open(tcp::v4());
            socket_->bind({asio::ip::make_address(source_), 0});
        }
        rt_.run([](tcp::socket& s, std::uint16_t port) -> asio::awaitable<void> {
            co_await s.async_connect(loopback(port), asio::use_awaitable);
        }(*socket_, port_));
    }

    static Request get(std::string target, std::string cookie = {}) {
        Request r{http::verb::get, target, 11};
        r.set(http::field::host, "127.0.0.1");
        if (!cookie.empty()) r.set(http::field::cookie, "nimbra_relay_admission=" + cookie);
        return r;
    }

    // Writes the request and reads the whole answer; an error code when either fails.
    std::pair<beast::error_code, Response> exchange(Request request) {
        return rt_.run([](tcp::socket& s, beast::flat_buffer& buffer,
                          Request request) -> asio::awaitable<std::pair<beast::error_code, Response>> {
            if (!request.chunked()) request.prepare_payload();
            auto [wec, wn] = co_await http::async_write(s, request, asio::as_tuple(asio::use_awaitable));
            Response response;
            if (wec) co_return std::pair{wec, response};
            http::response_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
            co_return std::pair{ec, parser.release()};
        }(*socket_, buffer_, std::move(request)));
    }
    Response must(Request request) {
        auto [ec, response] = exchange(std::move(request));
        if (ec) throw std::runtime_error("supporter request failed: " + ec.message());
        return response;
    }
    // Writes the request alone (the answer is read later with `read`).
    void send(Request request) {
        rt_.run([](tcp::socket& s, Request request) -> asio::awaitable<void> {
            request.prepare_payload();
            co_await http::async_write(s, request, asio::use_awaitable);
        }(*socket_, std::move(request)));
    }
    void close() {
        beast::error_code ignored;
        socket_->close(ignored);
    }
    tcp::socket& socket() { return *socket_; }

private:
    AsyncRuntime& rt_;
    std::uint16_t port_;
    std::string source_;
    std::unique_ptr<tcp::socket> socket_;
    beast::flat_buffer buffer_;
};

// The admission cookie the relay set, from the answer's Set-Cookie.
inline std::string cookie_of(const Response& r) {
    const std::string v(r[http::field::set_cookie]);
    const std::string prefix = "nimbra_relay_admission=";
    if (!v.starts_with(prefix)) return {};
    return v.substr(prefix.size(), v.find(';') - prefix.size());
}

}  // namespace relay_test
