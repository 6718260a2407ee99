#include "app/window_app.h"

#include "app/platform/stack_thread.h"
#include "app/runtime.h"
#include "app/state_push.h"
#include "app/log.h"
#include "controller/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace nimbra::app {
namespace {

constexpr std::size_t context_thread_stack = std::size_t{8} << 20;

// The debug forms the start-up event shows.
constexpr std::string_view permission_status_debug =
    R"(PermissionStatus { platform: "windows", screen_recording: true, accessibility: true, needs_setup: false })";

std::string_view service_state_debug(win_service::ServiceState state) {
    switch (state) {
        case win_service::ServiceState::not_supported:
            return "NotSupported";
        case win_service::ServiceState::not_installed:
            return "NotInstalled";
        case win_service::ServiceState::stopped:
            return "Stopped";
        case win_service::ServiceState::starting:
            return "Starting";
        case win_service::ServiceState::running:
            return "Running";
        case win_service::ServiceState::stopping:
            return "Stopping";
    }
    return "Stopped";
}

}  // namespace

shell::TraySpec main_tray_spec() {
    return shell::TraySpec{std::string(tray_id),
                           std::string(manifest::product_name),
                           {{"show", "Fenster anzeigen"}, {"quit", "Fenster schlie\u00dfen"}},
                           "show"};
}

boost::asio::awaitable<void> poll_service_for_window(shell::Shell* app, AppRuntime runtime,
                                                     win_service::ServiceState initial,
                                                     std::function<win_service::ServiceState()> service_state,
                                                     std::function<StartupPlan()> local_settings) {
    ServicePollSources poll;
    poll.service_state = std::move(service_state);
    poll.control_mode_ended = on_control_mode_end(runtime, std::move(local_settings));
    poll.after_pass = [app, runtime](win_service::ServiceState status, bool worker_answered) {
        return follow_service_update(app, runtime, status, worker_answered);
    };
    auto polling = poll_service_status(*app, runtime.control_mode, runtime.controller, initial, std::move(poll));
    co_await std::move(polling);
}

WindowApp::WindowApp(StartupPlan plan, AppRuntime runtime, async::Receiver<controller::Unit> update_trigger,
                     boost::asio::io_context& runtime_context, boost::asio::any_io_executor blocking,
                     CommandServices services)
    : plan_(std::move(plan)),
      runtime_(std::move(runtime)),
      update_trigger_(std::move(update_trigger)),
      runtime_context_(runtime_context),
      commands_(
          make_command_context(runtime_, runtime_context.get_executor(), std::move(blocking), std::move(services))) {}

shell::ShellHooks WindowApp::hooks() {
    shell::ShellHooks hooks;
    hooks.setup = [this](shell::Shell& shell) { setup_app(shell); };
    hooks.invoke = make_invoke_handler(commands_);
    hooks.close_requested = [this](std::string_view label, shell::Request& r) { handle_close_request(label, r); };
    hooks.exit_requested = [this](int code, shell::Request& r) { handle_exit_request(code, r); };
    hooks.exiting = [this](int code) { handle_exit(code); };
    hooks.tray_item = [this](std::string_view item) { handle_tray_item(item); };
    return hooks;
}

void WindowApp::setup_app(shell::Shell& shell) {
    app_.attach(shell);
    commands_->app = &app_;
    logger()->info("startup permission & service check perms={} initial_svc_status={}", permission_status_debug,
                   service_state_debug(plan_.service_state));

    auto tray = app_.create_tray(main_tray_spec());
    if (!tray) {
        // The shell's run loop has not started: there is nothing to end in order, and no
        // task has started yet.
        fatal(tray.error());
        return;
    }

    // The signal handler is in place before the window shows, so an early Ctrl+C already
    // takes the orderly way out.
    try {
        signals_.emplace(runtime_context_, SIGINT, SIGTERM);
    } catch (const std::exception& e) {
        logger()->warn("Ctrl+C cannot be caught; the window keeps running without it err={}", e.what());
    }
    start_tasks();
}

void WindowApp::start_tasks() {
    std::lock_guard lock(tasks_mutex_);
    auto executor = runtime_context_.get_executor();
    shell::Shell* app = &app_;
    if (tasks.enabled) {
        auto pushing = push_session_state(app_, runtime_.controller.subscribe_snapshots(), runtime_.control_mode);
        running_.push_back(async::TaskHandle::spawn(executor, std::move(pushing)));

        auto polling = poll_service_for_window(app, runtime_, plan_.service_state, tasks.service_state,
                                               commands_->services.local_settings);
        running_.push_back(async::TaskHandle::spawn(executor, std::move(polling)));
    }
    if (signals_) boost::asio::co_spawn(runtime_context_, quit_on_ctrl_c(), boost::asio::detached);
    if (!tasks.enabled) return;

    if (!plan_.control_mode) {
        controller::SessionStartOptions options;
        options.relay_url = plan_.relay_url;
        options.read_only = plan_.read_only;
        options.auto_accept = plan_.auto_accept;
        options.audio_enabled = plan_.audio_enabled;
        auto starting =
            start_initial_session(runtime_.controller, std::move(options), commands_->services.install_pylk_binary);
        initial_session_ = async::TaskHandle::spawn(executor, std::move(starting));
    }
    if (update_trigger_) {
        auto remote = run_remote_update(app, runtime_, commands_->updater, std::move(*update_trigger_));
        update_trigger_.reset();
        running_.push_back(async::TaskHandle::spawn(executor, std::move(remote)));
    }
    auto startup = run_startup_update(app, runtime_, commands_->updater, plan_.just_updated, tasks.update_timing);
    running_.push_back(async::TaskHandle::spawn(executor, std::move(startup)));
}

void WindowApp::end_tasks() {
    std::vector<async::TaskHandle> ending;
    async::TaskHandle initial;
    {
        std::lock_guard lock(tasks_mutex_);
        ending.swap(running_);
        std::swap(initial, initial_session_);
    }
    if (ending.empty() && !initial) return;
    for (const auto& task : ending) task.abort();
    if (initial) ending.push_back(std::move(initial));
    auto join_all = [](std::vector<async::TaskHandle> tasks) -> boost::asio::awaitable<void> {
        for (const auto& task : tasks) {
            auto joined = task.join();
            co_await std::move(joined);
        }
    };
    boost::asio::co_spawn(runtime_context_, join_all(std::move(ending)), boost::asio::use_future).get();
}

void WindowApp::fatal_build_error(const std::string& error) {
    std::fprintf(stderr, "error building Nimbra Support application: %s\n", error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

void WindowApp::handle_close_request(std::string_view, shell::Request& request) {
    if (runtime_.exit_requested->exchange(true)) return;
    request.prevent();
    start_shutdown(false);
}

void WindowApp::handle_exit_request(int, shell::Request& request) {
    if (runtime_.exit_requested->exchange(true)) return;
    request.prevent();
    start_shutdown(false);
}

void WindowApp::handle_exit(int) {
    // Every exit passes here, also those started by a command that set exit_requested and
    // asked for the end directly: in local mode the session ends with the window, and the
    // process waits for that. The tasks end first: a session the initial start brings up
    // late would otherwise outlive the final stop.
    end_tasks();
    if (!runtime_.control_mode->load()) {
        auto stopped = controller::block_on_stop_session(runtime_.controller, runtime_context_);
        if (!stopped) logger()->warn("the session could not be stopped on exit err={}", stopped.error());
    }
    app_.detach();
}

void WindowApp::handle_tray_item(std::string_view item) {
    if (item == "show") {
        app_.show_window("main");
    } else if (item == "quit") {
        start_shutdown(true);
    }
}

void WindowApp::start_shutdown(bool claim) {
    boost::asio::co_spawn(runtime_context_, shutdown_and_exit(claim), boost::asio::detached);
}

boost::asio::awaitable<void> WindowApp::shutdown_and_exit(bool claim) {
    if (claim) runtime_.exit_requested->exchange(true);
    if (!runtime_.control_mode->load()) {
        auto stop = controller::stop_session_final(runtime_.controller);
        co_await std::move(stop);
    }
    app_.request_exit(0);
}

boost::asio::awaitable<void> WindowApp::quit_on_ctrl_c() {
    boost::system::error_code error;
    auto wait = signals_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    co_await std::move(wait);
    if (error == boost::asio::error::operation_aborted) co_return;
    runtime_.exit_requested->exchange(true);
    auto shutdown = shutdown_and_exit(false);
    co_await std::move(shutdown);
}

int run_window(const CliOptions& options, const WindowServices& services) {
    StartupPlan plan = plan_startup(options, services.startup);
    auto assembled = assemble_app(plan, services.new_controller(plan.relay_url, plan.read_only));

    auto async_runtime = Runtime::create();
    if (!async_runtime) {
        std::fprintf(stderr, "error building Nimbra Support application: %s\n", async_runtime.error().c_str());
        return 101;
    }
    boost::asio::thread_pool blocking(2);
    // Once the service the window steered stops, the user's own settings hold again.
    CommandServices commands = services.commands;
    commands.local_settings = [options, startup = services.startup] { return plan_local_settings(options, startup); };
    auto window =
        std::make_unique<WindowApp>(plan, assembled.runtime, std::move(assembled.update_trigger),
                                    (*async_runtime)->context(), blocking.get_executor(), std::move(commands));
    if (services.startup.service_state) window->tasks.service_state = services.startup.service_state;
    window->tasks.update_timing = services.update_timing;
    window->commands()->updater = services.updater;

    std::optional<common::Result<manifest::AppDescription>> description;
    auto built = platform::run_on_thread_with_stack(context_thread_stack, [&] {
        try {
            description.emplace(services.build_app_context());
        } catch (const std::exception& e) {
            description.emplace(common::make_error(fmt::format(
                "error building Nimbra Support application: the application context failed: {}", e.what())));
        }
    });
    if (!built) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", built.error().c_str());
        return 101;
    }
    if (!*description) {
        std::fprintf(stderr, "%s\n", (*description).error().c_str());
        return 101;
    }

    auto code = services.run_shell(std::move(**description), window->hooks());
    int exit_code = 0;
    if (!code) {
        std::fprintf(stderr, "error building Nimbra Support application: %s\n", code.error().c_str());
        exit_code = 101;
    } else {
        exit_code = *code;
    }
    // Tasks still under way end before the objects they use: the start-up tasks (already
    // ended when the exit passed the window's hook), the runtime's threads, then the
    // blocking pool's, then the application, then the runtime's context.
    window->end_tasks();
    (*async_runtime)->stop();
    blocking.join();
    window.reset();
    return exit_code;
}

}  // namespace nimbra::app
