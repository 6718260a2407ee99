// The support session's tunnel: the reconnect loop over real relay connections.
#include "tunnel/reconnect.h"

#include "tunnel/session.h"

namespace nimbra::tunnel {

namespace asio = boost::asio;

asio::awaitable<common::Result<void>> run_tunnel(TunnelConfig config, async::WatchReceiver<StopReason> stop_rx,
                                                 std::shared_ptr<TunnelListener> listener,
                                                 std::optional<async::Receiver<ControlMsg>> control_rx) {
    return run_tunnel_connecting(std::move(config), std::move(stop_rx), std::move(listener), std::move(control_rx),
                                 RelayConnectOptions{});
}

asio::awaitable<common::Result<void>> run_tunnel_connecting(TunnelConfig config,
                                                            async::WatchReceiver<StopReason> stop_rx,
                                                            std::shared_ptr<TunnelListener> listener,
                                                            std::optional<async::Receiver<ControlMsg>> control_rx,
                                                            RelayConnectOptions connect) {
    // OpenSSL 3 sets up its process-wide state on first use; nothing to install here.
    // One consent gate for the run: a connection that the relay re-attaches to the session
    // keeps the supporters the user let in; a fresh registration shuts it again.
    auto access = std::make_shared<AccessGate>();
    RunTunnelAttempt attempt = [connect, access](TunnelAttempt a) -> asio::awaitable<common::Result<SessionEnd>> {
        SessionSeams seams;
        seams.connect = connect;
        seams.access = access;
        auto pending =
            run_tunnel_session<async::RealClocks>(a.config, a.tunnel_url, a.relay_http_base, a.http_client, a.identity,
                                                  a.stop_rx, a.listener, a.control_rx, std::move(seams));
        auto outcome = co_await std::move(pending);
        co_return outcome;
    };
    auto run = run_tunnel_with<async::RealClocks>(std::move(attempt), std::move(config), std::move(stop_rx),
                                                  std::move(listener), std::move(control_rx));
    auto ended = co_await std::move(run);
    co_return ended;
}

}  // namespace nimbra::tunnel
