#include "video/capture.h"

#include "common/log.h"
#include "common/text.h"
#include "common/thread_body.h"
#include "platform/system.h"
#include "platform/thread.h"

#include <cstring>
#include <fmt/format.h>

namespace pylk {
namespace {

constexpr auto acquire_timeout = std::chrono::milliseconds(100);
constexpr auto reopen_pause = std::chrono::milliseconds(100);

using DuplicationPtr = std::unique_ptr<platform::Duplication>;

// This frame's rectangles: the whole image after an open, else the moved regions
// (re-copied from the new image; where they came from does not matter) followed by
// the changed ones.
std::vector<DirtyRect> frame_rects(platform::Duplication& dup, const platform::FrameInfo& info, bool full_frame) {
    const std::uint32_t width = dup.width(), height = dup.height();
    std::vector<DirtyRect> rects;
    if (full_frame) {
        rects.push_back({0, 0, width, height});
        return rects;
    }
    if (!info.has_metadata) return rects;
    if (auto moves = dup.move_rects())
        for (const auto& m : *moves) push_dirty_rect(width, height, rects, m.destination);
    if (auto dirty = dup.dirty_rects())
        for (const auto& r : *dirty) push_dirty_rect(width, height, rects, r);
    return rects;
}

// Lists the rectangles now in the picture.
void publish(const std::vector<DirtyRect>& rects, CaptureBuffer& buffer) {
    auto image = buffer.lock();
    image->dirty.insert(image->dirty.end(), rects.begin(), rects.end());
    image->frames += 1;
}

// Copies the rectangles out of the held frame into the picture. The platform's copy
// and mapping happen outside the picture's lock; only the row copy is inside.
common::Result<void> copy_frame(platform::Duplication& dup, const std::vector<DirtyRect>& rects, CapturePixels& pixels,
                                CaptureBuffer& buffer) {
    std::vector<platform::StagedRect> staged;
    if (auto copied = dup.copy_and_map(rects, rects.size() > max_separate_copies, staged); !copied) return copied;
    if (staged.size() != rects.size()) {
        dup.unmap();
        return common::make_error("the copied image lacks rectangles");
    }
    const std::size_t stride = static_cast<std::size_t>(dup.width()) * 4;
    {
        auto picture = pixels.lock();
        if (picture->kept || picture->copied.size() != stride * dup.height()) {
            // A duplication of another kind before: its first frame is whole.
            picture->kept.reset();
            picture->copied.assign(stride * dup.height(), 0);
        }
        std::uint8_t* to = picture->copied.data();
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const DirtyRect& r = rects[i];
            const std::size_t bytes = static_cast<std::size_t>(r.right - r.left) * 4;
            if (bytes == stride && staged[i].pitch == stride) {
                // Whole rows: one block, which lets memcpy stream past the cache.
                std::memcpy(to + r.top * stride, staged[i].data, (r.bottom - r.top) * stride);
                continue;
            }
            for (std::uint32_t row = r.top; row < r.bottom; ++row)
                std::memcpy(to + row * stride + r.left * 4, staged[i].data + (row - r.top) * staged[i].pitch, bytes);
        }
    }
    dup.unmap();
    publish(rects, buffer);
    return {};
}

// Has the duplication bring the rectangles into an image it keeps, which becomes the
// picture: no copy of ours. The X server (or whatever the platform has) writes an
// image that no reader holds, outside the picture's lock, so the frame loop never
// waits for it; the lock covers only the hand-over. Once handed over, the image before
// it is read by nobody, and the duplication may write it with the frame after next.
common::Result<void> update_kept_image(platform::Duplication& dup, const std::vector<DirtyRect>& rects,
                                       CapturePixels& pixels, CaptureBuffer& buffer) {
    auto updated = dup.update_image(rects, rects.size() > max_separate_copies);
    if (!updated) return common::make_error(updated.error());
    {
        auto picture = pixels.lock();
        picture->kept = std::move(updated.value());
        picture->kept_bytes = static_cast<std::size_t>(dup.width()) * dup.height() * 4;
        picture->copied = {};
    }
    publish(rects, buffer);
    return {};
}

}  // namespace

void push_dirty_rect(std::uint32_t width, std::uint32_t height, std::vector<DirtyRect>& list,
                     const platform::RawRect& rect) {
    auto clamp = [](std::int32_t v, std::uint32_t limit) -> std::uint32_t {
        if (v < 0) return 0;
        return std::min(static_cast<std::uint32_t>(v), limit);
    };
    DirtyRect r{clamp(rect.left, width), clamp(rect.top, height), clamp(rect.right, width), clamp(rect.bottom, height)};
    if (r.left < r.right && r.top < r.bottom) list.push_back(r);
}

std::string format_dirty_list(std::span<const DirtyRect> rects) {
    std::string text = "[";
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const auto& r = rects[i];
        text += fmt::format("{}({}, {}, {}, {})", i ? ", " : "", r.left, r.top, r.right, r.bottom);
    }
    return text + "]";
}

void run_capture_thread(common::Sender<CaptureStartReply> reply, std::shared_ptr<CaptureBuffer> buffer,
                        std::shared_ptr<CapturePixels> pixels, std::shared_ptr<platform::Event> frame_ready,
                        std::shared_ptr<std::atomic<bool>> stop, CaptureSource source) {
    auto log = common::log::get("pylk::win::capture");
    auto attach = [&] {
        if (source.attach_to_input_desktop) source.attach_to_input_desktop();
    };

    attach();
    auto opened = source.open();
    if (!opened) {
        reply.send(common::make_error(opened.error()));
        return;
    }
    DuplicationPtr dup = std::move(opened.value());
    const std::uint32_t width = dup->width(), height = dup->height();
    if (!dup->keeps_image()) pixels->lock()->copied.assign(static_cast<std::size_t>(width) * height * 4, 0);
    reply.send(Size{width, height});
    reply = {};  // the one reply is sent; the channel is of no further use

    auto debug_damage = platform::environment_variable("PYLK_DEBUG_DAMAGE");
    const bool damage_log = debug_damage && common::is_valid_utf8(*debug_damage);

    bool full_frame = true;
    while (!stop->load()) {
        platform::FrameInfo info;
        std::string error;
        const platform::AcquireStatus status = dup->acquire_next_frame(acquire_timeout, info, error);
        if (status == platform::AcquireStatus::timeout) continue;

        if (status == platform::AcquireStatus::frame) {
            if (!info.image_updated && !full_frame) {
                dup->release_frame();
                continue;
            }
            std::vector<DirtyRect> rects = frame_rects(*dup, info, full_frame);
            if (damage_log && log->should_log(spdlog::level::info))
                log->info("frame dirty {}", format_dirty_list(rects));
            if (rects.empty()) {
                dup->release_frame();
                continue;
            }
            auto copied = dup->keeps_image() ? update_kept_image(*dup, rects, *pixels, *buffer)
                                             : copy_frame(*dup, rects, *pixels, *buffer);
            dup->release_frame();
            if (!copied) {
                log->warn("capture: {}", copied.error());
                continue;
            }
            frame_ready->set();
            full_frame = false;
            continue;
        }

        // Interrupted: let go of everything and open again until it works.
        log->info("desktop duplication interrupted ({}); reopening", error);
        dup.reset();
        while (!dup && !stop->load()) {
            std::this_thread::sleep_for(reopen_pause);
            if (stop->load()) break;
            attach();
            auto again = source.open();
            if (!again) {
                log->debug("reopening capture: {}", again.error());
                continue;
            }
            if (again.value()->width() != width || again.value()->height() != height) {
                buffer->lock()->display_changed = true;
                frame_ready->set();
                return;
            }
            dup = std::move(again.value());
            full_frame = true;
        }
    }
}

common::Result<DuplicationPtr> open_duplication(Displays& displays) {
    auto output = displays.open_selected_output();
    if (!output) return common::make_error("no display attached to the desktop (no displays available for capture)");
    auto dup = displays.system().duplicate(*output);
    if (!dup) return dup;
    const auto rotation = dup.value()->rotation();
    if (rotation != platform::Rotation::unspecified && rotation != platform::Rotation::identity)
        common::log::get("pylk::win::capture")->warn("the display is rotated; it streams in its unrotated orientation");
    return dup;
}

CaptureSource display_capture_source(Displays& displays) {
    return CaptureSource{[&displays] { return open_duplication(displays); },
                         [&displays] { displays.system().attach_to_input_desktop(); }};
}

void end_video_process(const std::string& error) {
    common::log::get("pylk::video")->error("capture loop ended: {}", error);
    common::flush_logs_and_exit(1);
}

common::Result<std::unique_ptr<DesktopCapture>> DesktopCapture::start(CaptureSource source,
                                                                      std::chrono::milliseconds reply_timeout) {
    auto event = platform::create_event();
    if (!event) return common::make_error(event.error());
    std::unique_ptr<DesktopCapture> capture(new DesktopCapture());
    capture->buffer_ = std::make_shared<CaptureBuffer>();
    capture->pixels_ = std::make_shared<CapturePixels>();
    capture->frame_ready_ = event.value();
    capture->stop_ = std::make_shared<std::atomic<bool>>(false);

    auto [reply_tx, reply_rx] = common::make_channel<CaptureStartReply>();
    try {
        capture->thread_ =
            std::thread([reply = std::move(reply_tx), buffer = capture->buffer_, pixels = capture->pixels_,
                         ready = capture->frame_ready_, stop = capture->stop_, source = std::move(source)]() mutable {
                platform::set_current_thread_name("capture");
                common::run_thread_body(
                    "capture",
                    [&] {
                        run_capture_thread(std::move(reply), std::move(buffer), std::move(pixels), std::move(ready),
                                           std::move(stop), std::move(source));
                    },
                    end_video_process);
            });
    } catch (const std::system_error& e) {
        return common::make_error(e.what());
    }

    auto answer = reply_rx.recv_for(reply_timeout);
    if (!answer) {
        // The thread may hang in the platform for a while yet; it owns what it uses and
        // ends once it sees the stop flag.
        capture->stop_->store(true);
        capture->thread_.detach();
        return common::make_error("timed out starting capture");
    }
    if (!answer->ok()) return common::make_error(answer->error());
    capture->size_ = answer->value();
    return capture;
}

DesktopCapture::~DesktopCapture() { stop(); }

void DesktopCapture::stop() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

bool DesktopCapture::wait_first_frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (buffer_->lock()->frames > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

DesktopCapture::Damage DesktopCapture::take_damage() {
    frame_ready_->reset();
    Damage damage;
    auto image = buffer_->lock();
    damage.rects.swap(image->dirty);
    damage.display_changed = image->display_changed;
    return damage;
}

bool DesktopCapture::copy_rows(std::span<std::uint8_t> to, std::uint32_t top, std::uint32_t bottom) {
    const std::size_t stride = static_cast<std::size_t>(size_.width) * 4;
    if (top >= bottom) return true;
    auto picture = pixels_->lock();
    const auto view = picture->view();
    if (view.size() < bottom * stride || to.size() < bottom * stride) return false;
    std::memcpy(to.data() + top * stride, view.data() + top * stride, (bottom - top) * stride);
    return true;
}

bool DesktopCapture::read_pixels(std::uint32_t rows, const std::function<void(std::span<const std::uint8_t>)>& read) {
    auto picture = pixels_->lock();
    const auto view = picture->view();
    if (view.size() < std::size_t(rows) * size_.width * 4) return false;
    read(view);
    return true;
}

OutputCheck check_output(Displays& displays, std::int32_t left, std::int32_t top, Size size) {
    auto output = displays.open_selected_output();
    if (!output) return {OutputCheck::missing};
    if (static_cast<std::uint32_t>(output->width()) != size.width ||
        static_cast<std::uint32_t>(output->height()) != size.height) {
        common::log::get("pylk::win::capture")->info("display changed; restarting capture");
        return {OutputCheck::resized};
    }
    if (output->left != left || output->top != top) return {OutputCheck::moved, output->left, output->top};
    return {OutputCheck::unchanged};
}

}  // namespace pylk
