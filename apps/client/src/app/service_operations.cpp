// The operations of every launch mode but the window.
#include "app/launch.h"

#include "app/service_update.h"
#include "app/service_worker.h"
#include "config/config.h"
#include "device/device.h"
#include "platform/child_process.h"
#include "pylk_install/pylk_install.h"
#include "updater/apply.h"
#include "win_service/service_control.h"
#include "win_service/service_process.h"

namespace nimbra::app {

Operations service_operations(std::vector<std::string> arguments) {
    Operations operations;
    operations.arguments = [arguments = std::move(arguments)] { return arguments; };
    operations.cleanup_old_binaries = [] { updater::cleanup_old_binaries(); };
    operations.set_device_id_override = [](std::string_view id) { device::set_device_id_override(id); };
    operations.load_user_config = [] { return config::load_user_config(); };
    operations.run_service_dispatcher = [] {
        win_service::ServiceProcessSystem system = win_service::real_service_process();
        // The worker swaps the program in; ended between setting the old one aside and
        // renaming the new one in, it leaves no program under its name, and no worker could
        // start again. Its backup goes back first.
        system.spawn_worker = [spawn = std::move(system.spawn_worker)](const platform::ConsoleSession& session) {
            if (const auto program = platform::current_executable()) (void)updater::restore_set_aside_program(*program);
            return spawn(session);
        };
        return win_service::run_service_dispatcher(system);
    };
    operations.install_service = [](const config::ClientConfig& config) {
        return win_service::install_service(config);
    };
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
