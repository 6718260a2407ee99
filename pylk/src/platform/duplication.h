// Desktop duplication of one display: wait for the next desktop image, learn which
// rectangles changed (and which were moved), copy those pixels to memory the CPU
// can read, release the image. One thread owns a Duplication and makes every call.
#pragma once

#include "platform/pixel_rect.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pylk::platform {

enum class Rotation { unspecified, identity, rotate90, rotate180, rotate270 };

// A rectangle as the platform reports it, in the display's pixels; it may reach
// beyond the image.
struct RawRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const RawRect&) const = default;
};

// A region the platform moved: `destination` now shows what was at the source point.
struct MoveRect {
    std::int32_t source_x = 0, source_y = 0;
    RawRect destination;
};

struct FrameInfo {
    // False when only the mouse pointer changed and the image stayed as it was.
    bool image_updated = true;
    // False when the frame carries no rectangles at all.
    bool has_metadata = true;
};

enum class AcquireStatus {
    frame,        // a new image is held until release_frame
    timeout,      // nothing changed within the time-out
    interrupted,  // the duplication is gone (mode switch, lost connection...): open a new one
};

// Rectangles handed out by a duplication lie inside the image and are never empty.

// Where the copied pixels of one rectangle lie while mapped: its top-left pixel and
// the distance between its rows, in bytes. Pixels are B, G, R, A.
struct StagedRect {
    const std::uint8_t* data = nullptr;
    std::size_t pitch = 0;
};

class Duplication {
public:
    virtual ~Duplication() = default;

    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual Rotation rotation() const = 0;

    // Waits up to `timeout` for the next desktop image. On `interrupted`, `error` says why.
    virtual AcquireStatus acquire_next_frame(std::chrono::milliseconds timeout, FrameInfo& info,
                                             std::string& error) = 0;
    // The held frame's moved and changed rectangles; nothing when they cannot be read.
    virtual std::optional<std::vector<MoveRect>> move_rects() = 0;
    virtual std::optional<std::vector<RawRect>> dirty_rects() = 0;
    // Copies the held frame's pixels of `rects` (the whole image when `whole`) to
    // CPU-readable memory and maps it; `staged` gets one entry per rectangle. The
    // mapping lasts until unmap.
    virtual common::Result<void> copy_and_map(std::span<const PixelRect> rects, bool whole,
                                              std::vector<StagedRect>& staged) = 0;
    virtual void unmap() = 0;
    // Gives the held frame back to the platform; failures are of no interest.
    virtual void release_frame() = 0;

    // A duplication that keeps whole images of the display in CPU memory of its own
    // hands them out with update_image, to be read in place instead of copied out with
    // copy_and_map.
    virtual bool keeps_image() const { return false; }
    // Brings `rects` of the held frame (the whole image when `whole`) into one of the
    // images it keeps and returns that image, whole and current: width × 4 bytes a
    // row, B, G, R, A. The memory lives as long as any holder. An image is not written
    // while the next call runs, only after it: the caller ends every read of an image
    // before it asks for the one after next. On failure no image is handed out.
    virtual common::Result<std::shared_ptr<const std::uint8_t>> update_image(std::span<const PixelRect> /*rects*/,
                                                                             bool /*whole*/) {
        return common::make_error("this duplication keeps no image");
    }
};

}  // namespace pylk::platform
