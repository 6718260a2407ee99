// The command line of Nimbra-Support: which mode runs and what overrides the
// configuration file. The same format is what the program writes when it starts itself
// again (service start, worker, elevated one-shot runs, relaunches, after an update).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbra::app {

enum class LaunchMode {
    window,
    service,
    service_worker,
    install_service,
    uninstall_service,
    start_service,
    stop_service,
    restart_service,
};

// The option word of a mode ("" for the window).
std::string_view launch_mode_option(LaunchMode mode);

struct CliOptions {
    // Values as given (untrimmed), never blank.
    std::optional<std::string> relay;
    std::optional<std::string> device_id;
    std::optional<std::string> just_updated;
    bool control = false;
    // Absent: the configuration file's value applies.
    std::optional<bool> auto_accept;
    std::optional<bool> allow_control;
    std::optional<bool> audio;
    std::optional<bool> auto_update;
    LaunchMode mode = LaunchMode::window;
    bool operator==(const CliOptions&) const = default;
};

// Reads the process arguments, the first being the program path. Each argument is
// compared as a whole, byte for byte; anything else (other letter case, a prefix,
// "--relay=URL", text that is not UTF-8) is passed over without a word. A value option
// takes the next argument whatever it is; a blank or non-UTF-8 value is dropped and the
// earlier value stays. The last occurrence wins. Never fails.
CliOptions scan_command_line(std::span<const std::string> arguments);

// What the command line asks before any mode runs. The scan passes over an option joined
// to its value ("--relay=URL"), so such a run would quietly use another relay than the one
// meant: it is refused instead, with a message that shows the form that works. "--help"
// and "-h" (where an option stands, not as a value) ask for the usage text.
struct CommandLineCheck {
    bool help = false;
    std::optional<std::string> refused;  // the message for the user
};
CommandLineCheck check_command_line(std::span<const std::string> arguments);

// The usage text: every option and mode of the command line, the exit codes and the
// environment, with `default_relay` named as the relay used when nothing else names one.
std::string usage_text(std::string_view default_relay);

// The exit code of a command line that is refused.
inline constexpr int refused_command_line_exit_code = 2;

}  // namespace nimbra::app
