// This build has no encoding pipeline yet: the server serves its routes and sessions
// without a picture, and says so at start-up. The displays and the capture are real
// (displays.cpp, capture.cpp); the pipeline will start the capture from here.
#include "common/log.h"
#include "video/video.h"

namespace pylk {

common::Result<void> start_video(const VideoConfig&, std::shared_ptr<Hub>, std::optional<DisplayModes>) {
    common::log::get("pylk::video")->warn("screen capture is not available on this build; viewers get no picture");
    return {};
}

}  // namespace pylk
