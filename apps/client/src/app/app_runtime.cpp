#include "app/app_runtime.h"

#include "common/text.h"
#include "controller/session.h"

#include <fmt/format.h>

namespace nimbra::app {

using win_service::ServiceState;

namespace {

// The relay, read-only and configuration record a start takes from the loaded configuration
// and the command line.
void take_settings(StartupPlan& plan, const CliOptions& options, const config::ClientConfig& loaded,
                   const StartupSources& sources) {
    if (options.relay) plan.relay_url = *options.relay;
    else if (loaded.relay_url && !common::trim_unicode_space(*loaded.relay_url).empty())
        plan.relay_url = *loaded.relay_url;
    else plan.relay_url = sources.resolve_relay_url();

    if (options.allow_control) plan.read_only = !*options.allow_control;
    else if (options.control) plan.read_only = false;
    else plan.read_only = !loaded.default_allow_control;

    plan.config = loaded;
    if (options.auto_accept) plan.config.auto_accept = *options.auto_accept;
    if (options.allow_control) plan.config.default_allow_control = *options.allow_control;
    if (options.audio) plan.config.audio_enabled = *options.audio;
    if (options.auto_update) plan.config.auto_update = *options.auto_update;
    plan.auto_accept = plan.config.auto_accept;
    plan.audio_enabled = plan.config.audio_enabled;
}

}  // namespace

StartupPlan plan_startup(const CliOptions& options, const StartupSources& sources) {
    StartupPlan plan;
    plan.service_state = sources.service_state();
    plan.control_mode = plan.service_state == ServiceState::starting || plan.service_state == ServiceState::running;
    config::ClientConfig loaded = plan.control_mode ? sources.load_service_config() : sources.load_user_config();
    take_settings(plan, options, loaded, sources);
    plan.just_updated = options.just_updated;
    return plan;
}

StartupPlan plan_local_settings(const CliOptions& options, const StartupSources& sources) {
    StartupPlan plan;
    take_settings(plan, options, sources.load_user_config(), sources);
    return plan;
}

boost::asio::awaitable<void> return_to_local_settings(AppRuntime runtime, StartupPlan local) {
    runtime.config->store(local.config);
    auto lock = runtime.controller.session->lock();
    auto guard = co_await std::move(lock);
    if (guard->has_value()) co_return;
    controller::set_start_settings(runtime.controller.state_tx, local.relay_url, local.read_only, local.auto_accept,
                                   local.audio_enabled);
}

std::function<boost::asio::awaitable<void>()> on_control_mode_end(AppRuntime runtime,
                                                                  std::function<StartupPlan()> local_settings) {
    if (!local_settings) return {};
    return [runtime = std::move(runtime), local_settings = std::move(local_settings)] {
        return return_to_local_settings(runtime, local_settings());
    };
}

AppRuntime make_app_runtime(const StartupPlan& plan, controller::SessionController controller) {
    if (plan.just_updated)
        controller.push_log(controller::LogLevel::info,
                            fmt::format("Erfolgreich auf v{} aktualisiert", *plan.just_updated));
    auto initial = plan.just_updated ? just_updated_state(*plan.just_updated) : idle_update_state();
    return AppRuntime{
        std::move(controller),
        std::make_shared<UpdateStateHolder>(std::move(initial)),
        std::make_shared<async::AsyncMutex<std::optional<AvailableUpdate>>>(),
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<ConfigHolder>(plan.config),
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<ControlMode>(plan.control_mode),
    };
}

AssembledApp assemble_app(const StartupPlan& plan, controller::SessionController controller) {
    auto [trigger_tx, trigger_rx] = controller::make_update_trigger_channel();
    controller.set_update_trigger(std::move(trigger_tx));
    return AssembledApp{make_app_runtime(plan, std::move(controller)), std::move(trigger_rx)};
}

std::string tray_title(const controller::SessionSnapshot& snapshot) {
    using controller::SessionPhase;
    const std::string code = snapshot.session_code.value_or("\u2014");
    switch (snapshot.phase) {
        case SessionPhase::starting_pylk:
        case SessionPhase::connecting:
            return "Nimbra Support \u00b7 Verbinde\u2026";
        case SessionPhase::connected:
            if (snapshot.active_viewers == 0) return "Nimbra Support \u00b7 Bereit \u00b7 Code " + code;
            return "Nimbra Support \u00b7 Supporter verbunden \u00b7 Code " + code;
        case SessionPhase::reconnecting:
            return "Nimbra Support \u00b7 Verbindung wird wiederhergestellt\u2026";
        case SessionPhase::error:
            return "Nimbra Support \u00b7 Fehler";
        case SessionPhase::idle:
        case SessionPhase::stopped:
            break;
    }
    return "Nimbra Support \u00b7 Getrennt";
}

}  // namespace nimbra::app
