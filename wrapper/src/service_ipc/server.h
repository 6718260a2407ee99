// The worker's side of the IPC: a loopback listener, the endpoint file that names its
// port and token, and one short-lived handler per connection that answers one request
// line on the worker's controller.
//
//   auto server = start_ipc_server(runtime.get_executor(), controller, pylk_bin);
//   if (!server) return server.error_value();   // the worker stops with it
//   ...                                          // the guard lives as long as the worker serves
#pragma once

#include "async/task.h"
#include "common/result.h"
#include "controller/controller.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbra::service_ipc {

using common::Result;
using controller::SessionController;

// A request line is at most this long, its line feed counted; a connection never holds more
// than one byte beyond it, however much its peer sends.
inline constexpr std::size_t max_request_line = 262144;
// How long a connection may take to send its request line. The window writes it as soon as
// it has connected, so on the loopback it arrives within moments.
inline constexpr std::chrono::milliseconds request_line_time{1000};
// Connections whose request line has not come yet. Any local account may open such
// connections, so they are bounded, and a new one never waits for room: it takes the place of
// the oldest waiting one of the account that has the most, which is closed.
inline constexpr std::size_t max_waiting_connections = 128;
// Connections of one peer account at once, waiting or being answered (the system names the
// account that owns the peer's socket; those it cannot name count as one account). The
// window makes a few at a time; a flood from another account stays within this, and so
// does the share of the worker's time that reading and refusing its lines takes.
inline constexpr std::size_t max_connections_per_account = 4;
// How long an answer may take to be taken by its reader. The window reads at once and gives
// up on an answer after 4 s; a peer that never reads must not hold the answer longer.
inline constexpr std::chrono::milliseconds reply_write_time{4000};

// Ends the server when dropped (close_ipc_endpoint): no further connection is accepted and
// the endpoint file is removed. Handlers already running finish on their own.
class IpcServerGuard {
public:
    IpcServerGuard(std::filesystem::path endpoint_path, std::uint16_t port, async::TaskHandle listener);
    IpcServerGuard(IpcServerGuard&& other) noexcept;
    IpcServerGuard& operator=(IpcServerGuard&& other) noexcept;
    ~IpcServerGuard();

    const std::filesystem::path& endpoint_path() const { return endpoint_path_; }
    std::uint16_t port() const { return port_; }

private:
    friend void close_ipc_endpoint(IpcServerGuard& guard);
    std::filesystem::path endpoint_path_;
    std::uint16_t port_ = 0;
    async::TaskHandle listener_;
    bool open_ = false;
};

void close_ipc_endpoint(IpcServerGuard& guard);

struct IpcServerSettings {
    // Where the endpoint file goes; its folder must belong to this process's user and be
    // writable by nobody else (it is created so when missing).
    std::filesystem::path endpoint_path;
    // Who may read the token besides the administrator: the console session's user (an
    // account of platform::console_session_user); none leaves the file to the administrator
    // alone.
    std::optional<std::string> reader;
};
// The settings of a worker: ipc.json in the service data folder, for the session's user.
IpcServerSettings default_ipc_server_settings();

Result<IpcServerGuard> start_ipc_server(const boost::asio::any_io_executor& executor, SessionController controller,
                                        std::optional<std::filesystem::path> pylk_bin,
                                        IpcServerSettings settings = default_ipc_server_settings());

// Accepts until the listener is closed (or its task aborted); no shortage of descriptors or
// other failed accept ends it.
boost::asio::awaitable<void> run_ipc_listener(boost::asio::ip::tcp::acceptor listener, std::string token,
                                              SessionController controller,
                                              std::optional<std::filesystem::path> pylk_bin);

}  // namespace nimbra::service_ipc
