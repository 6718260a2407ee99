// Start-up, serving and shut-down of the server.
#pragma once

#include "files/files_config.h"
#include "lib/options.h"
#include "login/login.h"
#include "video/video.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pylk {

// The video settings from the options; `processors` is the system's count (0: unknown).
VideoConfig video_config(const Options& options, unsigned processors);

// The shared folder's settings from the options and the environment.
FilesConfig files_config(const Options& options, bool read_only, const EnvLookup& env);

// The address the banner prints: "localhost" for the wildcard addresses, IPv6 in brackets.
std::string printed_address(std::string_view scheme, std::string_view address, std::uint16_t port);

// The sign-in line of start-up.
std::string signin_banner(const AuthSettings* auth, std::string_view printed);

// Runs the server on the calling thread and the runtime's workers; returns the exit code.
int run(const Options& options);

// Ends the process at once after flushing the log.
[[noreturn]] void exit_process(int code);

}  // namespace pylk
