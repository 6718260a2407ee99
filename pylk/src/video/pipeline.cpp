#include "video/pipeline.h"

#include "common/log.h"
#include "common/thread_body.h"
#include "platform/thread.h"
#include "video/frame_loop.h"
#include "video/stream_origin.h"
#include "video/stripes.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pylk {
namespace {

using namespace std::chrono_literals;

constexpr auto first_frame_wait = 3s;
constexpr auto mode_poll = 20ms;
constexpr auto mode_settle = 2s;

// How this build captures, for the start-up line.
#ifdef _WIN32
constexpr const char* capture_method = "DXGI Desktop Duplication";
#else
constexpr const char* capture_method = "X11 (XDamage, MIT-SHM)";
#endif

// Threads die with the process; only the log needs flushing first.
[[noreturn]] void exit_with_failure() { common::flush_logs_and_exit(1); }

}  // namespace

Capture::Capture(std::unique_ptr<DesktopCapture> desktop_, Size size, std::int32_t x, std::int32_t y,
                 Clock::time_point now)
    : desktop(std::move(desktop_)),
      damage(size.width, size.height),
      last_check(now),
      origin_x(x),
      origin_y(y),
      width(size.width),
      height(size.height) {}

void take_damage(Capture& capture, Clock::time_point now) {
    DesktopCapture::Damage taken = capture.desktop->take_damage();
    if (taken.display_changed) capture.stopped = true;
    mark_damage_blocks(capture.damage, std::move(taken.rects), now);
    if (now - capture.last_check < 1s || !capture.check_output) return;
    capture.last_check = now;
    const OutputCheck check = capture.check_output(capture.origin_x, capture.origin_y, {capture.width, capture.height});
    if (check.kind == OutputCheck::resized) {
        capture.stopped = true;
    } else if (check.kind == OutputCheck::moved) {
        capture.origin_x = check.left;
        capture.origin_y = check.top;
        stream_origin().publish({check.left, check.top, capture.width, capture.height});
    }
}

common::Result<Pipeline> start_pipeline(const VideoConfig& config, const std::shared_ptr<Hub>& hub,
                                        Displays& displays) {
    auto started = DesktopCapture::start(display_capture_source(displays));
    if (!started) return common::make_error(started.error());
    const Size size = started.value()->size();

    std::int32_t x = 0, y = 0;
    if (auto output = displays.open_selected_output()) {
        x = output->left;
        y = output->top;
    }
    stream_origin().publish({x, y, size.width, size.height});

    auto capture = std::make_unique<Capture>(std::move(started.value()), size, x, y, Clock::now());
    capture->check_output = [&displays](std::int32_t left, std::int32_t top, Size s) {
        return check_output(displays, left, top, s);
    };
    if (!capture->desktop->wait_first_frame(first_frame_wait))
        common::log::get("pylk::win::capture")->warn("no frame from desktop duplication yet");
    take_damage(*capture);

    const std::uint32_t width = capture->even_width(), height = capture->even_height();
    common::log::get("pylk::win::capture")->info("capturing with {} at {}x{}", capture_method, width, height);
    hub->width = width;
    hub->height = height;
    reset_change_tracker(hub->change_tracker, width, height);
    common::log::get("pylk::video")
        ->info("capturing {}x{} @ {} fps, preset {} threads {}", width, height, config.framerate, config.preset,
               config.encoder_threads);

    std::vector<Stripe> layout = stripe_layout(height, config.stripes);
    auto encoders = open_stripe_encoders(config, width, layout);
    if (!encoders) return common::make_error(encoders.error());
    *hub->stripes.lock() = layout;
    auto link = start_encode_thread(std::move(encoders.value()), hub, EncodeSettings{config.crf, config.paintover_crf});
    if (!link) return common::make_error(link.error());
    hub->broadcast_hello();
    return Pipeline{std::move(capture), std::make_unique<EncodeLink>(std::move(link.value()))};
}

void apply_resize(Size request, DisplayModes& modes, Displays& displays) {
    platform::DisplaySystem& system = displays.system();
    const Size target =
        displays.fit_display_mode(request.width, request.height, modes.largest.width, modes.largest.height);
    if (auto current = system.current_mode(modes.device_name)) modes.current = {current->width, current->height};
    if (target == modes.current) return;

    auto warn = [&](const std::string& error) {
        common::log::get("pylk::video")->warn("resize to {}x{} failed: {}", request.width, request.height, error);
    };
    auto mode = std::find_if(modes.modes.begin(), modes.modes.end(), [&](const platform::DisplayMode& m) {
        return m.width == target.width && m.height == target.height;
    });
    if (mode == modes.modes.end()) return warn("no such mode");
    const int result = system.change_mode(modes.device_name, *mode);
    if (result != platform::mode_change_successful) return warn(fmt::format("ChangeDisplaySettingsEx: {}", result));

    const auto deadline = Clock::now() + mode_settle;
    for (;;) {
        auto now_mode = system.current_mode(modes.device_name);
        if (now_mode && now_mode->width == target.width && now_mode->height == target.height) break;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(mode_poll);
    }
    modes.current = target;
    common::log::get("pylk::win::screen")->info("display set to {}x{}", target.width, target.height);
}

void run_video_supervisor(Pipeline pipeline, VideoConfig config, std::optional<DisplayModes> modes,
                          std::shared_ptr<Hub> hub, Displays& displays) {
    auto log = common::log::get("pylk::video");
    for (;;) {
        auto ended = run_frame_loop(*pipeline.capture, config, hub, std::move(pipeline.encode->jobs),
                                    std::move(pipeline.encode->buffers));
        if (!ended) {
            log->error("capture loop ended: {}", ended.error());
            exit_with_failure();
        }
        // The capture thread first, then the encode thread, which ends by itself now
        // that the job sender is gone.
        pipeline.capture.reset();
        pipeline.encode->thread.join();
        pipeline.encode.reset();

        std::optional<Size> request = std::exchange(*hub->resize_request.lock(), std::nullopt);
        if (modes && request) apply_resize(*request, *modes, displays);

        auto next = start_pipeline(config, hub, displays);
        if (!next) {
            log->error("video restart failed: {}", next.error());
            exit_with_failure();
        }
        pipeline = std::move(next.value());
    }
}

common::Result<void> start_video(const VideoConfig& config, std::shared_ptr<Hub> hub,
                                 std::optional<DisplayModes> modes) {
    if (modes) {
        std::lock_guard lock(hub->resize_limit_lock);
        hub->resize_limit = modes->largest;
    }
    Displays& displays = process_displays();
    auto pipeline = start_pipeline(config, hub, displays);
    if (!pipeline) return common::make_error(pipeline.error());
    try {
        std::thread([pipeline = std::move(pipeline.value()), config, modes = std::move(modes), hub,
                     &displays]() mutable {
            platform::set_current_thread_name("capture");
            common::run_thread_body(
                "video supervisor",
                [&] {
                    run_video_supervisor(std::move(pipeline), std::move(config), std::move(modes), std::move(hub),
                                         displays);
                },
                end_video_process);
        }).detach();
    } catch (const std::system_error& e) {
        return common::make_error(std::string("cannot start the video supervisor: ") + e.what());
    }
    return {};
}

}  // namespace pylk
