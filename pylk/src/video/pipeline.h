// One video pipeline: the capture thread with its buffer, the frame loop's view of
// it (Capture), the stripe encoders behind the encode thread, and the supervisor
// thread "capture" that runs the frame loop and rebuilds the pipeline whenever the
// picture changes size (a display change or a viewer's resize request). A failure
// after start-up ends the process with exit code 1.
#pragma once

#include "common/result.h"
#include "hub/hub.h"
#include "video/capture.h"
#include "video/displays.h"
#include "video/encode_thread.h"
#include "video/frame_planner.h"
#include "video/video.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pylk {

// The frame loop's view of the capture. Used by the thread that runs the frame loop
// only; dropping it stops the capture thread and waits for it.
struct Capture {
    Capture(std::unique_ptr<DesktopCapture> desktop, Size size, std::int32_t origin_x, std::int32_t origin_y,
            Clock::time_point now);

    std::unique_ptr<DesktopCapture> desktop;  // the thread, its buffer, frame-ready event and stop flag
    DamageState damage;                       // taken from the capture, not yet in a frame
    Clock::time_point last_check;             // when the display's place was last compared
    std::int32_t origin_x = 0, origin_y = 0;  // the display's top-left on the desktop
    std::uint32_t width = 0, height = 0;      // captured size
    bool stopped = false;                     // the display changed: the pipeline restarts
    // Compares the display's place with the capture, once a second.
    std::function<OutputCheck(std::int32_t left, std::int32_t top, Size size)> check_output;

    std::uint32_t even_width() const { return damage.even_width; }
    std::uint32_t even_height() const { return damage.even_height; }
};

// Takes the capture thread's rectangles into the Capture (mark_damage_blocks), notes a
// display change, and once a second checks the display's place: a new size stops
// the capture, a move updates the origin and the stream origin.
void take_damage(Capture& capture, Clock::time_point now = Clock::now());

struct Pipeline {
    std::unique_ptr<Capture> capture;
    std::unique_ptr<EncodeLink> encode;
};

// Opens a pipeline at the display's current size: capture, stripes, encoders, the
// encode thread; publishes the size and stripes and greets every viewer anew.
common::Result<Pipeline> start_pipeline(const VideoConfig& config, const std::shared_ptr<Hub>& hub, Displays& displays);

// Switches the display to the listed mode that fits (w, h) best; logs why not when it
// cannot. `modes.current` follows.
void apply_resize(Size request, DisplayModes& modes, Displays& displays);

// The body of the supervisor thread; never returns.
[[noreturn]] void run_video_supervisor(Pipeline pipeline, VideoConfig config, std::optional<DisplayModes> modes,
                                       std::shared_ptr<Hub> hub, Displays& displays);

}  // namespace pylk
