// The window's client-update work: the two page commands (check now, install now), the
// relay's request for an update, and the check shortly after start with its periodic
// successors. The check and the installation themselves are the updater's.
#pragma once

#include "app/app_runtime.h"
#include "app/client_update.h"
#include "async/channel.h"
#include "common/result.h"
#include "shell/shell.h"
#include "win_service/service_state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace nimbra::app {

struct Updater {
    // What the relay's update server offers beyond this version: none when we are current.
    std::function<boost::asio::awaitable<common::Result<std::optional<AvailableUpdate>>>(std::string relay_url)>
        check_for_update;
    // Downloads and installs `update`, publishing its own progress; on success the process
    // ends and this never returns.
    std::function<boost::asio::awaitable<common::Result<void>>(shell::Shell* app, AppRuntime runtime,
                                                               AvailableUpdate update)>
        install_client_update;
};

// The updater of a build that has none yet: every check and installation fails and says so.
Updater unbuilt_updater();

// The product's: the check asks the relay's update server, the installation is
// install_client_update with `services` (the product's own where a member is empty).
Updater product_updater(ClientUpdateServices services = {});

// "Kein neueres Update verfügbar."
inline constexpr std::string_view no_newer_update = "Kein neueres Update verf\u00fcgbar.";

// The page's two commands; `app` may be null (no window).
boost::asio::awaitable<common::Result<UpdateState>> check_update_now(shell::Shell* app, AppRuntime runtime,
                                                                     const Updater& updater);
boost::asio::awaitable<common::Result<void>> install_update_now(shell::Shell* app, AppRuntime runtime,
                                                                const Updater& updater);

// How long the window follows a service update before it shows "idle" again.
inline constexpr std::chrono::minutes service_update_patience{10};

// One look at a service update the window follows, after a pass of the service poller:
// the worker's log decides the outcome ("Dienst ist bereits aktuell": up_to_date; a failed
// check or installation: error with the entry's text), a worker that answers again after
// the service left "running" has restarted replaced (idle), and so has one that said
// nothing within service_update_patience (idle).
boost::asio::awaitable<void> follow_service_update(shell::Shell* app, AppRuntime runtime,
                                                   win_service::ServiceState status, bool worker_answered);

// Runs until every sender of the trigger channel is gone.
boost::asio::awaitable<void> run_remote_update(shell::Shell* app, AppRuntime runtime, Updater updater,
                                               async::Receiver<controller::Unit> triggers);

struct StartupUpdateTiming {
    std::chrono::steady_clock::duration first_check = std::chrono::milliseconds(1200);
    std::chrono::steady_clock::duration period = std::chrono::seconds(1800);
};

// The start-up check (skipped right after an update) and the periodic checks after it.
boost::asio::awaitable<void> run_startup_update(shell::Shell* app, AppRuntime runtime, Updater updater,
                                                std::optional<std::string> just_updated,
                                                StartupUpdateTiming timing = {});

}  // namespace nimbra::app
