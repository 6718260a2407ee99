// The service worker's own update: check the relay, download, check and unpack the package,
// stop the session for the hand-over and hand the new executable to the service's binary
// replacement, which restarts the service (and this worker with it). It reports only
// through the controller's user log and never fails; after a failed replacement the
// session that ran comes back.
//
//   co_await install_service_update(pylk_path, controller);   // the worker's update loop
#pragma once

#include "common/blocking.h"
#include "common/result.h"
#include "controller/controller.h"
#include "platform/update_files.h"
#include "updater/check.h"
#include "updater/apply.h"
#include "updater/download.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace nimbra::app {

// What the flow asks of the system; an empty member takes the product's own.
struct ServiceUpdateSettings {
    // The relay check: updater::check_for_update with the product's key and client.
    std::function<boost::asio::awaitable<common::Result<std::optional<updater::AvailableUpdate>>>(
        std::string relay_url)>
        check;
    // Downloads, checks and unpacks, with no progress: updater::prepare_update.
    std::function<boost::asio::awaitable<common::Result<updater::PreparedUpdate>>(updater::AvailableUpdate)> prepare;
    // Swaps in the new service executable of the prepared update and starts the service's
    // restart, on the blocking pool: updater::replace_service_binary_blocking at
    // win_service::service_install_path(). A throw counts as a failed task.
    std::function<boost::asio::awaitable<common::Result<void>>(updater::PreparedUpdate)> replace;
};

// The product's replacement at `installed`, on `pool`, through `files` (tests pass a
// faulty seam); the restart is `restart`, or "--restart-service" spawned through `files`.
// The product restarts through the service manager, outside the service's control group.
std::function<boost::asio::awaitable<common::Result<void>>(updater::PreparedUpdate)> replace_at(
    std::filesystem::path installed, std::shared_ptr<common::BlockingPool> pool, nimbra::platform::SwapFiles& files,
    updater::ServiceRestart restart = {});

boost::asio::awaitable<void> install_service_update(std::optional<std::filesystem::path> pylk_bin,
                                                    controller::SessionController sessions,
                                                    ServiceUpdateSettings settings = {});

}  // namespace nimbra::app
