// One relay connection from its first byte to its end (`run_tunnel_session`): it opens the
// relay WebSocket, registers the PC, records what the relay handed out, then carries the
// controller's state changes and control messages out to the relay and the relay's frames
// in, until the stop watch asks it to end, the relay sends `terminate`, or the connection
// closes or fails. The reconnect loop calls it once per attempt.
//
//   ReconnectIdentity identity;                      // lives for the whole run
//   auto end = co_await run_tunnel_session(config, url, http_base, client, identity, stop_rx,
//                                          listener, control_rx, SessionSeams{});
//   if (!end) ...            // failed before the end of registration: nothing has changed
//   else if (std::holds_alternative<SessionClosed>(*end)) ...   // connect again
//
// The caller runs it on a strand (a task of `async::TaskHandle`, or any strand): every task
// of the connection (its reader, its writer, its heartbeat) runs on that strand as well.
#pragma once

#include "async/channel.h"
#include "async/watch.h"
#include "common/blocking.h"
#include "common/result.h"
#include "tunnel/config.h"
#include "tunnel/listener.h"
#include "async/clock.h"
#include "tunnel/control_json.h"
#include "tunnel/access.h"
#include "tunnel/forwarding.h"
#include "tunnel/frame_dispatch.h"
#include "tunnel/relay_socket.h"
#include "tunnel/session_end.h"
#include "tunnel/session_text.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::tunnel {

// The WebSocket settings of the relay connection, the same on every attempt.
WebSocketSettings session_websocket_settings();

// The largest payload of a control message, and of a stream's head or close record, that
// the session reads; a longer one is refused unread. Every message of the protocol fits many
// times over: the longest the PC keeps is a chat message (8 KiB of text, 256 bytes of name,
// 64 of id and 32 of role, the controller's cut), under 52 KiB even with every byte written
// as a six-character escape; the display lists of `register`, `heartbeat` and `update_displays` take
// about 200 bytes a display; a stream's head carries a browser's request line and headers,
// which HTTP servers hold to some KiB.
inline constexpr std::size_t control_payload_limit = 1024 * 1024;

// What the session keeps of each frame's payload: control messages, heads and close records
// up to `control_payload_limit`; data only for a stream that takes that kind of data, as much
// as the stream's and the connection's room hold (`StreamTable::data_room`); nothing of the
// frames whose payload it never reads (0x11, 0x13, 0x14, 0x21).
PayloadLimit session_payload_limit(SharedStreamTable table);

inline constexpr std::chrono::seconds registration_limit{10};
// How long a final stop leaves the writer to send `close_session` before the end steps.
inline constexpr std::chrono::milliseconds close_session_grace{150};
// How long the end waits for the writer before leaving it running.
inline constexpr std::chrono::milliseconds writer_end_limit{500};

// The Ctrl+Alt+Del request of the service part; it blocks while the service is asked.
using RequestSas = std::function<common::Result<void>()>;

// What a session uses of its surroundings, replaceable in tests.
struct SessionSeams {
    RelayConnectOptions connect;
    // Empty: the local forwarding of this build.
    OpenHttpStream open_http;
    OpenWsStream open_ws;
    // Empty: the configuration's.
    RequestSas request_sas;
    // The pool the Ctrl+Alt+Del request runs on; none: a pool shared by the process.
    std::shared_ptr<common::BlockingPool> blocking;
    // Whether supporters may reach pylk: one per run of the reconnect loop, so that a
    // re-attached connection keeps the access granted before; none: one for this connection.
    std::shared_ptr<AccessGate> access;
};

template <class Clocks = async::RealClocks>
boost::asio::awaitable<common::Result<SessionEnd>> run_tunnel_session(
    const TunnelConfig& config, std::string tunnel_url, std::string relay_http_base, LocalHttpClientHandle http_client,
    ReconnectIdentity& identity, async::WatchReceiver<StopReason>& stop_rx, std::shared_ptr<TunnelListener> listener,
    std::optional<async::Receiver<ControlMsg>>& control_rx, SessionSeams seams);

extern template boost::asio::awaitable<common::Result<SessionEnd>> run_tunnel_session<async::RealClocks>(
    const TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<StopReason>&, std::shared_ptr<TunnelListener>, std::optional<async::Receiver<ControlMsg>>&,
    SessionSeams);
extern template boost::asio::awaitable<common::Result<SessionEnd>> run_tunnel_session<async::ManualClocks>(
    const TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<StopReason>&, std::shared_ptr<TunnelListener>, std::optional<async::Receiver<ControlMsg>>&,
    SessionSeams);

}  // namespace nimbra::tunnel
