// A scripted duplication for tests of the capture thread and of what runs on it: a
// desktop image that tests paint, and the frames (with their rectangles, failures
// and interruptions) that acquire_next_frame hands out in order.
#pragma once

#include "platform/thread.h"
#include "video/capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pylk {
namespace {

using platform::AcquireStatus;
using platform::FrameInfo;
using platform::MoveRect;
using platform::PixelRect;
using platform::RawRect;

// One answer of the fake's acquire_next_frame.
struct Step {
    AcquireStatus status = AcquireStatus::frame;
    FrameInfo info;
    std::vector<MoveRect> moves;
    std::vector<RawRect> dirty;
    bool rects_fail = false;
    std::optional<std::string> copy_error;
    std::string interruption = "access lost";
};

struct CopyCall {
    bool whole;
    std::vector<PixelRect> rects;
};

// The desktop behind every fake duplication: its image, the scripted frames and a
// record of the copies asked for. Duplications opened while `keeps_image` is set keep
// two images of their own that take turns (update_image) instead of copying out.
struct FakeDesktop {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t width = 64, height = 48;
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(64 * 48 * 4);
    std::deque<Step> steps;
    std::vector<CopyCall> copies;
    std::deque<std::string> open_errors;  // the next opens fail with these
    bool keeps_image = false;
    const std::uint8_t* kept = nullptr;  // the image the last update_image handed out
    int opens = 0, released = 0, acquired = 0;
    std::string open_thread_name;

    void push(Step step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
    void resize(std::uint32_t w, std::uint32_t h) {
        std::lock_guard lock(mutex);
        width = w;
        height = h;
        image.assign(std::size_t(w) * h * 4, 0);
    }
    // Fills a rectangle with a pattern that differs per pixel and per call.
    void paint(PixelRect r, std::uint8_t seed) {
        std::lock_guard lock(mutex);
        for (auto y = r.top; y < r.bottom; ++y)
            for (auto x = r.left; x < r.right; ++x)
                for (int c = 0; c < 4; ++c)
                    image[(std::size_t(y) * width + x) * 4 + c] = static_cast<std::uint8_t>(seed + x * 3 + y * 7 + c);
    }
    bool drained() {
        std::lock_guard lock(mutex);
        return steps.empty();
    }
};

class FakeDuplication : public platform::Duplication {
public:
    FakeDuplication(std::shared_ptr<FakeDesktop> desktop, std::uint32_t w, std::uint32_t h)
        : desktop_(std::move(desktop)), width_(w), height_(h), keeps_(desktop_->keeps_image) {
        for (auto& image : kept_)
            image = std::shared_ptr<std::uint8_t>(new std::uint8_t[std::size_t(w) * h * 4](),
                                                  std::default_delete<std::uint8_t[]>());
    }

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    platform::Rotation rotation() const override { return platform::Rotation::identity; }

    AcquireStatus acquire_next_frame(std::chrono::milliseconds, FrameInfo& info, std::string& error) override {
        std::unique_lock lock(desktop_->mutex);
        if (desktop_->steps.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return AcquireStatus::timeout;
        }
        current_ = desktop_->steps.front();
        desktop_->steps.pop_front();
        desktop_->acquired += 1;
        info = current_.info;
        error = current_.interruption;
        return current_.status;
    }
    std::optional<std::vector<MoveRect>> move_rects() override {
        if (current_.rects_fail) return std::nullopt;
        return current_.moves;
    }
    std::optional<std::vector<RawRect>> dirty_rects() override {
        if (current_.rects_fail) return std::nullopt;
        return current_.dirty;
    }
    common::Result<void> copy_and_map(std::span<const PixelRect> rects, bool whole,
                                      std::vector<platform::StagedRect>& staged) override {
        std::lock_guard lock(desktop_->mutex);
        desktop_->copies.push_back({whole, {rects.begin(), rects.end()}});
        if (current_.copy_error) return common::make_error(*current_.copy_error);
        staging_.clear();
        staged.clear();
        const std::size_t pitch = std::size_t(width_) * 4;
        if (whole) {
            staging_ = desktop_->image;
            for (const auto& r : rects) staged.push_back({staging_.data() + r.top * pitch + r.left * 4, pitch});
            return {};
        }
        // Packed rectangle after rectangle, each with its own pitch.
        std::vector<std::size_t> offsets;
        for (const auto& r : rects) {
            offsets.push_back(staging_.size());
            for (auto y = r.top; y < r.bottom; ++y) {
                const auto* row = desktop_->image.data() + y * pitch + r.left * 4;
                staging_.insert(staging_.end(), row, row + (r.right - r.left) * 4);
            }
        }
        for (std::size_t i = 0; i < rects.size(); ++i)
            staged.push_back({staging_.data() + offsets[i], std::size_t(rects[i].right - rects[i].left) * 4});
        return {};
    }
    void unmap() override {}
    void release_frame() override {
        std::lock_guard lock(desktop_->mutex);
        desktop_->released += 1;
    }
    bool keeps_image() const override { return keeps_; }
    // The rectangles go into the image not handed out last, which first gets what the
    // other one got last time.
    common::Result<std::shared_ptr<const std::uint8_t>> update_image(std::span<const PixelRect> rects,
                                                                     bool whole) override {
        std::lock_guard lock(desktop_->mutex);
        desktop_->copies.push_back({whole, {rects.begin(), rects.end()}});
        if (!keeps_) return common::make_error("no image kept");
        if (current_.copy_error) return common::make_error(*current_.copy_error);
        const std::size_t pitch = std::size_t(width_) * 4;
        std::uint8_t* into = kept_[next_].get();
        if (handed_out_) std::copy_n(kept_[1 - next_].get(), pitch * height_, into);
        const PixelRect all{0, 0, width_, height_};
        for (const auto& r : whole ? std::span<const PixelRect>(&all, 1) : rects)
            for (auto y = r.top; y < r.bottom; ++y)
                std::copy_n(desktop_->image.data() + y * pitch + r.left * 4, (r.right - r.left) * 4,
                            into + y * pitch + r.left * 4);
        desktop_->kept = into;
        handed_out_ = true;
        next_ = 1 - next_;
        return std::shared_ptr<const std::uint8_t>(kept_[1 - next_]);
    }

private:
    std::shared_ptr<FakeDesktop> desktop_;
    std::uint32_t width_, height_;
    Step current_;
    std::vector<std::uint8_t> staging_;
    bool keeps_;
    std::shared_ptr<std::uint8_t> kept_[2];
    std::size_t next_ = 0;
    bool handed_out_ = false;
};

inline CaptureSource fake_source(std::shared_ptr<FakeDesktop> desktop) {
    return CaptureSource{[desktop]() -> common::Result<std::unique_ptr<platform::Duplication>> {
                             std::lock_guard lock(desktop->mutex);
                             desktop->open_thread_name = platform::current_thread_name();
                             desktop->opens += 1;
                             if (!desktop->open_errors.empty()) {
                                 std::string error = desktop->open_errors.front();
                                 desktop->open_errors.pop_front();
                                 return common::make_error(error);
                             }
                             return std::unique_ptr<platform::Duplication>(
                                 std::make_unique<FakeDuplication>(desktop, desktop->width, desktop->height));
                         },
                         {}};
}

}  // namespace
}  // namespace pylk
