#include "app/update_commands.h"

#include "app/commands.h"
#include "app/log.h"
#include "service_ipc/client.h"
#include "updater/check.h"
#include "win_service/service_state.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace nimbra::app {
namespace {

using boost::asio::awaitable;
using UpdateCheck = common::Result<std::optional<AvailableUpdate>>;

std::string this_version() { return idle_update_state().current_version; }

UpdateState state_of(UpdatePhase phase) {
    UpdateState state;
    state.phase = phase;
    state.current_version = this_version();
    return state;
}

UpdateState available_state(const AvailableUpdate& update) {
    auto state = state_of(UpdatePhase::available);
    state.latest_version = update.version;
    state.notes = shown_notes(update.notes);
    return state;
}

awaitable<void> remember(const AppRuntime& runtime, std::optional<AvailableUpdate> update) {
    auto lock = runtime.pending_update->lock();
    auto slot = co_await std::move(lock);
    *slot = std::move(update);
}

std::string local_relay(const AppRuntime& runtime) { return runtime.controller.snapshot().relay_url; }

awaitable<UpdateCheck> check(const Updater& updater, std::string relay_url) {
    auto run = updater.check_for_update(std::move(relay_url));
    auto found = co_await std::move(run);
    co_return found;
}

awaitable<common::Result<void>> install(const Updater& updater, shell::Shell* app, const AppRuntime& runtime,
                                        AvailableUpdate update) {
    auto run = updater.install_client_update(app, runtime, std::move(update));
    auto done = co_await std::move(run);
    co_return done;
}

// Waits `delay` on the task's executor; false when the wait was cancelled.
awaitable<bool> wait_until(boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    boost::system::error_code error;
    auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    co_await std::move(wait);
    co_return error != boost::asio::error::operation_aborted;
}

// The outcome a worker's log entry tells of a service update, if it tells one.
std::optional<UpdateState> service_update_outcome(const controller::LogEntry& entry) {
    const std::string& text = entry.summary;
    if (text == "Dienst ist bereits aktuell") return state_of(UpdatePhase::up_to_date);
    bool failed = text == "Dienst-Update-Pr\u00fcfung fehlgeschlagen" ||
                  (text.starts_with("Dienst-Update auf v") && text.ends_with(" fehlgeschlagen")) ||
                  (text.starts_with("Dienst-Update v") && text.ends_with(" konnte nicht installiert werden"));
    if (!failed) return std::nullopt;
    auto state = state_of(UpdatePhase::error);
    state.error = text;
    return state;
}

}  // namespace

awaitable<void> follow_service_update(shell::Shell* app, AppRuntime runtime, win_service::ServiceState status,
                                      bool worker_answered) {
    auto& follow = *runtime.service_update;
    std::uint64_t since = 0;
    bool restarted = false;
    bool too_long = false;
    {
        std::lock_guard lock(follow.mutex);
        if (!follow.since_ms) co_return;
        // A later writer (a periodic check, the user's own check) has taken over the state.
        if (read_update_state(*runtime.update_state).phase != UpdatePhase::installing) {
            follow.since_ms.reset();
            co_return;
        }
        if (status != win_service::ServiceState::running) follow.service_left_running = true;
        since = *follow.since_ms;
        restarted = follow.service_left_running && worker_answered;
        too_long = std::chrono::steady_clock::now() >= follow.give_up;
    }
    std::optional<UpdateState> outcome;
    if (worker_answered && !restarted) {
        auto ask = service_ipc::ipc_call(win_service::ipc_endpoint_path(), service_ipc::cmd::GetLogs{});
        auto reply = co_await std::move(ask);
        if (reply) {
            if (auto* logs = std::get_if<service_ipc::reply::Logs>(&*reply)) {
                // Newest first: the earliest outcome since the request is the one that answers it.
                for (auto it = logs->entries.rbegin(); it != logs->entries.rend() && !outcome; ++it)
                    if (it->ts_ms >= since) outcome = service_update_outcome(*it);
            }
        }
    }
    if (!outcome && (restarted || too_long)) outcome = idle_update_state();
    if (!outcome) co_return;
    {
        std::lock_guard lock(follow.mutex);
        if (follow.since_ms != since) co_return;  // a newer request is followed now
        follow.since_ms.reset();
    }
    emit_update_state(*runtime.update_state, app, *outcome);
}

Updater unbuilt_updater() {
    Updater updater;
    updater.check_for_update = [](std::string) -> awaitable<UpdateCheck> {
        co_return common::make_error("update check is not part of this build");
    };
    updater.install_client_update = [](shell::Shell*, AppRuntime, AvailableUpdate) -> awaitable<common::Result<void>> {
        co_return common::make_error("update installation is not part of this build");
    };
    return updater;
}

Updater product_updater(ClientUpdateServices services) {
    Updater updater;
    updater.install_client_update = [services = std::move(services)](
                                        shell::Shell* app, AppRuntime runtime,
                                        AvailableUpdate update) -> awaitable<common::Result<void>> {
        auto install = nimbra::app::install_client_update(std::move(update), std::move(runtime), app, services);
        auto done = co_await std::move(install);
        co_return done;
    };
    updater.check_for_update = [](std::string relay_url) -> awaitable<UpdateCheck> {
        auto check = nimbra::updater::check_for_update(std::move(relay_url));
        auto found = co_await std::move(check);
        co_return found;
    };
    return updater;
}

awaitable<common::Result<UpdateState>> check_update_now(shell::Shell* app, AppRuntime runtime, const Updater& updater) {
    if (runtime.update_running->load()) co_return read_update_state(*runtime.update_state);
    std::string relay_url;
    if (runtime.control_mode->load()) {
        auto request = service_ipc_request(service_ipc::cmd::GetState{});
        auto worker = co_await std::move(request);
        if (worker) relay_url = worker->relay_url;
        else relay_url = local_relay(runtime);
    } else {
        relay_url = local_relay(runtime);
    }
    emit_update_state(*runtime.update_state, app, state_of(UpdatePhase::checking));
    auto run = check(updater, std::move(relay_url));
    auto found = co_await std::move(run);
    if (!found) {
        runtime.controller.push_log(controller::LogLevel::warn, "Update-Pr\u00fcfung fehlgeschlagen", found.error());
        auto failed = state_of(UpdatePhase::error);
        failed.error = found.error();
        emit_update_state(*runtime.update_state, app, failed);
        co_return found.error_value();
    }
    std::optional<AvailableUpdate> update = std::move(*found);
    UpdateState next = update ? available_state(*update) : state_of(UpdatePhase::up_to_date);
    auto store = remember(runtime, std::move(update));
    co_await std::move(store);
    emit_update_state(*runtime.update_state, app, next);
    co_return read_update_state(*runtime.update_state);
}

awaitable<common::Result<void>> install_update_now(shell::Shell* app, AppRuntime runtime, const Updater& updater) {
    if (runtime.control_mode->load()) {
        service_ipc::IpcCommand trigger = service_ipc::cmd::TriggerUpdate{};
        auto request = service_ipc_request(std::move(trigger));
        auto accepted = co_await std::move(request);
        if (!accepted) co_return accepted.error_value();
        auto shown = read_update_state(*runtime.update_state);
        auto installing = state_of(UpdatePhase::installing);
        installing.latest_version = shown.latest_version;
        installing.notes = shown.notes;
        installing.progress_percent = 100;
        {
            std::lock_guard lock(runtime.service_update->mutex);
            runtime.service_update->since_ms = runtime.controller.now_ms();
            runtime.service_update->give_up = std::chrono::steady_clock::now() + service_update_patience;
            runtime.service_update->service_left_running = false;
        }
        emit_update_state(*runtime.update_state, app, installing);
        co_return common::Result<void>{};
    }
    std::optional<AvailableUpdate> update;
    {
        auto lock = runtime.pending_update->lock();
        auto slot = co_await std::move(lock);
        update = *slot;
    }
    if (!update) {
        auto run = check(updater, local_relay(runtime));
        auto found = co_await std::move(run);
        if (!found) co_return found.error_value();
        if (!*found) co_return common::make_error(std::string(no_newer_update));
        update = std::move(**found);
    }
    auto run = install(updater, app, runtime, std::move(*update));
    auto done = co_await std::move(run);
    co_return done;
}

awaitable<void> run_remote_update(shell::Shell* app, AppRuntime runtime, Updater updater,
                                  async::Receiver<controller::Unit> triggers) {
    for (;;) {
        auto next = triggers.recv();
        auto trigger = co_await std::move(next);
        if (!trigger) co_return;
        if (runtime.control_mode->load() || runtime.update_running->load()) continue;
        std::string relay_url = local_relay(runtime);
        runtime.controller.push_log(controller::LogLevel::info, "Fern-Update vom Support angefordert");
        auto run = check(updater, std::move(relay_url));
        auto found = co_await std::move(run);
        if (!found) {
            runtime.controller.push_log(controller::LogLevel::error, "Fern-Update-Pr\u00fcfung fehlgeschlagen",
                                        found.error());
            continue;
        }
        if (!*found) {
            runtime.controller.push_log(controller::LogLevel::info, "Client ist bereits aktuell");
            continue;
        }
        AvailableUpdate update = **found;
        auto store = remember(runtime, update);
        co_await std::move(store);
        auto installing = install(updater, app, runtime, std::move(update));
        auto done = co_await std::move(installing);
        if (!done) logger()->warn("remote-triggered update failed err={}", done.error());
    }
}

awaitable<void> run_startup_update(shell::Shell* app, AppRuntime runtime, Updater updater,
                                   std::optional<std::string> just_updated, StartupUpdateTiming timing) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    const bool after_update = just_updated && just_updated->find_first_not_of(" \t\r\n") != std::string::npos;
    if (!after_update) {
        auto delay = wait_until(timer, std::chrono::steady_clock::now() + timing.first_check);
        bool waited = co_await std::move(delay);
        if (!waited) co_return;
        std::string relay_url = local_relay(runtime);
        bool auto_update = runtime.config->read().auto_update;
        bool control_mode = runtime.control_mode->load();
        auto run = check(updater, std::move(relay_url));
        auto found = co_await std::move(run);
        if (!found) {
            logger()->debug("startup update check skipped err={}", found.error());
        } else if (*found) {
            AvailableUpdate update = **found;
            auto store = remember(runtime, update);
            co_await std::move(store);
            if (!control_mode && auto_update && runtime.controller.snapshot().active_viewers == 0) {
                logger()->info("auto-updating client on startup version={}", update.version);
                auto installing = install(updater, app, runtime, std::move(update));
                auto done = co_await std::move(installing);
                if (!done) logger()->warn("automatic startup update failed err={}", done.error());
                // After an automatic attempt the periodic checks stay off in this process.
                co_return;
            }
            // An update the page started meanwhile shows its own states.
            if (!runtime.update_running->load()) emit_update_state(*runtime.update_state, app, available_state(update));
        }
    }
    // The periodic checks; the first tick is due at once and consumed without a check.
    auto next_tick = std::chrono::steady_clock::now() + timing.period;
    for (;;) {
        auto tick = wait_until(timer, next_tick);
        bool ticked = co_await std::move(tick);
        if (!ticked) co_return;
        // Ticks that fell due during a slow pass come at once after it, one by one.
        next_tick += timing.period;
        if (runtime.update_running->load()) continue;
        auto run = check(updater, local_relay(runtime));
        auto found = co_await std::move(run);
        if (!found || !*found) continue;
        AvailableUpdate update = **found;
        auto store = remember(runtime, update);
        co_await std::move(store);
        emit_update_state(*runtime.update_state, app, available_state(update));
    }
}

}  // namespace nimbra::app
