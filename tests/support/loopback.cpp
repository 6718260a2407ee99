#include "support/loopback.h"

#include "support/socket_wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

namespace test_support {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct LoopbackClient::Impl {
    asio::io_context io;
    tcp::socket socket{io};
};

LoopbackClient::LoopbackClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    error_code ec;
    impl_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) throw std::runtime_error("connecting to 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
}

LoopbackClient::~LoopbackClient() = default;

bool LoopbackClient::send(std::string_view bytes) {
    error_code ec;
    asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

void LoopbackClient::half_close() {
    error_code ignored;
    impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bool LoopbackClient::wait_readable(std::chrono::milliseconds timeout) {
    if (!impl_->socket.is_open()) return true;
    return test_support::wait_readable(static_cast<std::uintptr_t>(impl_->socket.native_handle()), timeout);
}

LoopbackClient::Received LoopbackClient::receive(std::chrono::milliseconds timeout) {
    Received out;
    if (!wait_readable(timeout)) return out;
    char buffer[16384];
    error_code ec;
    const std::size_t n = impl_->socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) return out;
    out.bytes.assign(buffer, n);
    out.ended = static_cast<bool>(ec);  // the end, a reset, or no socket any more
    out.failed = ec && ec != asio::error::eof;
    return out;
}

LoopbackClient::Received LoopbackClient::receive_all(std::chrono::milliseconds timeout) {
    Received out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!out.ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        Received some = receive(left);
        out.bytes += some.bytes;
        out.ended = some.ended;
        out.failed = some.failed;
    }
    return out;
}

void LoopbackClient::no_delay() {
    error_code ignored;
    impl_->socket.set_option(tcp::no_delay(true), ignored);
}

void LoopbackClient::non_blocking() {
    error_code ignored;
    impl_->socket.non_blocking(true, ignored);
}

int LoopbackClient::native_socket() const { return static_cast<int>(impl_->socket.native_handle()); }

void LoopbackClient::close() {
    error_code ignored;
    impl_->socket.close(ignored);
}

void LoopbackClient::reset() {
    error_code ignored;
    impl_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    impl_->socket.close(ignored);
}

}  // namespace test_support
