#include "app/cli.h"

#include "common/text.h"

#include <array>

namespace nimbra::app {
namespace {

struct ModeOption {
    std::string_view option;
    LaunchMode mode;
};

constexpr std::array<ModeOption, 7> mode_options{{
    {"--service", LaunchMode::service},
    {"--service-worker", LaunchMode::service_worker},
    {"--install-service", LaunchMode::install_service},
    {"--uninstall-service", LaunchMode::uninstall_service},
    {"--start-service", LaunchMode::start_service},
    {"--stop-service", LaunchMode::stop_service},
    {"--restart-service", LaunchMode::restart_service},
}};

struct FlagOption {
    std::string_view option;
    std::optional<bool> CliOptions::*field;
    bool value;
};

constexpr std::array<FlagOption, 8> flag_options{{
    {"--auto-accept", &CliOptions::auto_accept, true},
    {"--no-auto-accept", &CliOptions::auto_accept, false},
    {"--allow-control", &CliOptions::allow_control, true},
    {"--read-only", &CliOptions::allow_control, false},
    {"--audio", &CliOptions::audio, true},
    {"--no-audio", &CliOptions::audio, false},
    {"--auto-update", &CliOptions::auto_update, true},
    {"--no-auto-update", &CliOptions::auto_update, false},
}};

struct ValueOption {
    std::string_view option;
    std::optional<std::string> CliOptions::*field;
};

constexpr std::array<ValueOption, 3> value_options{{
    {"--relay", &CliOptions::relay},
    {"--device-id", &CliOptions::device_id},
    {"--just-updated", &CliOptions::just_updated},
}};

}  // namespace

std::string_view launch_mode_option(LaunchMode mode) {
    for (const auto& m : mode_options)
        if (m.mode == mode) return m.option;
    return {};
}

CliOptions scan_command_line(std::span<const std::string> arguments) {
    CliOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--control") {
            options.control = true;
            continue;
        }
        bool matched = false;
        for (const auto& m : mode_options) {
            if (argument == m.option) {
                options.mode = m.mode;
                matched = true;
                break;
            }
        }
        for (const auto& f : flag_options) {
            if (!matched && argument == f.option) {
                options.*f.field = f.value;
                matched = true;
                break;
            }
        }
        for (const auto& v : value_options) {
            if (matched || argument != v.option) continue;
            matched = true;
            if (i + 1 >= arguments.size()) return options;
            const std::string& value = arguments[++i];
            // A value that is not text cannot be passed on faithfully, so it counts as given
            // blank: dropped, and the earlier value stays.
            if (common::is_valid_utf8(value) && !common::trim_unicode_space(value).empty())
                options.*v.field = value;
            break;
        }
    }
    return options;
}

}  // namespace nimbra::app
