// The displays of the desktop and their modes, as the graphics stack reports them.
// The video pipeline asks: which displays are attached and where, how are they
// scaled, which modes does one offer, which is current, switch to another one, and
// duplicate one (duplication.h).
#pragma once

#include "common/result.h"
#include "platform/duplication.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pylk::platform {

// One display as the platform reports it: its rectangle on the virtual desktop
// (right and bottom exclusive).
struct DisplayOutput {
    std::string device_name;  // UTF-8; names the display in the mode calls below
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool attached = true;
    // The platform's own idea of the main display (on Windows: the one at the desktop
    // origin; on X11: the RandR primary monitor, else the one at the origin).
    bool primary = false;
    Rotation rotation = Rotation::identity;

    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
};

// One display mode. `id` is the platform's own handle for it, kept so that a listed
// mode can be set again exactly as it was listed.
struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_pixel = 0;
    std::uint32_t frequency = 0;  // whole Hz; 0 when the display has no timing
    std::uint64_t id = 0;
};

// What a mode switch answers, in the display-settings call's own codes.
enum ModeChangeResult : int {
    mode_change_successful = 0,
    mode_change_failed = -1,
    mode_change_bad_mode = -2,
};

class DisplaySystem {
public:
    virtual ~DisplaySystem() = default;

    // Makes the process see physical pixels on scaled displays. False when refused.
    virtual bool make_dpi_aware() = 0;
    // Every display the platform knows, in its own order, attached or not. Empty when
    // the graphics stack cannot be reached.
    virtual std::vector<DisplayOutput> enumerate_outputs() = 0;
    // The display's effective DPI (96 is unscaled), or nothing when it cannot be read.
    virtual std::optional<double> effective_dpi(const DisplayOutput& output) = 0;
    // The display's current mode, or nothing.
    virtual std::optional<DisplayMode> current_mode(const std::string& device_name) = 0;
    // Every mode the display offers, in the platform's order.
    virtual std::vector<DisplayMode> modes(const std::string& device_name) = 0;
    // Switches the display to `mode` (one of `modes`), for this session only.
    virtual int change_mode(const std::string& device_name, const DisplayMode& mode) = 0;
    // Opens the duplication of the display: the desktop image with its changes.
    virtual common::Result<std::unique_ptr<Duplication>> duplicate(const DisplayOutput& output) = 0;
    // Attaches the calling thread to the desktop that receives input now (on Windows the
    // secure desktop of the logon screen, for example), so that a duplication opened next
    // shows it. Failures are not reported: the next open fails instead. A system with a
    // single desktop has nothing to do.
    virtual void attach_to_input_desktop() {}
};

// The process's display system on this platform.
DisplaySystem& display_system();

}  // namespace pylk::platform
