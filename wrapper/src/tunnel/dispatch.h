// The relay's control messages after registration (`dispatch_control`): each is carried
// to whoever runs the tunnel (the listener's state changes, requests offered to its
// channels, chat, the Ctrl+Alt+Del request) or ends the connection (`terminate`). It never answers the relay
// and never waits for a channel or the network: a request that finds no room is dropped.
//
// A message that acts on the PC rather than on the session's state is taken only while the
// user lets supporters in (one was accepted, or auto-accept is on): Ctrl+Alt+Del locks the
// console, a display or quality switch restarts pylk, an update trigger may replace and
// relaunch the program, and an elevation request asks the user on behalf of a supporter.
// Before that the relay speaks for nobody the user let in: the message is logged and
// ignored.
#pragma once

#include "async/watch.h"
#include "common/blocking.h"
#include "tunnel/config.h"
#include "tunnel/listener.h"
#include "tunnel/access.h"
#include "tunnel/frame.h"
#include "tunnel/session_end.h"
#include "tunnel/viewers.h"

#include <functional>
#include <memory>
#include <optional>

namespace nimbra::tunnel {

// The role of every chat message that comes from the relay, whatever role it claims: only
// what the user typed on this PC carries "customer", which the window draws as the user's own.
inline constexpr const char* relay_chat_role = "supporter";

struct ControlDispatch {
    const TunnelConfig& config;
    const std::shared_ptr<TunnelListener>& listener;
    // The session's own read-only receiver: its current value decides `send_sas`.
    const async::WatchReceiver<bool>& read_only_rx;
    // With the gate, whether the user lets supporters in: the messages that act on the PC
    // (Ctrl+Alt+Del, display and quality switches, elevation, updates) are taken only then.
    const async::WatchReceiver<bool>& auto_accept_rx;
    AccessGate& access;
    // Shows the count of connected supporters.
    ViewerTally& viewers;
    std::function<common::Result<void>()> request_sas;
    std::shared_ptr<common::BlockingPool> blocking;
};

// Acts on one control frame; the outcome `Terminated` when the relay ends the session.
std::optional<SessionTerminated> dispatch_control(const TunnelFrame& frame, const ControlDispatch& with);

// Runs the Ctrl+Alt+Del request on the pool and reports its outcome to the user-visible
// log; returns at once, the request is not awaited.
void send_sas_blocking(common::BlockingPool& pool, std::function<common::Result<void>()> request_sas,
                       LogCallback on_log);

// The status line for a viewer count, as the console shows it.
std::string viewer_status_line(std::uint64_t active);

// A pool shared by the process for requests that block.
std::shared_ptr<common::BlockingPool> shared_blocking_pool();

}  // namespace nimbra::tunnel
