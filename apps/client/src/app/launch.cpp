#include "app/launch.h"

#include "app/relay.h"
#include "app/runtime.h"
#include "app/log.h"
#include "common/text.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace nimbra::app {
namespace {

common::Error not_built(std::string_view operation) {
    return common::make_error(fmt::format("{} is not part of this build", operation));
}

common::Result<void> call(const std::function<common::Result<void>()>& operation, std::string_view name) {
    if (!operation) return not_built(name);
    return operation();
}

common::Result<void> run_worker(const Operations& operations) {
    auto runtime = Runtime::create();
    if (!runtime) return runtime.error_value();
    if (!operations.run_service_worker) return not_built("run_service_worker");
    return (*runtime)->block_on(operations.run_service_worker);
}

common::Result<void> run_install(const CliOptions& options, const Operations& operations) {
    if (!operations.install_service) return not_built("install_service");
    config::ClientConfig loaded = operations.load_user_config ? operations.load_user_config() : config::ClientConfig{};
    auto configuration = install_service_config(options, std::move(loaded), [] { return resolve_relay_url(); });
    return operations.install_service(configuration);
}

struct ModeRun {
    std::string_view failure;
    common::Result<void> result;
};

ModeRun run_mode(const CliOptions& options, const Operations& operations) {
    switch (options.mode) {
        case LaunchMode::service:
            return {"SCM service exited with error", call(operations.run_service_dispatcher, "run_service_dispatcher")};
        case LaunchMode::service_worker:
            return {"service worker exited with error", run_worker(operations)};
        case LaunchMode::install_service:
            return {"failed to install Windows service", run_install(options, operations)};
        case LaunchMode::uninstall_service:
            return {"failed to uninstall Windows service", call(operations.uninstall_service, "uninstall_service")};
        case LaunchMode::start_service:
            return {"failed to start Windows service", call(operations.start_service, "start_service")};
        case LaunchMode::stop_service:
            return {"failed to stop Windows service", call(operations.stop_service, "stop_service")};
        case LaunchMode::restart_service:
            return {"failed to restart Windows service", call(operations.restart_service, "restart_service")};
        case LaunchMode::window:
            break;
    }
    return {"", {}};
}

}  // namespace

void install_log() {
    const char* filter = std::getenv("NIMBRA_LOG");
    std::string_view text = filter && common::is_valid_utf8(filter) ? std::string_view(filter) : "info";
    const char* no_color = std::getenv("NO_COLOR");
    auto style = no_color && *no_color ? common::log::ColorStyle::never : common::log::ColorStyle::always;
    common::log::init(text, style, common::log::Stream::standard_output);
}

int dispatch(const CliOptions& options, const Operations& operations) {
    if (options.mode == LaunchMode::window) {
        if (operations.run_window) return operations.run_window(options);
        logger()->error("the window application is not part of this build");
        return 1;
    }
    auto run = run_mode(options, operations);
    if (run.result) return 0;
    logger()->error("{} err={}", run.failure, run.result.error());
    return 1;
}

int run_main(const Operations& operations) {
    install_log();
    if (operations.cleanup_old_binaries) operations.cleanup_old_binaries();
    auto arguments = operations.arguments ? operations.arguments() : std::vector<std::string>{};
    CliOptions options = scan_command_line(arguments);
    const auto check = check_command_line(arguments);
    if (check.help) {
        const std::string usage = usage_text(built_in_relay_url());
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (check.refused) {
        std::fprintf(stderr, "%s\n", check.refused->c_str());
        return refused_command_line_exit_code;
    }
    if (options.device_id && operations.set_device_id_override) operations.set_device_id_override(*options.device_id);
    return dispatch(options, operations);
}

}  // namespace nimbra::app
