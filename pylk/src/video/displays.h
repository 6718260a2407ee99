// The displays of the desktop: the sorted list with the primary display first, the
// one selected with --display, its scaling, and the modes it may be switched to when
// a viewer resizes. Displays are always named by their position in a freshly built
// list; what lives on is the selected index and the sizes offered for resizing.
#pragma once

#include "common/guarded.h"
#include "common/result.h"
#include "hub/hub.h"
#include "options/options.h"
#include "platform/display.h"
#include "video/video.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pylk {

class Displays {
public:
    explicit Displays(platform::DisplaySystem& system) : system_(system) {}

    // Logs the displays and selects the one that --display names (index 0 otherwise).
    void init(const Options& options);
    // The attached displays: the primary first, then by top, then by left.
    std::vector<platform::DisplayOutput> enumerate_outputs();
    // The selected display in a fresh list, or nothing when it is gone.
    std::optional<platform::DisplayOutput> open_selected_output();
    std::uint32_t selected_display() { return selected_.copy(); }
    // Effective DPI / 96 of the selected display; 1.0 when unknown.
    double display_scale();
    // The usable modes of the selected display; also replaces the sizes that
    // fit_display_mode chooses from.
    common::Result<DisplayModes> list_display_modes();
    // The listed size that fits (width, height) best; the fallback when none are listed.
    Size fit_display_mode(std::uint32_t width, std::uint32_t height, std::uint32_t fallback_width,
                          std::uint32_t fallback_height);

    platform::DisplaySystem& system() { return system_; }

private:
    platform::DisplaySystem& system_;
    common::Guarded<std::uint32_t> selected_;
    common::Guarded<std::vector<Size>> mode_sizes_;  // ascending by area
};

// The process's displays on the real display system.
Displays& process_displays();

// The --display value as an index: leading ':' dropped, then an optional '+' and
// decimal digits. Nothing when it does not read.
std::optional<std::uint64_t> parse_display_index(std::string_view text);

// Modes with the current depth and refresh rate, at least 640x480, even sizes, at most
// 4,096,000 pixels unless current; the first of each size; ascending by area (stable).
std::vector<platform::DisplayMode> usable_modes(const std::vector<platform::DisplayMode>& modes,
                                                const platform::DisplayMode& current);

}  // namespace pylk
