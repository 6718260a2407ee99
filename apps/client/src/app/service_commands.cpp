#include "app/service_commands.h"

#include "app/relay.h"
#include "common/text.h"
#include "controller/forms.h"
#include "controller/session.h"
#include "service_ipc/client.h"
#include "win_service/elevated_relaunch.h"
#include "win_service/service_control.h"
#include "win_service/service_env.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

namespace nimbra::app {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using win_service::ServiceState;

struct ServiceActionRow {
    std::string_view action;
    ServiceState expected;
    std::string_view option;  // the one-shot mode of the elevated copy
};

constexpr std::array<ServiceActionRow, 4> service_actions{{
    {"install", ServiceState::running, "--install-service"},
    {"start", ServiceState::running, "--start-service"},
    {"stop", ServiceState::stopped, "--stop-service"},
    {"uninstall", ServiceState::not_installed, "--uninstall-service"},
}};

// Compared byte for byte: "Install" and " stop" are not actions.
const ServiceActionRow* find_action(std::string_view action) {
    for (const auto& row : service_actions)
        if (row.action == action) return &row;
    return nullptr;
}

common::Result<void> real_operation(std::string_view action, const config::ClientConfig& config) {
    if (action == "install") return win_service::install_service(config);
    if (action == "start") return win_service::start_service();
    if (action == "stop") return win_service::stop_service();
    if (action == "uninstall") return win_service::uninstall_service();
    return common::make_error(fmt::format("Unbekannte Dienst-Aktion: {}", action));
}

// The configuration the service is installed with: the window's, its relay (when blank)
// that of the window's session, never started with the user's login.
config::ClientConfig service_config_from(config::ClientConfig config, const std::string& session_relay) {
    if ((!config.relay_url || common::trim_unicode_space(*config.relay_url).empty()) && !session_relay.empty())
        config.relay_url = session_relay;
    config.autostart = false;
    return config;
}

// Runs `work` on the blocking pool; a job that throws or is cancelled becomes the
// "Interner Dienst-Fehler" text.
awaitable<common::Result<void>> on_blocking_pool(const asio::any_io_executor& blocking,
                                                 std::function<common::Result<void>()> work) {
    try {
        auto job = asio::co_spawn(
            blocking, [work = std::move(work)]() -> awaitable<common::Result<void>> { co_return work(); },
            asio::use_awaitable);
        auto done = co_await std::move(job);
        co_return done;
    } catch (const std::exception& e) {
        co_return common::make_error(fmt::format("Interner Dienst-Fehler: {}", e.what()));
    }
}

awaitable<void> sleep_for(std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
}

// Stops the window's session for the worker that takes over; whether one was running.
awaitable<bool> stop_for_hand_over(controller::SessionController controller) {
    bool running = false;
    {
        auto lock = controller.session->lock();
        auto guard = co_await std::move(lock);
        running = guard->has_value();
    }
    auto stop = controller::stop_session(controller, controller::StopReason::hand_over);
    co_await std::move(stop);
    co_return running;
}

// The worker's session, when it answers.
awaitable<std::optional<controller::SessionSnapshot>> worker_session() {
    auto ask = service_ipc::ipc_call(win_service::ipc_endpoint_path(), service_ipc::cmd::GetState{});
    auto reply = co_await std::move(ask);
    if (!reply) co_return std::nullopt;
    auto* state = std::get_if<service_ipc::reply::State>(&*reply);
    if (!state) co_return std::nullopt;
    co_return std::move(*state->snapshot);
}

}  // namespace

awaitable<void> restart_stopped_session(controller::SessionController controller, controller::SessionSnapshot before,
                                        std::function<std::optional<std::filesystem::path>()> install_pylk_binary) {
    auto options = controller::start_options_from(before, install_pylk_binary ? install_pylk_binary() : std::nullopt);
    // A start that fails logs and shows its own error; the caller's text is what the page
    // gets either way.
    auto start = controller::start_session(std::move(controller), std::move(options));
    auto started = co_await std::move(start);
    (void)started;
}

ServiceCommandSystem real_service_command_system() {
    ServiceCommandSystem system;
    system.service_state = [] { return win_service::service_state(); };
    system.is_elevated = [] { return win_service::is_elevated(); };
    system.operation = real_operation;
    system.relaunch_elevated = [](std::string_view option, const std::vector<std::string>& args) {
        return win_service::relaunch_elevated(option, args);
    };
    return system;
}

awaitable<common::Result<ServiceState>> service_action(std::string action, ServiceActionTarget target,
                                                       asio::any_io_executor blocking, ServiceCommandSystem system) {
    const ServiceActionRow* row = find_action(action);
    if (!row) co_return common::make_error(fmt::format("Unbekannte Dienst-Aktion: {}", action));
    const config::ClientConfig config = target.config->read();
    const controller::SessionSnapshot before = target.controller.snapshot();

    // The window's session gives way to the service's worker, which connects as this PC.
    const bool hand_over = (row->action == "install" || row->action == "start") && !target.control_mode->load();
    bool was_running = false;

    if (system.is_elevated()) {
        if (hand_over) {
            auto stop = stop_for_hand_over(target.controller);
            was_running = co_await std::move(stop);
        }
        config::ClientConfig service_config = service_config_from(config, before.relay_url);
        auto run = on_blocking_pool(blocking, [operation = system.operation, name = row->action, service_config] {
            return operation(name, service_config);
        });
        auto done = co_await std::move(run);
        if (!done) {
            // The PC must not stay offline because the service could not take over.
            if (was_running) {
                auto restart = restart_stopped_session(target.controller, before, system.install_pylk_binary);
                co_await std::move(restart);
            }
            co_return done.error_value();
        }
    } else {
        std::vector<std::string> args;
        if (row->action == "install") args = build_service_args(config, before.relay_url);
        auto run = on_blocking_pool(blocking, [relaunch = system.relaunch_elevated, option = row->option, args] {
            return relaunch(option, args);
        });
        auto started = co_await std::move(run);
        // A declined prompt leaves the window's session running.
        if (!started) co_return started.error_value();
        if (hand_over) {
            auto stop = stop_for_hand_over(target.controller);
            co_await std::move(stop);
        }
        for (int read = 1; read <= system.poll_reads; ++read) {
            if (system.service_state() == row->expected) break;
            if (read == system.poll_reads) break;  // not an error: the state read next is the answer
            auto pause = sleep_for(system.poll_interval);
            co_await std::move(pause);
        }
    }

    const ServiceState result = system.service_state();
    const bool serving = result == ServiceState::starting || result == ServiceState::running;
    const bool was_control_mode = target.control_mode->exchange(serving);
    if (was_control_mode && !serving && target.control_mode_ended) {
        auto ended = target.control_mode_ended();
        co_await std::move(ended);
    }
    auto emit = [&](std::string_view event, const nlohmann::json& payload) {
        if (!target.emit) return;
        try {
            target.emit(event, payload);
        } catch (const std::exception&) {}
    };
    emit("service-status", nlohmann::json(std::string(win_service::service_state_word(result))));
    if (serving) {
        auto request = worker_session();
        auto snapshot = co_await std::move(request);
        if (snapshot) {
            auto body = controller::snapshot_json_body(*snapshot);
            if (body) emit("session-state", nlohmann::json::parse(*body));
        }
    }
    co_return result;
}

}  // namespace nimbra::app
