// The window mode: the start-up that decides between local and control mode, the shell's
// hooks (set-up with the tray and the start-up tasks, the command table, window, exit and
// tray events), and every orderly way out, each ending the process with exit code 0.
#pragma once

#include "app/app_handle.h"
#include "app/app_runtime.h"
#include "app/cli.h"
#include "app/commands.h"
#include "app/update_commands.h"
#include "async/task.h"
#include "async/channel.h"
#include "manifest/app_description.h"
#include "shell/shell.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::app {

inline constexpr std::string_view tray_id = "main-tray";

// The background tasks the set-up hook starts beside the Ctrl+C watch: the state pushed to
// the page, the service poller, the initial session (local mode), the relay's update
// requests and the start-up update check.
struct StartupTasks {
    // Tests of the exits alone switch them off, so that no session of the window's own and
    // no poller changes what they look at.
    bool enabled = true;
    std::function<win_service::ServiceState()> service_state = [] { return win_service::service_state(); };
    StartupUpdateTiming update_timing;
};

// The tray as the set-up hook makes it.
shell::TraySpec main_tray_spec();

// The service poller as the window runs it (`app` is the window's own handle): after each
// pass it follows a service update the page asked for; when the service's end switches
// control mode off, the window returns to `local_settings` (see on_control_mode_end).
boost::asio::awaitable<void> poll_service_for_window(shell::Shell* app, AppRuntime runtime,
                                                     win_service::ServiceState initial,
                                                     std::function<win_service::ServiceState()> service_state,
                                                     std::function<StartupPlan()> local_settings);

class WindowApp {
public:
    // `runtime_context` runs the tasks (and the final stop, waited for on the UI thread);
    // `blocking` takes the waits on the system.
    WindowApp(StartupPlan plan, AppRuntime runtime, async::Receiver<controller::Unit> update_trigger,
              boost::asio::io_context& runtime_context, boost::asio::any_io_executor blocking,
              CommandServices services);

    // The hooks to run the shell with; they refer to this object, which must outlive the run.
    shell::ShellHooks hooks();

    // The hooks one by one (each on the UI thread).
    void setup_app(shell::Shell& shell);
    void handle_close_request(std::string_view label, shell::Request& request);
    void handle_exit_request(int code, shell::Request& request);
    void handle_exit(int code);
    void handle_tray_item(std::string_view item);

    // What a failed set-up (no tray) does: the application cannot be built, so the process
    // ends at once with a line on standard error and exit code 101. Tests record it instead.
    std::function<void(const std::string& error)> fatal = fatal_build_error;
    StartupTasks tasks;
    static void fatal_build_error(const std::string& error);

    // Aborts the background tasks and waits until they have ended (the initial session's
    // start is let finish, so that no session starts after the final stop); then none of
    // them touches the runtime, the controller's watch or this object again. Idempotent;
    // on the UI thread, never on a runtime thread.
    void end_tasks();

    const AppRuntime& runtime() const { return runtime_; }
    const std::shared_ptr<CommandContext>& commands() const { return commands_; }
    AppHandle& app() { return app_; }

private:
    // Starts `shutdown_and_exit` on the runtime; `claim` first sets exit_requested itself.
    void start_shutdown(bool claim);
    boost::asio::awaitable<void> shutdown_and_exit(bool claim);
    boost::asio::awaitable<void> quit_on_ctrl_c();
    void start_tasks();

    StartupPlan plan_;
    AppRuntime runtime_;
    // Taken by the remote-update task.
    std::optional<async::Receiver<controller::Unit>> update_trigger_;
    boost::asio::io_context& runtime_context_;
    AppHandle app_;
    std::shared_ptr<CommandContext> commands_;
    std::optional<boost::asio::signal_set> signals_;
    std::mutex tasks_mutex_;
    std::vector<async::TaskHandle> running_;
    async::TaskHandle initial_session_;
};

// What the window mode takes from the system, replaceable in tests.
struct WindowServices {
    StartupSources startup;
    CommandServices commands;
    std::function<controller::SessionController(std::string relay_url, bool read_only)> new_controller;
    // The application description (on the 8 MiB thread).
    std::function<common::Result<manifest::AppDescription>()> build_app_context;
    std::function<common::Result<int>(manifest::AppDescription, shell::ShellHooks)> run_shell;
    Updater updater = unbuilt_updater();
    StartupUpdateTiming update_timing;
};

// The window mode of main: returns the process's exit code (0 after every orderly exit,
// 101 when the application cannot be built).
int run_window(const CliOptions& options, const WindowServices& services);

}  // namespace nimbra::app
