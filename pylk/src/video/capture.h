// The capture of the streamed display. A thread named "capture" duplicates the
// display, brings only the changed rectangles of each new desktop image into the
// picture shared with the frame loop (in place in the duplication's own image where
// it keeps one, else copied into a buffer), lists those rectangles and signals the
// frame-ready event. It re-opens the duplication after an interruption (a mode
// switch, a lost connection); when the display comes back at another size it raises
// `display_changed` and ends, and the pipeline restarts.
#pragma once

#include "video/dirty_rect.h"
#include "common/channel.h"
#include "common/guarded.h"
#include "common/result.h"
#include "hub/hub.h"
#include "platform/duplication.h"
#include "platform/event.h"
#include "video/displays.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace pylk {

struct CapturedImage {
    std::vector<DirtyRect> dirty;  // brought into the picture since the last take, in order
    std::uint64_t frames = 0;      // images brought into the picture
    bool display_changed = false;  // the display came back at another size
};

// The captured picture, BGRA, width x 4 bytes per row, which the frame loop reads in
// place under the picture's own lock (so that taking damage never waits for it). The
// capture thread hands a new image over under that lock, or copies into `copied`.
struct CapturedPixels {
    // The latest image the duplication keeps (see Duplication::update_image)...
    std::shared_ptr<const std::uint8_t> kept;
    std::size_t kept_bytes = 0;
    // ...or, for a duplication that keeps none, the pixels copied out of it.
    std::vector<std::uint8_t> copied;

    // Empty until the first image.
    std::span<const std::uint8_t> view() const {
        if (kept) return {kept.get(), kept_bytes};
        return copied;
    }
};
using CapturePixels = common::Guarded<CapturedPixels>;

// How a video thread (capture, encode, the supervisor) ends on a failure it cannot
// recover from: "capture loop ended: <error>" in the log, then exit code 1, so that
// the supervising application starts pylk again.
[[noreturn]] void end_video_process(const std::string& error);

// Shared by the capture thread and the frame loop; one small lock for all fields.
// The capture thread fills the picture before it lists the rectangles here.
using CaptureBuffer = common::Guarded<CapturedImage>;

// The capture thread's one start-up reply: the image size, or why it cannot capture.
using CaptureStartReply = common::Result<Size>;

// How the thread reaches the display.
struct CaptureSource {
    // Opens the duplication of the streamed display; called at start and for every
    // re-open attempt.
    std::function<common::Result<std::unique_ptr<platform::Duplication>>()> open;
    // Attaches the thread to the desktop that receives input before each open (may be empty).
    std::function<void()> attach_to_input_desktop;
};

// Rectangles per frame up to which each one is copied on its own; more are copied
// as one whole image (the CPU copy still covers only the rectangles).
inline constexpr std::size_t max_separate_copies = 32;

// Clamps a reported rectangle into the image and appends it unless it is empty.
void push_dirty_rect(std::uint32_t width, std::uint32_t height, std::vector<DirtyRect>& list,
                     const platform::RawRect& rect);

// "[(l, t, r, b), ...]", for the damage log.
std::string format_dirty_list(std::span<const DirtyRect> rects);

// The body of the thread "capture". Ends when `stop` is seen, when the first open
// fails, or when the display came back at another size.
void run_capture_thread(common::Sender<CaptureStartReply> reply, std::shared_ptr<CaptureBuffer> buffer,
                        std::shared_ptr<CapturePixels> pixels, std::shared_ptr<platform::Event> frame_ready,
                        std::shared_ptr<std::atomic<bool>> stop, CaptureSource source);

// Duplicates the selected display of `displays`.
common::Result<std::unique_ptr<platform::Duplication>> open_duplication(Displays& displays);

// A source that duplicates the selected display of `displays`.
CaptureSource display_capture_source(Displays& displays);

// One running capture: the thread, its buffer and picture, its frame-ready event and stop flag.
// Dropping it stops the thread and waits for it.
class DesktopCapture {
public:
    // Starts the thread and waits for its start-up reply: the size, or the thread's
    // error, or "timed out starting capture" after `reply_timeout`.
    static common::Result<std::unique_ptr<DesktopCapture>> start(
        CaptureSource source, std::chrono::milliseconds reply_timeout = std::chrono::seconds(10));
    ~DesktopCapture();
    DesktopCapture(const DesktopCapture&) = delete;
    DesktopCapture& operator=(const DesktopCapture&) = delete;

    Size size() const { return size_; }
    const std::shared_ptr<CaptureBuffer>& buffer() const { return buffer_; }
    const std::shared_ptr<platform::Event>& frame_ready() const { return frame_ready_; }

    // Waits until at least one image has been copied; false when `timeout` passed first.
    bool wait_first_frame(std::chrono::milliseconds timeout);

    struct Damage {
        std::vector<DirtyRect> rects;  // copied since the last take, in order
        bool display_changed = false;  // the thread ended: the display has another size
    };
    // Resets the frame-ready event, then takes the rectangles out of the buffer (in
    // this order, so that rectangles appended meanwhile set the event again).
    Damage take_damage();

    // Copies rows [top, bottom) of the captured image into `to` (same stride); false,
    // and nothing copied, when either side is too small (the thread is re-opening at
    // another size).
    bool copy_rows(std::span<std::uint8_t> to, std::uint32_t top, std::uint32_t bottom);

    // Lets `read` look at the captured image (width × 4 bytes a row) in place, under
    // the picture's lock: the capture thread brings nothing in until it returns, so
    // what it reads is one consistent picture without a copy of its own. False, and
    // `read` not run, when the image holds fewer than `rows` rows (the thread is
    // re-opening at another size).
    bool read_pixels(std::uint32_t rows, const std::function<void(std::span<const std::uint8_t>)>& read);

    // Stops the thread and waits for it (also done when dropped).
    void stop();

private:
    DesktopCapture() = default;

    Size size_;
    std::shared_ptr<CaptureBuffer> buffer_;
    std::shared_ptr<CapturePixels> pixels_;
    std::shared_ptr<platform::Event> frame_ready_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// Compares the selected display's place with what is being captured (the once-per-
// second check of the frame loop).
struct OutputCheck {
    enum Kind { unchanged, moved, resized, missing } kind = unchanged;
    std::int32_t left = 0, top = 0;  // the new origin when moved
};
OutputCheck check_output(Displays& displays, std::int32_t left, std::int32_t top, Size size);

}  // namespace pylk
