// The operations this build has.
#include "app/launch.h"

#include "app/platform/process_start.h"
#include "app/relay.h"
#include "app/window_app.h"
#include "config/config.h"
#include "controller/controller.h"
#include "device/device.h"
#include "manifest/app_description.h"
#include "pylk_install/pylk_install.h"
#include "shell/shell.h"
#include "win_service/elevated_relaunch.h"
#include "win_service/service_control.h"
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
    Operations operations = service_operations(std::move(arguments));
    operations.run_window = [](const CliOptions& options) { return run_window(options, window_services()); };
    return operations;
}

}  // namespace nimbra::app
