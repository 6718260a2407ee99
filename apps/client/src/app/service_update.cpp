#include "app/service_update.h"

#include "app/update_flow.h"
#include "controller/session.h"
#include "updater/apply.h"
#include "win_service/service_control.h"

#include <fmt/format.h>

namespace nimbra::app {
namespace {

using boost::asio::awaitable;
using updater::AvailableUpdate;
using updater::PreparedUpdate;

void fill_defaults(ServiceUpdateSettings& settings) {
    if (!settings.check)
        settings.check = [](std::string relay_url) -> awaitable<common::Result<std::optional<AvailableUpdate>>> {
            auto check = updater::check_for_update(std::move(relay_url));
            auto found = co_await std::move(check);
            co_return found;
        };
    if (!settings.prepare)
        settings.prepare = [](AvailableUpdate update) -> awaitable<common::Result<PreparedUpdate>> {
            auto prepare = updater::prepare_update(std::move(update));
            auto prepared = co_await std::move(prepare);
            co_return prepared;
        };
    if (!settings.replace)
        settings.replace = replace_at(
            win_service::service_install_path(), update_pool(), updater::update_swap_files(),
            [](const std::filesystem::path& installed) { return win_service::start_service_restart(installed); });
}

}  // namespace

std::function<awaitable<common::Result<void>>(PreparedUpdate)> replace_at(std::filesystem::path installed,
                                                                          std::shared_ptr<common::BlockingPool> pool,
                                                                          nimbra::platform::SwapFiles& files,
                                                                          updater::ServiceRestart restart) {
    return [installed = std::move(installed), pool = std::move(pool), &files,
            restart = std::move(restart)](PreparedUpdate prepared) -> awaitable<common::Result<void>> {
        auto replace = updater::replace_service_binary_blocking(*pool, std::move(prepared), installed, files, restart);
        auto replaced = co_await std::move(replace);
        co_return replaced;
    };
}

awaitable<void> install_service_update(std::optional<std::filesystem::path> pylk_bin,
                                       controller::SessionController sessions, ServiceUpdateSettings settings) {
    fill_defaults(settings);
    const controller::SessionSnapshot taken = sessions.snapshot();

    auto check = settings.check(taken.relay_url);
    auto found = co_await std::move(check);
    if (!found) {
        sessions.push_log(controller::LogLevel::warn, "Dienst-Update-Pr\u00fcfung fehlgeschlagen", found.error());
        co_return;
    }
    if (!*found) {
        sessions.push_log(controller::LogLevel::info, "Dienst ist bereits aktuell");
        co_return;
    }
    AvailableUpdate update = std::move(**found);
    const std::string version = update.version;
    sessions.push_log(controller::LogLevel::info, fmt::format("Dienst-Update auf v{} wird geladen", version),
                      updater::update_source_detail(update.url));

    auto prepare = settings.prepare(std::move(update));
    auto prepared = co_await std::move(prepare);
    if (!prepared) {
        sessions.push_log(controller::LogLevel::error, fmt::format("Dienst-Update auf v{} fehlgeschlagen", version),
                          prepared.error());
        co_return;
    }

    auto stop = controller::stop_session(sessions, controller::StopReason::hand_over);
    co_await std::move(stop);

    auto replace = guarded_update_task([&settings, &prepared] { return settings.replace(std::move(*prepared)); });
    auto replaced = co_await std::move(replace);
    // On success the restart that was started ends this worker.
    if (replaced) co_return;

    sessions.push_log(controller::LogLevel::error,
                      fmt::format("Dienst-Update v{} konnte nicht installiert werden", version), replaced.error());
    if (session_under_way(taken)) {
        auto start = start_session_again(sessions, taken, std::move(pylk_bin));
        co_await std::move(start);
    }
}

}  // namespace nimbra::app
