#include "service_ipc/client.h"

#include "async/use_tuple.h"
#include "common/file.h"
#include "common/text.h"
#include "service_ipc/envelope.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace nimbra::service_ipc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto connect_time = std::chrono::seconds(2);
constexpr auto reply_time = std::chrono::seconds(4);
using async::use_tuple;

struct LineRead {
    boost::system::error_code error;
    std::string line;
};

// Up to and including the first line feed, or to the end of the stream.
asio::awaitable<LineRead> read_reply_line(tcp::socket& socket) {
    LineRead out;
    char chunk[16384];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        const std::string_view got(chunk, n);
        if (auto feed = got.find('\n'); feed != std::string_view::npos) {
            out.line.append(got.substr(0, feed + 1));
            co_return out;
        }
        out.line.append(got);
        if (ec == asio::error::eof) co_return out;
        if (ec) {
            out.error = ec;
            co_return out;
        }
    }
}

}  // namespace

asio::awaitable<Result<IpcReply>> ipc_call(std::filesystem::path endpoint_file, IpcCommand command) {
    using namespace asio::experimental::awaitable_operators;
    auto bytes = common::read_whole_file(endpoint_file);
    if (!bytes) co_return common::make_error("Service-IPC-Datei nicht gefunden", bytes.error());
    const std::string text(bytes->begin(), bytes->end());
    if (!common::is_valid_utf8(text)) co_return common::make_error("Service-IPC-Datei nicht gefunden", "not UTF-8");
    auto info = read_endpoint_info(text);
    if (!info) co_return common::make_error(info.error());

    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    const tcp::endpoint worker(asio::ip::address_v4::loopback(), info->port);
    asio::steady_timer connect_deadline(executor, connect_time);
    auto connected = co_await (socket.async_connect(worker, use_tuple) || connect_deadline.async_wait(use_tuple));
    if (connected.index() != 0) co_return common::make_error("Service-IPC Timeout");
    if (auto [ec] = std::get<0>(connected); ec) co_return common::make_error(ec.message());

    const std::string request = write_ipc_request(info->token, command);
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    (void)written;
    if (write_error) co_return common::make_error(write_error.message());

    asio::steady_timer reply_deadline(executor, reply_time);
    auto read = co_await (read_reply_line(socket) || reply_deadline.async_wait(use_tuple));
    if (read.index() != 0) co_return common::make_error("Service-IPC Antwort-Timeout");
    LineRead& reply = std::get<0>(read);
    if (reply.error) co_return common::make_error(reply.error.message());
    if (reply.line.empty()) co_return common::make_error("Service-IPC Verbindung ohne Antwort geschlossen");
    auto parsed = parse_ipc_reply(reply.line);
    if (!parsed) co_return common::make_error(parsed.error());
    co_return std::move(parsed).value();
}

}  // namespace nimbra::service_ipc
