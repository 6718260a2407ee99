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
        services.prepare = [](AvailableUpdate update,
                              updater::ProgressCallback on_progress) -> awaitable<common::Result<PreparedUpdate>> {
            auto prepare = updater::prepare_update(std::move(update), std::move(on_progress));
            auto prepared = co_await std::move(prepare);
            co_return prepared;
        };
    if (!services.stage) services.stage = stage_on(update_pool(), updater::update_swap_files());
    if (!services.apply) services.apply = apply_on(update_pool());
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

std::function<awaitable<common::Result<updater::StagedUpdate>>(PreparedUpdate)> stage_on(
    std::shared_ptr<common::BlockingPool> pool, nimbra::platform::SwapFiles& files) {
    return
        [pool = std::move(pool), &files](PreparedUpdate prepared) -> awaitable<common::Result<updater::StagedUpdate>> {
            auto stage = updater::stage_update_blocking(*pool, std::move(prepared), files);
            auto staged = co_await std::move(stage);
            co_return staged;
        };
}

std::function<awaitable<common::Result<void>>(updater::StagedUpdate, std::string, bool, std::string)> apply_on(
    std::shared_ptr<common::BlockingPool> pool) {
    return [pool = std::move(pool)](updater::StagedUpdate staged, std::string relay_url, bool read_only,
                                    std::string device_id) -> awaitable<common::Result<void>> {
        auto apply = updater::swap_and_restart_blocking(*pool, std::move(staged), std::move(relay_url), read_only,
                                                        std::move(device_id));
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
    auto failed_install = [&](common::Error error) {
        runtime.exit_requested->store(false);
        runtime.update_running->store(false);
        sessions.push_log(controller::LogLevel::error,
                          fmt::format("Installation von v{} fehlgeschlagen", state.version), error.message);
        emit_update_state(*runtime.update_state, app, state(UpdatePhase::error, 0, error.message));
        return error;
    };
    // The copies are made while the session still runs: after the stop only the swap and the
    // start remain. A failure here stops nothing.
    auto stage = guarded_update_step<updater::StagedUpdate>(
        [&services, &prepared] { return services.stage(std::move(*prepared)); });
    auto staged = co_await std::move(stage);
    if (!staged) co_return failed_install(staged.error_value());

    const controller::SessionSnapshot taken = sessions.snapshot();
    const std::string device_id = services.device_id();
    runtime.exit_requested->store(true);
    auto stop = controller::stop_session(sessions, controller::StopReason::hand_over);
    co_await std::move(stop);

    auto apply = guarded_update_task([&services, &staged, &taken, &device_id] {
        return services.apply(std::move(*staged), taken.relay_url, taken.read_only, device_id);
    });
    auto applied = co_await std::move(apply);
    if (applied) {
        // The new version runs; both flags stay set while this process ends.
        if (app) app->request_exit(0);
        co_return common::Result<void>{};
    }

    auto failure = failed_install(applied.error_value());
    if (session_under_way(taken)) {
        auto start = start_session_again(sessions, taken, services.install_pylk_binary());
        co_await std::move(start);
    }
    co_return failure;
}

}  // namespace nimbra::app
