// Stand-in for one relay connection until the tunnel session is merged into this branch:
// every attempt fails before registering, so the loop around it runs (and backs off) as it
// will against a relay that cannot be reached. Remove this file with that merge.
#include "tunnel/session.h"

namespace nimbra::tunnel {

template <class Clocks>
boost::asio::awaitable<common::Result<SessionEnd>> run_tunnel_session(
    const controller::TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<controller::StopReason>&, std::optional<controller::SnapshotSender>,
    std::optional<async::Receiver<ControlMsg>>&, SessionSeams) {
    co_return common::make_error("relay session is not part of this build");
}

template boost::asio::awaitable<common::Result<SessionEnd>> run_tunnel_session<RealClocks>(
    const controller::TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<controller::StopReason>&, std::optional<controller::SnapshotSender>,
    std::optional<async::Receiver<ControlMsg>>&, SessionSeams);
template boost::asio::awaitable<common::Result<SessionEnd>> run_tunnel_session<ManualClocks>(
    const controller::TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<controller::StopReason>&, std::optional<controller::SnapshotSender>,
    std::optional<async::Receiver<ControlMsg>>&, SessionSeams);

}  // namespace nimbra::tunnel
