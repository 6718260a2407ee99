// What a command does on the controller that runs the session, and the reply that tells
// the window: the worker carries out every request line with it, and the window in local
// mode carries out its own session commands with it, so a command takes one path whoever
// runs the session.
//
//   auto reply = co_await run_ipc_command(cmd::RespondSessionRequest{"q-1", true}, controller);
//   // State { snapshot: SessionSnapshot { ..., pending_request: None, ... } }
#pragma once

#include "controller/controller.h"
#include "service_ipc/messages.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

namespace nimbra::service_ipc {

// A failed operation is an `error` reply with its text; nothing throws for the command's sake.
// get_config and save_service_config work on the service's configuration file, so only the
// worker sends them here; the window in local mode keeps its configuration itself. `pylk_bin`
// is where a session that a new relay address restarts (save_service_config) takes its
// streaming server from; none lets the controller look for it.
boost::asio::awaitable<IpcReply> run_ipc_command(IpcCommand command, controller::SessionController controller,
                                                 std::optional<std::filesystem::path> pylk_bin = std::nullopt);

}  // namespace nimbra::service_ipc
