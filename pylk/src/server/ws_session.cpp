#include "server/ws_session.h"

#include "common/log.h"
#include "common/text.h"
#include "platform/system.h"
#include "server/ws_commands.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace pylk {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto ping_period = 500ms;
constexpr auto close_grace = 2s;
constexpr std::size_t large_message = 2000;  // bytes; larger binary messages are timed

// PYLK_DEBUG_MARKER (any value that is Unicode text, also an empty one) times large sends.
bool send_timing_on() {
    auto value = platform::environment_variable("PYLK_DEBUG_MARKER");
    return value && common::is_valid_utf8(*value);
}

// Commands and binary messages until the socket ends. It never throws: its end is what
// stops the sender and the pinger.
asio::awaitable<void> ws_reader(http::WsSocket& socket, const AppState& state, Subscriber& subscriber) {
    RttWindow rtt_window;
    try {
        while (auto message = co_await socket.read()) {
            if (message->binary) {
                handle_binary_message(state, subscriber, std::move(message->data));
            } else {
                handle_text_command(state, subscriber, message->text(), rtt_window);
            }
        }
    } catch (const std::exception& e) {
        common::log::get("pylk::server")->warn("client {}: {}", subscriber.id, e.what());
    }
}

// Waits for the viewer's queue to end (it stopped reading, or cannot catch up), then
// gives the sender a moment to deliver {"t":"close"} to a viewer that still reads,
// and ends, which ends the session. A viewer that does not read never takes the close.
asio::awaitable<void> ws_queue_end(const Subscriber& subscriber) {
    auto end = co_await subscriber.tx.ended();
    if (!end) co_return;  // cancelled: the session ends for another reason
    if (end->why == OutQueueEnd::Why::over_bound) {
        common::log::get("pylk::server")
            ->warn("client {} is not keeping up ({} MiB queued); closing", subscriber.id, end->queued_bytes >> 20);
    }
    asio::steady_timer grace(co_await asio::this_coro::executor, close_grace);
    co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<http::Response> answer_upgrade(AppState state, bool valid_upgrade) {
    if (!valid_upgrade) {
        auto refusal = http::text_response(426, "text/plain; charset=utf-8",
                                           "This address takes WebSocket connections only; open it with a WebSocket "
                                           "client.\n");
        refusal.headers.set(bhttp::field::upgrade, "websocket");
        refusal.headers.set(bhttp::field::sec_websocket_version, "13");
        co_return refusal;
    }
    http::Response response;
    response.status = 101;
    response.upgrade = [state = std::move(state)](std::unique_ptr<http::WsSocket> socket) {
        return ws_session(std::move(socket), state);
    };
    co_return response;
}

}  // namespace

http::Handler ws_handler(AppState state) {
    return
        [state = std::move(state)](http::Request& request) { return answer_upgrade(state, request.websocket_upgrade); };
}

std::string ping_text(Clock::time_point started, Clock::time_point now) {
    return fmt::format(R"({{"t":"ping","s":{}}})", micros_since(started, now));
}

asio::awaitable<void> ws_session(std::unique_ptr<http::WsSocket> socket, AppState state) {
    using namespace asio::experimental::awaitable_operators;
    auto log = common::log::get("pylk::server");
    Hub& hub = *state.hub;

    auto [tx, queue] = make_out_queue(socket->get_executor());
    auto subscriber = hub.subscribe(std::move(tx));
    const std::uint64_t id = subscriber->id;
    log->info("client {} connected", id);
    subscriber->tx.push(OutMessage::make_text(hub.hello_json()));
    hub.cursor.with([&](const SharedBytes& cursor) {
        if (cursor) subscriber->tx.push(OutMessage::make_binary(cursor));
    });

    try {
        // The reader's end cancels the sender and the pinger and waits for both; a sender
        // that ended early (failed send) leaves the pinger running until then. The end
        // of the viewer's queue (past its bound, or told to close) ends the session too.
        co_await (ws_reader(*socket, state, *subscriber) || ws_queue_end(*subscriber) ||
                  (ws_sender(*socket, std::move(queue)) && ws_pinger(state.started, subscriber)));
    } catch (const std::exception& e) {
        log->warn("client {}: {}", id, e.what());
    }

    hub.send_input(input::ReleaseAll{});
    if (state.mic_tx) state.mic_tx->send(mic::Off{id});
    hub.unsubscribe(id);
    log->info("client {} disconnected", id);
}

asio::awaitable<void> ws_sender(http::WsSocket& socket, OutReceiver queue) {
    const bool timing = send_timing_on();
    for (;;) {
        auto message = co_await queue.next();
        if (!message) co_return;
        const bool binary = message->kind == OutMessage::Kind::Binary;
        asio::const_buffer data = asio::buffer(message->text);
        if (binary) data = message->binary ? asio::buffer(*message->binary) : asio::const_buffer();
        const auto began = Clock::now();
        if (!co_await socket.write(binary, data)) co_return;
        if (timing && binary && data.size() > large_message) {
            auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
            common::log::get("pylk::server")->info("ws send took {} us (queued {})", took.count(), queue.size());
        }
    }
}

asio::awaitable<void> ws_pinger(Clock::time_point started, std::shared_ptr<Subscriber> subscriber) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
        // A closed queue drops the ping; the pinger goes on until the session stops it,
        // unless the queue has ended: then the sender ends after the close, and so does it.
        if (subscriber->tx.has_ended()) co_return;
        subscriber->tx.push(OutMessage::make_text(ping_text(started, Clock::now())));
        next += ping_period;
        // After a stall, ping once and keep the rhythm from now rather than catch up.
        if (auto now = Clock::now(); next < now) next = now + ping_period;
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace pylk
