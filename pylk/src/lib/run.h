// Start-up, serving and shut-down of the server.
#pragma once

#include "desktop/services.h"
#include "files/files_config.h"
#include "login/login.h"
#include "options/options.h"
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

// The desktop services start-up starts (desktop/services.h): the desktop's own in pylk,
// recording stand-ins in the test build. Handed in by the program, so that this library
// and its tests link without them.
struct DesktopServices {
    common::Result<ClipboardHandle> (*start_desktop_watchers)(const std::optional<std::string>& display,
                                                              std::shared_ptr<Hub> hub, bool browser_to_pc,
                                                              bool pc_to_browser);
    common::Result<common::Sender<InputEvent>> (*start_input)(const std::optional<std::string>& display,
                                                              std::optional<ClipboardHandle> clipboard,
                                                              double px_per_notch);
    common::Result<void> (*start_audio)(const std::string& device, std::int32_t bitrate, std::shared_ptr<Hub> hub);
    std::optional<std::string> (*pick_mic_device)(const std::optional<std::string>& requested);
    common::Result<common::Sender<MicMessage>> (*start_microphone)(const std::string& device_id,
                                                                   std::shared_ptr<Hub> hub);
};

// Runs the server on the calling thread and the runtime's workers; returns the exit code.
int run(const Options& options, const DesktopServices& desktop);

// Ends the process at once after flushing the log.
[[noreturn]] void exit_process(int code);

}  // namespace pylk
