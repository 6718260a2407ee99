// The video pipeline's entry points that start-up calls: the display list, display
// modes for resizing, the display's scaling and the pipeline start.
#pragma once

#include "common/result.h"
#include "hub/hub.h"
#include "lib/options.h"
#include "platform/display.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pylk {

struct VideoConfig {
    std::optional<std::string> display;
    std::uint32_t framerate = 60;
    std::string preset = "ultrafast";
    std::uint32_t encoder_threads = 1;
    std::uint64_t convert_threads = 4;
    float crf = 24;
    std::uint32_t max_kbps = 30000;
    float paintover_crf = 16;
    std::uint32_t paintover_burst = 3;
    std::uint64_t paintover_delay_ms = 150;
    std::uint32_t min_kbps = 2000;
    std::uint32_t stripes = 1;
    bool adaptive_threads = false;
    std::chrono::microseconds coalesce{0};
};

// The modes the selected display may be switched to for resizing.
struct DisplayModes {
    std::string device_name;                   // names the display in the mode calls
    std::vector<platform::DisplayMode> modes;  // one per size, ascending by area
    Size largest;                              // the size of the last mode
    Size current;                              // the size when listed; the supervisor keeps it up to date
};

// Enumerates the displays, logs them and stores the selected index (--display).
void init_displays(const Options& options);

// The selected display's scaling (effective DPI / 96); 1.0 when unknown.
double display_scale();

// The modes for resizing to the viewer's window, or why there are none. The display
// is the one init_displays selected; `display` is the option as written (unused).
common::Result<DisplayModes> list_display_modes(const std::optional<std::string>& display);

// The listed mode that fits the request, or the fallback when no modes are listed.
Size fit_display_mode(std::uint32_t width, std::uint32_t height, std::uint32_t fallback_width,
                      std::uint32_t fallback_height);

// Starts the pipeline on its own threads; an error is fatal for start-up.
common::Result<void> start_video(const VideoConfig& config, std::shared_ptr<Hub> hub,
                                 std::optional<DisplayModes> modes);

}  // namespace pylk
