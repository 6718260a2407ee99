// What main does in every launch mode: the diagnostic log, the clean-up after an update,
// the command line, the device-ID override, then the mode.
#pragma once

#include "app/cli.h"
#include "common/result.h"
#include "config/config.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::app {

// The operations the modes run, by the names the rest of the program gives them. One that
// this build does not have stays empty: its mode then fails with "{name} is not part of
// this build" rather than pretend to have worked.
struct Operations {
    // The process arguments, the program path first.
    std::function<std::vector<std::string>()> arguments;
    std::function<void()> cleanup_old_binaries;
    std::function<void(std::string_view)> set_device_id_override;
    std::function<config::ClientConfig()> load_user_config;

    // The window application; its exit code.
    std::function<int(const CliOptions&)> run_window;
    // Returns when the service has stopped.
    std::function<common::Result<void>()> run_service_dispatcher;
    // Runs on the multi-threaded runtime that the session controller uses.
    std::function<boost::asio::awaitable<common::Result<void>>()> run_service_worker;
    std::function<common::Result<void>(const config::ClientConfig&)> install_service;
    std::function<common::Result<void>()> uninstall_service;
    std::function<common::Result<void>()> start_service;
    std::function<common::Result<void>()> stop_service;
    std::function<common::Result<void>()> restart_service;
};

// This build's operations, reading the arguments from `arguments`.
Operations built_operations(std::vector<std::string> arguments);
// The operations of every mode but the window, which every build has.
Operations service_operations(std::vector<std::string> arguments);

// Sets up the diagnostic log: lines on standard output, the filter from NIMBRA_LOG ("info"
// when unset or not text), colours unless NO_COLOR is set and not empty.
void install_log();

// The whole start-up and the mode; the process's exit code (0 or 1 outside the window).
// "--help" prints the usage text and ends with 0, a refused command line (an option joined
// to its value) prints why and ends with 2; neither runs a mode.
int run_main(const Operations& operations);

// The mode alone, for a scanned command line; the exit code.
int dispatch(const CliOptions& options, const Operations& operations);

}  // namespace nimbra::app
