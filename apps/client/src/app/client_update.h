// The window's own update: download, check and unpack the package, write the new files
// beside the installed ones, stop the session for the hand-over, swap the programs and start
// the new version, then end this process. A failure is shown on the page and in the user
// log; a failed staging stops nothing, and after a failed swap the session that ran comes
// back.
//
//   auto done = co_await install_client_update(std::move(update), runtime, app, services);
//   if (!done) show(done.error());   // on success the application is ending with code 0
#pragma once

#include "app/app_runtime.h"
#include "common/blocking.h"
#include "common/result.h"
#include "platform/update_files.h"
#include "shell/shell.h"
#include "updater/apply.h"
#include "updater/download.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::app {

// "Update läuft bereits."
inline constexpr std::string_view update_already_running = "Update l\u00e4uft bereits.";

// What the flow asks of the system; an empty member takes the product's own.
struct ClientUpdateServices {
    // Downloads, checks and unpacks: updater::prepare_update.
    std::function<boost::asio::awaitable<common::Result<updater::PreparedUpdate>>(AvailableUpdate,
                                                                                  updater::ProgressCallback)>
        prepare;
    // The new files written beside the installed ones while the session still runs:
    // updater::stage_update_blocking. A throw counts as a failed task ("Interner
    // Update-Fehler: …"), as for `apply`.
    std::function<boost::asio::awaitable<common::Result<updater::StagedUpdate>>(updater::PreparedUpdate)> stage;
    // The swap and the relaunch after the session stopped, on the blocking pool:
    // updater::swap_and_restart_blocking.
    std::function<boost::asio::awaitable<common::Result<void>>(updater::StagedUpdate, std::string relay_url,
                                                               bool read_only, std::string device_id)>
        apply;
    std::function<std::string()> device_id;
    // The streaming server for a session started again; none when it cannot be had.
    std::function<std::optional<std::filesystem::path>()> install_pylk_binary;
};

// The product's staging and swap on `pool` through `files` (tests pass a faulty seam).
std::function<boost::asio::awaitable<common::Result<updater::StagedUpdate>>(updater::PreparedUpdate)> stage_on(
    std::shared_ptr<common::BlockingPool> pool, nimbra::platform::SwapFiles& files);
std::function<boost::asio::awaitable<common::Result<void>>(updater::StagedUpdate, std::string, bool, std::string)>
apply_on(std::shared_ptr<common::BlockingPool> pool);

// Installs `update` into this window application. Success: the new version runs and the
// shell has been asked to end the application with exit code 0. `app` may be null.
boost::asio::awaitable<common::Result<void>> install_client_update(AvailableUpdate update, AppRuntime runtime,
                                                                   shell::Shell* app,
                                                                   ClientUpdateServices services = {});

}  // namespace nimbra::app
