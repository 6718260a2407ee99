// The relay tunnel's outer loop for one support session: one relay connection after the
// other, with back-off between them, until the session stops or the relay ends it. It keeps
// its listener told of each connection's state, reports breaks to the user-visible log and carries the
// reconnect identity from one connection to the next, so each new connection can ask the
// relay to re-attach the running session.
//
//   auto ended = co_await run_tunnel(config, stop_rx, listener, control_rx);
//   // an error only when the relay URL cannot be used
#pragma once

#include "async/channel.h"
#include "async/watch.h"
#include "common/result.h"
#include "tunnel/config.h"
#include "tunnel/listener.h"
#include "tunnel/control_json.h"
#include "async/clock.h"
#include "tunnel/forwarding.h"
#include "tunnel/relay_socket.h"
#include "tunnel/session_end.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::tunnel {

// Where a run connects and what supporters are sent to: the tunnel WebSocket URL and the
// relay's http(s) base.
struct TunnelUrls {
    std::string tunnel_url;
    std::string relay_http_base;
    bool operator==(const TunnelUrls&) const = default;
};

// The relay URL as configured, turned into both addresses: "invalid --relay url: {}" or
// "unsupported relay scheme: {}" when it cannot be used.
common::Result<TunnelUrls> tunnel_url(std::string_view relay_url);

// The relay URL for messages, user name and password shown as "***" (also in text that does
// not parse as a URL).
std::string relay_url_for_display(std::string_view text);

// What one relay connection is lent by the loop; everything stays with the run afterwards.
struct TunnelAttempt {
    const TunnelConfig& config;
    const std::string& tunnel_url;
    const std::string& relay_http_base;
    const LocalHttpClientHandle& http_client;
    ReconnectIdentity& identity;
    async::WatchReceiver<StopReason>& stop_rx;
    const std::shared_ptr<TunnelListener>& listener;
    std::optional<async::Receiver<ControlMsg>>& control_rx;
};

// One relay connection: its outcome once it registered, an error before that.
using RunTunnelAttempt = std::function<boost::asio::awaitable<common::Result<SessionEnd>>(TunnelAttempt)>;

// The back-off after consecutive failures: 1, 2, 4, 8, then 15 s.
inline constexpr std::chrono::seconds first_backoff{1};
inline constexpr std::chrono::seconds longest_backoff{15};

namespace reconnect_detail {

// Whether the run must not go on: a stop reason is written, or nobody can write one any
// more (a watch without senders would end every wait at once; that counts as a stop).
bool stop_seen(async::WatchReceiver<StopReason>& stop_rx);

// Shows the coming attempt: the phase (connecting until a registration gave the run an
// identity, reconnecting after) and the info event.
void announce_attempt(const std::string& tunnel_url, const ReconnectIdentity& identity,
                      const std::shared_ptr<TunnelListener>& listener);

// Acts on one attempt's outcome (events, user log, listener, back-off): whether the run
// ends.
bool act_on_outcome(const common::Result<SessionEnd>& outcome, const TunnelConfig& config,
                    const std::shared_ptr<TunnelListener>& listener, std::chrono::seconds& backoff);

std::chrono::seconds next_backoff(std::chrono::seconds backoff);

// Waits until `deadline` or a change of the stop watch: whether the run must end.
template <class Clocks>
boost::asio::awaitable<bool> wait_backoff(async::WatchReceiver<StopReason>& stop_rx,
                                          typename Clocks::Timer::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    typename Clocks::Timer timer(executor, deadline);
    auto race = stop_rx.changed() || timer.async_wait(boost::asio::use_awaitable);
    auto which = co_await std::move(race);
    if (which.index() != 0) co_return false;
    const bool alive = std::get<0>(which);
    if (!alive) co_return true;
    co_return stop_seen(stop_rx);
}

}  // namespace reconnect_detail

// The loop with its clocks and its connection chosen by the caller: tests drive it with a
// scripted attempt on the manual clock.
template <class Clocks>
boost::asio::awaitable<common::Result<void>> run_tunnel_with(RunTunnelAttempt attempt, TunnelConfig config,
                                                             async::WatchReceiver<StopReason> stop_rx,
                                                             std::shared_ptr<TunnelListener> listener,
                                                             std::optional<async::Receiver<ControlMsg>> control_rx) {
    auto urls = tunnel_url(config.relay_url);
    if (!urls) co_return urls.error_value();
    const std::string tunnel = urls->tunnel_url;
    const std::string http_base = urls->relay_http_base;

    auto executor = co_await boost::asio::this_coro::executor;
    ReconnectIdentity identity;
    std::chrono::seconds backoff = first_backoff;
    LocalHttpClientHandle http_client = make_local_http_client(executor);

    for (;;) {
        if (reconnect_detail::stop_seen(stop_rx)) break;
        reconnect_detail::announce_attempt(tunnel, identity, listener);
        TunnelAttempt lent{config, tunnel, http_base, http_client, identity, stop_rx, listener, control_rx};
        auto pending = attempt(lent);
        auto outcome = co_await std::move(pending);
        // The wait counts from the attempt's end.
        const auto ended_at = Clocks::now();
        if (reconnect_detail::act_on_outcome(outcome, config, listener, backoff)) break;
        const auto deadline = ended_at + backoff;
        const bool stop = co_await reconnect_detail::wait_backoff<Clocks>(stop_rx, deadline);
        if (stop) break;
        backoff = reconnect_detail::next_backoff(backoff);
    }
    co_return common::Result<void>{};
}

// The support session's tunnel: real clocks, real relay connections.
boost::asio::awaitable<common::Result<void>> run_tunnel(TunnelConfig config, async::WatchReceiver<StopReason> stop_rx,
                                                        std::shared_ptr<TunnelListener> listener,
                                                        std::optional<async::Receiver<ControlMsg>> control_rx);
// The same with its own settings of the relay connection (the tunnel benchmark's
// TCP_NODELAY).
boost::asio::awaitable<common::Result<void>> run_tunnel_connecting(
    TunnelConfig config, async::WatchReceiver<StopReason> stop_rx, std::shared_ptr<TunnelListener> listener,
    std::optional<async::Receiver<ControlMsg>> control_rx, RelayConnectOptions connect);

}  // namespace nimbra::tunnel
