#include "app/cli.h"

#include "common/text.h"

#include <fmt/format.h>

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

// The option words that may stand before "=" in a refused argument.
bool is_option_word(std::string_view word) {
    if (word == "--control") return true;
    for (const auto& m : mode_options)
        if (word == m.option) return true;
    for (const auto& f : flag_options)
        if (word == f.option) return true;
    for (const auto& v : value_options)
        if (word == v.option) return true;
    return false;
}

bool takes_value(std::string_view word) {
    for (const auto& v : value_options)
        if (word == v.option) return true;
    return false;
}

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
            if (common::is_valid_utf8(value) && !common::trim_unicode_space(value).empty()) options.*v.field = value;
            break;
        }
    }
    return options;
}

CommandLineCheck check_command_line(std::span<const std::string> arguments) {
    CommandLineCheck check;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (takes_value(argument)) {
            ++i;  // its value is never an option, whatever it looks like
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            check.help = true;
            continue;
        }
        const auto equals = argument.find('=');
        if (check.refused || equals == std::string::npos) continue;
        const std::string_view word = std::string_view(argument).substr(0, equals);
        if (!is_option_word(word)) continue;
        const std::string value = argument.substr(equals + 1);
        check.refused = takes_value(word) ? fmt::format(
                                                "Nimbra-Support: \"{}\" is not understood: write the value as the next "
                                                "argument, \"{} {}\". See Nimbra-Support --help.",
                                                argument, word, value)
                                          : fmt::format(
                                                "Nimbra-Support: \"{}\" is not understood: {} takes no value. See "
                                                "Nimbra-Support --help.",
                                                argument, word);
    }
    return check;
}

std::string usage_text(std::string_view default_relay) {
    return fmt::format(
        R"(Usage: Nimbra-Support [OPTION]...
Opens the Nimbra Support window, or runs one of the service modes below. Each option is
an argument of its own; an option's value is the argument after it (--relay URL).

Settings for this run (each replaces the saved setting):
  --relay URL                         the support relay (else the saved one, then
                                      PYLK_SUPPORT_RELAY, then {})
  --auto-accept, --no-auto-accept     accept support requests without asking, or ask
  --allow-control, --read-only        the supporter may use mouse and keyboard, or only watch
  --audio, --no-audio                 send the PC's sound, or not
  --auto-update, --no-auto-update     install updates by themselves, or only announce them
  --device-id ID                      this device's ID instead of the one derived from the PC

Service modes (the last one given runs; without one the window opens):
  --install-service                   install and start the service with the settings above
                                      (as administrator)
  --uninstall-service                 stop and remove the service (as administrator)
  --start-service, --stop-service, --restart-service
  --service                           the service itself (started by the service manager)
  --service-worker                    the service's worker (started by the service)

Written by the program when it starts itself again:
  --control                           control was allowed before a relaunch
  --just-updated VERSION              the version an update has just installed

  -h, --help                          print this text and exit

Exit codes: 0 done, 1 a service mode failed, 2 the command line cannot be used,
101 the window could not be built (without a display, for one).
Environment: PYLK_SUPPORT_RELAY (the relay), NIMBRA_LOG (log filter, default info),
NO_COLOR (no colours in the log).
)",
        default_relay);
}

}  // namespace nimbra::app
