// The page's commands: the table of the 27 names, how each call's inputs are read, which
// are answered inside the dispatch and which run as tasks on the async runtime.
//
//   auto context = make_command_context(runtime, executor, blocking);
//   context->app = &shell;                        // once the shell runs (its setup hook)
//   hooks.invoke = make_invoke_handler(context);  // the shell calls it once per invocation
#pragma once

#include "app/app_runtime.h"
#include "app/service_commands.h"
#include "app/update_commands.h"
#include "common/result.h"
#include "service_ipc/messages.h"
#include "shell/shell.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbra::app {

// What the commands ask of the system, replaceable in tests.
struct CommandServices {
    // The running program's path, or the system's error text.
    std::function<common::Result<std::filesystem::path>()> current_executable;
    // Starts `program` without arguments, detached from us; the system's error text.
    std::function<common::Result<void>(const std::filesystem::path& program)> start_detached;
    // Starts this program again with the administrator's rights (blocks while the system
    // asks the user). The program always has one; a context made without it (tests) refuses
    // relaunch_as_admin and keeps the session.
    std::function<common::Result<void>(std::string relay_url, std::string device_id, bool read_only)> restart_as_admin;
    std::function<std::string()> device_id;
    // The unpacked streaming server, for starting a session again.
    std::function<std::optional<std::filesystem::path>()> install_pylk_binary;
    // The user's start with the session and configuration file; the real ones when empty.
    std::function<common::Result<void>(bool enabled)> set_autostart;
    std::function<common::Result<void>(const config::ClientConfig&)> save_user_config;
    // The settings a local start would take now (plan_local_settings): the window's own again
    // once control mode ends. Empty: the window keeps the settings it has.
    std::function<StartupPlan()> local_settings;
    // The service's state, operations and elevated relaunch (get_service_status,
    // service_action); its install_pylk_binary, when empty, is the one above.
    ServiceCommandSystem service = real_service_command_system();
};

struct CommandContext {
    // Absent until the application state is registered (the commands then refuse).
    std::optional<AppRuntime> runtime;
    boost::asio::any_io_executor executor;  // the multi-threaded runtime: command tasks
    boost::asio::any_io_executor blocking;  // the blocking pool: waits on the system
    CommandServices services;
    Updater updater = unbuilt_updater();
    // The running application, set before the first call can arrive.
    std::atomic<shell::Shell*> app{nullptr};
};

// A context over `runtime` (see make_app_runtime) whose tasks run on `executor` and whose
// waits on the system run on `blocking`; the application handle is set once the shell runs.
std::shared_ptr<CommandContext> make_command_context(AppRuntime runtime, boost::asio::any_io_executor executor,
                                                     boost::asio::any_io_executor blocking,
                                                     CommandServices services = {});

// The 27 command names, in the table's order.
std::span<const std::string_view> command_names();

// Handles one call: true for the 27 names (answered, or its task started), false for any
// other name, which is left unanswered for the shell to refuse.
bool invoke_handler(const std::shared_ptr<CommandContext>& context, shell::Invocation& call);

std::function<bool(shell::Invocation&)> make_invoke_handler(std::shared_ptr<CommandContext> context);

// Asks the service's worker (its endpoint file looked up anew) with one call, no retry, for
// a snapshot: a reply of another kind is "Unerwartete Service-Antwort: {}", a refusal its
// message, a failed call the call's text.
boost::asio::awaitable<common::Result<controller::SessionSnapshot>> service_ipc_request(
    service_ipc::IpcCommand command);

}  // namespace nimbra::app
