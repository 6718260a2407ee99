// This build has no capture pipeline yet: the server serves its routes and sessions
// without a picture, and says so at start-up.
#include "common/log.h"
#include "video/video.h"

namespace pylk {

void init_displays(const Options&) {}

double display_scale() { return 1.0; }

common::Result<DisplayModes> list_display_modes(const std::optional<std::string>&) {
    return common::make_error("no display");
}

Size fit_display_mode(std::uint32_t, std::uint32_t, std::uint32_t fallback_width, std::uint32_t fallback_height) {
    return {fallback_width, fallback_height};
}

common::Result<void> start_video(const VideoConfig&, std::shared_ptr<Hub>, std::optional<DisplayModes>) {
    common::log::get("pylk::video")->warn("screen capture is not available on this build; viewers get no picture");
    return {};
}

}  // namespace pylk
