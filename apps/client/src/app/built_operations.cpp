// The operations this build has.
#include "app/launch.h"

#include "app/platform/process_start.h"
#include "app/relay.h"
#include "app/service_update.h"
#include "app/service_worker.h"
#include "app/window_app.h"
#include "config/config.h"
#include "controller/controller.h"
#include "device/device.h"
#include "manifest/app_description.h"
#include "pylk_install/pylk_install.h"
#include "shell/shell.h"
#include "updater/apply.h"
#include "win_service/elevated_relaunch.h"
#include "win_service/service_control.h"
#include "win_service/service_process.h"
#include "win_service/service_state.h"

namespace nimbra::app {
namespace {

WindowServices window_services() {
    WindowServices services;
    services.startup.service_state = [] { return win_service::service_state(); };
    services.startup.load_user_config = [] { return config::load_user_config(); };
    services.startup.load_service_config = [] { return config::load_service_config(); };
    services.startup.resolve_relay_url = [] { return resolve_relay_url(); };
    services.commands.current_executable = [] { return platform::own_executable(); };
    services.commands.start_detached = [](const std::filesystem::path& program) {
        return platform::start_detached(program);
    };
    services.commands.device_id = [] { return device::device_id(); };
    services.commands.install_pylk_binary = [] { return pylk_install::install_pylk_binary(); };
    services.commands.restart_as_admin = [](std::string relay_url, std::string device_id, bool read_only) {
        return win_service::restart_as_admin(relay_url, read_only, device_id);
    };
    services.new_controller = [](std::string relay_url, bool read_only) {
        return controller::new_controller(std::move(relay_url), read_only);
    };
    services.build_app_context = [] {
        return manifest::build_app_context(std::make_unique<manifest::AssetTable>(manifest::embedded_assets()));
    };
    ClientUpdateServices update;
    update.device_id = [] { return device::device_id(); };
    update.install_pylk_binary = [] { return pylk_install::install_pylk_binary(); };
    services.updater = product_updater(std::move(update));
    services.run_shell = [](manifest::AppDescription description, shell::ShellHooks hooks) {
        return shell::run_shell(std::move(description), std::move(hooks));
    };
    return services;
}

}  // namespace

Operations built_operations(std::vector<std::string> arguments) {
    Operations operations;
    operations.arguments = [arguments = std::move(arguments)] { return arguments; };
    operations.cleanup_old_binaries = [] { updater::cleanup_old_binaries(); };
    operations.set_device_id_override = [](std::string_view id) { device::set_device_id_override(id); };
    operations.load_user_config = [] { return config::load_user_config(); };
    operations.run_window = [](const CliOptions& options) { return run_window(options, window_services()); };
    operations.run_service_dispatcher = [] { return win_service::run_service_dispatcher(); };
    operations.install_service = [](const config::ClientConfig& config) { return win_service::install_service(config); };
    operations.uninstall_service = [] { return win_service::uninstall_service(); };
    operations.start_service = [] { return win_service::start_service(); };
    operations.stop_service = [] { return win_service::stop_service(); };
    operations.restart_service = [] { return win_service::restart_service(); };
    operations.run_service_worker = [] {
        ServiceWorkerSystem system = real_service_worker_system();
        system.install_pylk_binary = [] { return pylk_install::install_pylk_binary(); };
        system.install_service_update = [](std::optional<std::filesystem::path> pylk_bin,
                                           controller::SessionController sessions) {
            return install_service_update(std::move(pylk_bin), std::move(sessions));
        };
        return run_service_worker(std::move(system));
    };
    return operations;
}

}  // namespace nimbra::app
