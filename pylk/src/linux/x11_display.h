// The display system on X11: RandR monitors are the displays, an output's RandR modes
// its modes, Xft.dpi its scaling; duplication uses XDamage and MIT-SHM.
#pragma once

#include "platform/display.h"

#include <memory>
#include <optional>
#include <string>

namespace pylk::x11 {

// A display system on the X server `display_name` (nothing: the DISPLAY variable).
std::unique_ptr<platform::DisplaySystem> make_display_system(std::optional<std::string> display_name);

// Opens the duplication of `output` (a display of make_display_system's list) on the
// X server `display_name`.
common::Result<std::unique_ptr<platform::Duplication>> open_duplication(const std::optional<std::string>& display_name,
                                                                        const platform::DisplayOutput& output);

// The Xft.dpi value of an X resource text ("Xft.dpi:\t144\n..."), or nothing.
std::optional<double> xft_dpi(const std::string& resources);

}  // namespace pylk::x11
