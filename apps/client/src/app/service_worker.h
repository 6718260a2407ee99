// The body of the --service-worker mode: the service's SYSTEM worker in the console
// session. It runs the session controller of service mode, offers the loopback IPC
// endpoint the window steers it through, starts the support session at once, keeps the
// service up to date in the background and, on Ctrl+C, stops the session before it
// removes its endpoint.
//
//   auto runtime = Runtime::create();
//   return (*runtime)->block_on([] { return run_service_worker(real_service_worker_system()); });
#pragma once

#include "async/channel.h"
#include "async/clock.h"
#include "common/result.h"
#include "config/config.h"
#include "controller/controller.h"
#include "service_ipc/server.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace nimbra::app {

// Checks the relay for a newer service, installs it and restarts the service; writes its
// own entries into the controller's log and completes in every case.
using ServiceUpdater = std::function<boost::asio::awaitable<void>(std::optional<std::filesystem::path> pylk_bin,
                                                                  controller::SessionController controller)>;

// For a build without the service's own update: each call fails the way a failed check
// does, with a warn entry that says so.
ServiceUpdater unbuilt_service_updater();

inline constexpr std::chrono::seconds service_update_period{1800};

// What the update loop asks of its surroundings.
struct UpdateLoopSeams {
    // Read anew at every tick: auto_update can be switched without a restart.
    std::function<config::ClientConfig()> load_service_config = [] { return config::load_service_config(); };
    ServiceUpdater install_service_update = unbuilt_service_updater();
};

// Never returns on its own: a trigger runs the update at once, a tick (every 1800 s, the
// first one at the start taken without a check) runs it when auto_update is on and no
// viewer is connected. Ticks missed during an update come one per pass afterwards. Run it
// on a strand (async::TaskHandle does): a trigger woken just as a tick wins the race then
// stays queued for the next pass. Ends when every trigger sender is gone.
template <class Clocks = async::RealClocks>
boost::asio::awaitable<void> run_service_update_loop(std::optional<std::filesystem::path> pylk_bin,
                                                     async::Receiver<controller::Unit> triggers,
                                                     controller::SessionController controller,
                                                     UpdateLoopSeams seams = {});
extern template boost::asio::awaitable<void> run_service_update_loop<async::RealClocks>(
    std::optional<std::filesystem::path>, async::Receiver<controller::Unit>, controller::SessionController,
    UpdateLoopSeams);
extern template boost::asio::awaitable<void> run_service_update_loop<async::ManualClocks>(
    std::optional<std::filesystem::path>, async::Receiver<controller::Unit>, controller::SessionController,
    UpdateLoopSeams);

// What the worker asks of the machine; tests put their own folders, controller and stop in place.
struct ServiceWorkerSystem {
    std::function<config::ClientConfig()> load_service_config;
    std::function<std::string()> resolve_relay_url;
    // The unpacked streaming server; none lets the controller look for one itself.
    std::function<std::optional<std::filesystem::path>()> install_pylk_binary;
    std::function<controller::SessionController(std::string relay_url, bool read_only)> new_controller;
    std::function<service_ipc::IpcServerSettings()> ipc_settings;
    ServiceUpdater install_service_update;
    // Completes when the worker is asked to stop: Ctrl+C (SIGINT) or SIGTERM. Installed
    // only once the worker serves, so an earlier signal ends the process the default way.
    std::function<boost::asio::awaitable<void>()> wait_for_stop;
};

// The real files, relay, controller, IPC settings and signals; no unpacked server and the
// unbuilt updater until the program fills those in.
ServiceWorkerSystem real_service_worker_system();

// The relay a worker with this service.json connects to: its relay_url as written unless
// it is missing or blank, else `resolve()`.
std::string worker_relay_url(const config::ClientConfig& config, const std::function<std::string()>& resolve);

// Success after an orderly stop; the error of an IPC endpoint that could not be offered
// (nothing else is started then).
boost::asio::awaitable<common::Result<void>> run_service_worker(ServiceWorkerSystem system);

}  // namespace nimbra::app
