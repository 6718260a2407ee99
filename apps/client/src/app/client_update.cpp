#include "app/client_update.h"

#include "app/update_flow.h"
#include "controller/session.h"
#include "device/device.h"
#include "updater/apply.h"

#include <fmt/format.h>

namespace nimbra::app {
namespace {

using boost::asio::awaitable;
using updater::PreparedUpdate;

void fill_defaults(ClientUpdateServices& services) {
    if (!services.prepare)
        services.prepare = [](AvailableUpdate update, updater::ProgressCallback on_progress)
            -> awaitable<common::Result<PreparedUpdate>> {
            auto prepare = updater::prepare_update(std::move(update), std::move(on_progress));
            auto prepared = co_await std::move(prepare);
            co_return prepared;
        };
    if (!services.apply) services.apply = apply_on(update_pool(), nimbra::platform::real_swap_files());
    if (!services.device_id) services.device_id = [] { return device::device_id(); };
    if (!services.install_pylk_binary)
        services.install_pylk_binary = [] { return std::optional<std::filesystem::path>(); };
}

// Every state this flow publishes: this program's version, the update's version and notes.
struct StateFor {
    std::string version;
    std::optional<std::string> notes;

    UpdateState operator()(UpdatePhase phase, std::uint8_t percent, std::optional<std::string> error = {}) const {
        UpdateState state = idle_update_state();
        state.phase = phase;
        state.latest_version = version;
        state.notes = notes;
        state.progress_percent = percent;
        state.error = std::move(error);
        return state;
    }
};

}  // namespace

std::function<awaitable<common::Result<void>>(PreparedUpdate, std::string, bool, std::string)> apply_on(
    std::shared_ptr<common::BlockingPool> pool, nimbra::platform::SwapFiles& files) {
    return [pool = std::move(pool), &files](PreparedUpdate prepared, std::string relay_url, bool read_only,
                                            std::string device_id) -> awaitable<common::Result<void>> {
        auto apply = updater::apply_update_blocking(*pool, std::move(prepared), std::move(relay_url), read_only,
                                                    std::move(device_id), files);
        auto applied = co_await std::move(apply);
        co_return applied;
    };
}

awaitable<common::Result<void>> install_client_update(AvailableUpdate update, AppRuntime runtime, shell::Shell* app,
                                                      ClientUpdateServices services) {
    if (runtime.update_running->exchange(true)) co_return common::make_error(std::string(update_already_running));
    fill_defaults(services);
    const StateFor state{update.version, shown_notes(update.notes)};
    const auto& sessions = runtime.controller;

    sessions.push_log(controller::LogLevel::info, fmt::format("Update auf v{} gestartet", state.version),
                        updater::update_source_detail(update.url));
    emit_update_state(*runtime.update_state, app, state(UpdatePhase::downloading, 0));

    // The progress reports come from this task between two chunks; the callback holds its
    // own copies.
    updater::ProgressCallback on_progress = [holder = runtime.update_state, app, state](std::uint8_t percent) {
        emit_update_state(*holder, app, state(UpdatePhase::downloading, percent));
    };
    auto prepare = services.prepare(std::move(update), std::move(on_progress));
    auto prepared = co_await std::move(prepare);
    if (!prepared) {
        runtime.update_running->store(false);
        sessions.push_log(controller::LogLevel::error, fmt::format("Update auf v{} fehlgeschlagen", state.version),
                            prepared.error());
        emit_update_state(*runtime.update_state, app, state(UpdatePhase::error, 0, prepared.error()));
        co_return prepared.error_value();
    }

    emit_update_state(*runtime.update_state, app, state(UpdatePhase::installing, 100));
    const controller::SessionSnapshot taken = sessions.snapshot();
    const std::string device_id = services.device_id();
    runtime.exit_requested->store(true);
    auto stop = controller::stop_session(sessions, controller::StopReason::hand_over);
    co_await std::move(stop);

    auto apply = guarded_update_task([&services, &prepared, &taken, &device_id] {
        return services.apply(std::move(*prepared), taken.relay_url, taken.read_only, device_id);
    });
    auto applied = co_await std::move(apply);
    if (applied) {
        // The new version runs; both flags stay set while this process ends.
        if (app) app->request_exit(0);
        co_return common::Result<void>{};
    }

    runtime.exit_requested->store(false);
    runtime.update_running->store(false);
    sessions.push_log(controller::LogLevel::error, fmt::format("Installation von v{} fehlgeschlagen", state.version),
                        applied.error());
    emit_update_state(*runtime.update_state, app, state(UpdatePhase::error, 0, applied.error()));
    if (session_under_way(taken)) {
        auto start = start_session_again(sessions, taken, services.install_pylk_binary());
        co_await std::move(start);
    }
    co_return applied.error_value();
}

}  // namespace nimbra::app
