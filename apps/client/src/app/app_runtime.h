// The window process's application state, handed to every UI command as `runtime`, and
// the decisions its start-up takes from the service state, the configuration file and
// the command line.
#pragma once

#include "app/cli.h"
#include "app/control_mode.h"
#include "app/update_state.h"
#include "async/mutex.h"
#include "config/config.h"
#include "controller/controller.h"
#include "updater/check.h"
#include "win_service/service_state.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nimbra::app {

// An update that a check found; the update commands keep a copy until it is installed.
using AvailableUpdate = updater::AvailableUpdate;

// "config lock" around the window's configuration record.
class ConfigHolder {
public:
    explicit ConfigHolder(config::ClientConfig initial) : config_(std::move(initial)) {}
    config::ClientConfig read() const {
        std::lock_guard lock(mutex_);
        return config_;
    }
    void store(config::ClientConfig next) {
        std::lock_guard lock(mutex_);
        config_ = std::move(next);
    }
    // Replaces the record only when `condition` holds, judged under the lock: a replacement
    // made by whoever changed what the condition looks at is never overwritten by a stale one.
    template <class Condition>
    bool store_if(config::ClientConfig next, Condition condition) {
        std::lock_guard lock(mutex_);
        if (!condition()) return false;
        config_ = std::move(next);
        return true;
    }

private:
    mutable std::mutex mutex_;
    config::ClientConfig config_;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// A service update the window asked the worker for and now follows until its outcome shows
// (the window's update state says "installing" meanwhile).
struct ServiceUpdateFollow {
    std::mutex mutex;
    std::optional<std::uint64_t> since_ms;  // when the worker accepted, by the controller's clock
    std::chrono::steady_clock::time_point give_up;
    bool service_left_running = false;
};

struct AppRuntime {
    controller::SessionController controller;
    std::shared_ptr<UpdateStateHolder> update_state;
    std::shared_ptr<async::AsyncMutex<std::optional<AvailableUpdate>>> pending_update;
    Flag update_running;
    std::shared_ptr<ConfigHolder> config;
    // An orderly exit is under way: close and exit requests pass from then on. Set by
    // atomic exchange only, so exactly one request starts the shutdown.
    Flag exit_requested;
    // The service's worker runs the session; this window only steers it.
    ControlModeFlag control_mode;
    std::shared_ptr<ServiceUpdateFollow> service_update = std::make_shared<ServiceUpdateFollow>();
};

// What the start-up decides before anything runs.
struct StartupPlan {
    win_service::ServiceState service_state = win_service::ServiceState::not_installed;
    bool control_mode = false;
    std::string relay_url;     // for the controller and the initial session
    bool read_only = false;    // of the controller
    bool auto_accept = false;  // effective values for the initial session
    bool audio_enabled = true;
    config::ClientConfig config;  // the AppRuntime's `config`
    std::optional<std::string> just_updated;
};

struct StartupSources {
    std::function<win_service::ServiceState()> service_state;
    std::function<config::ClientConfig()> load_user_config;
    std::function<config::ClientConfig()> load_service_config;
    std::function<std::string()> resolve_relay_url;
};

// Control mode while the service is starting or running (with service.json), local mode
// with the user's config.json otherwise; then the relay, read-only and the config record.
StartupPlan plan_startup(const CliOptions& options, const StartupSources& sources);

// The settings a start in local mode would take now: the user's config.json with the command
// line's values over it, as plan_startup makes them (its service state and just-updated
// version left at their defaults).
StartupPlan plan_local_settings(const CliOptions& options, const StartupSources& sources);

// Control mode has ended: the window's `config` becomes `local`'s, and the window's controller,
// while it holds no session, takes its relay, read-only, auto-accept and audio. The next local
// session then runs with the user's settings, not with those of the service it steered.
boost::asio::awaitable<void> return_to_local_settings(AppRuntime runtime, StartupPlan local);

// What the window does when control mode ends: return_to_local_settings with the settings
// `local_settings` gives at that moment; nothing when it is empty.
std::function<boost::asio::awaitable<void>()> on_control_mode_end(AppRuntime runtime,
                                                                  std::function<StartupPlan()> local_settings);

// The AppRuntime of a plan around `controller` (whose update trigger it does not touch),
// with its initial update state.
AppRuntime make_app_runtime(const StartupPlan& plan, controller::SessionController controller);

// The runtime of a plan around `controller`, with the update-trigger channel wired: the
// controller holds its sending end (a trigger that finds the queue full is dropped), the
// receiving end is for the remote-update task.
struct AssembledApp {
    AppRuntime runtime;
    async::Receiver<controller::Unit> update_trigger;
};
AssembledApp assemble_app(const StartupPlan& plan, controller::SessionController controller);

// The tray tooltip for a session state: "Nimbra Support · Bereit · Code 123-456".
std::string tray_title(const controller::SessionSnapshot& snapshot);

// What get_permissions answers: this build grants everything the page might ask for, as
// the Windows build does, so the page takes the same path everywhere.
inline constexpr std::string_view permission_status_json =
    R"({"platform":"windows","screen_recording":true,"accessibility":true,"needs_setup":false})";

}  // namespace nimbra::app
