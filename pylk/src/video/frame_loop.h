// The frame loop: runs on the supervisor thread for the life of one pipeline and
// turns the capture's damage into FrameJobs for the encode thread. It sleeps while
// nothing changes, paces frames to at most one per 0.85 frame period, holds frames
// back while a viewer has too much in flight, keeps the target bitrate up to date,
// converts only the part that changed (BGRA to I420 in parallel bands) straight out
// of the capture buffer, and chooses damage, refine, keyframe and paint-over frames
// (FramePlanner).
#pragma once

#include "common/channel.h"
#include "common/result.h"
#include "hub/hub.h"
#include "video/bounded_channel.h"
#include "video/frame_job.h"
#include "video/pipeline.h"
#include "video/video.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pylk {

// Runs until the Hub holds a resize request or the display changed (success: the
// supervisor rebuilds the pipeline), or until the encode thread is gone ("encoder
// gone"). Consumes both channel ends; dropping the job sender ends the encode thread.
common::Result<void> run_frame_loop(Capture& capture, const VideoConfig& config, std::shared_ptr<Hub> hub,
                                    BoundedSender<FrameJob> jobs, common::Receiver<ReturnedFrame> buffers);

// Converts `area` of `bgra` (stride `stride_pixels` × 4) into the same place of `frame`,
// in up to `threads` parallel bands of rows (conversion_bands); the bands are all
// finished when this returns. Band tops and the area's left edge are even, so no
// chroma sample is written twice or in part.
void convert_area(std::span<const std::uint8_t> bgra, std::uint32_t stride_pixels, I420Frame& frame, Area area,
                  std::uint64_t threads);

// The debug marker: two rows of twenty 24 × 24 cells at (x, y), a cell's centre
// pixel with red ≥ 129 read as 1. The low 24 bits are a wall-clock stamp (ms), the
// high 16 bits a frame number.
struct MarkerPlace {
    std::uint32_t x = 300, y = 150;
};
MarkerPlace parse_marker_place(std::string_view text);
struct Marker {
    std::uint32_t stamp = 0;  // wall-clock milliseconds modulo 2^24
    std::uint32_t frame = 0;
};
// Nothing when a sample point lies outside the picture.
std::optional<Marker> read_marker(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                  MarkerPlace place);

// The latest captured picture at the encoded size, with the change tracker's seq
// after the damage taken with it; one shared picture answers every pending request.
struct Screenshot {
    std::vector<std::uint8_t> pixels;  // B, G, R, A; width × 4 bytes a row, no gaps
    std::uint64_t width = 0, height = 0;
    std::uint64_t seq = 0;
};
// Copies the capture buffer's pixels (and takes its damage, so that it is still
// encoded), reports the damage to the change tracker and builds the picture; a
// buffer smaller than the picture (re-opening at another size) leaves it black. The
// screenshot requests kept in the Hub are answered with it.
std::shared_ptr<const Screenshot> take_screenshot(Capture& capture, Hub& hub,
                                                  Clock::time_point now = Clock::now());

}  // namespace pylk
