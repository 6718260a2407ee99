// The window's side of the IPC: one request on a fresh connection, one reply back.
//
//   auto reply = co_await ipc_call(win_service::ipc_endpoint_path(), cmd::GetState{});
//   if (!reply) show(reply.error());             // "Service-IPC-Datei nicht gefunden", ...
//   else if (auto* e = std::get_if<reply::Error>(&*reply)) ...  // the worker refused
#pragma once

#include "common/result.h"
#include "service_ipc/messages.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace nimbra::service_ipc {

// Reads the endpoint file anew, connects within 2 s, writes the request line and waits 4 s
// for the reply line. A reply of kind error is a successful call. Never retries.
boost::asio::awaitable<Result<IpcReply>> ipc_call(std::filesystem::path endpoint_file, IpcCommand command);

}  // namespace nimbra::service_ipc
