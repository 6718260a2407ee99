// The frame loop: runs on the supervisor thread for the life of one pipeline and
// turns the capture's damage into FrameJobs for the encode thread. It sleeps while
// nothing changes, paces frames to at most one per 0.85 frame period, holds frames
// back while a viewer has too much in flight, keeps the target bitrate up to date,
// converts only the part that changed (BGRA to I420 in parallel bands) straight out
// of the captured picture, and chooses damage, refine, keyframe and paint-over frames
// (FramePlanner).
#pragma once

#include "common/channel.h"
#include "common/result.h"
#include "hub/hub.h"
#include "video/frame_job.h"
#include "video/pipeline.h"
#include "video/video.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace pylk {

// Runs until the Hub holds a resize request or the display changed (success: the
// supervisor rebuilds the pipeline), or until the encode thread is gone ("encoder
// gone"). Consumes both channel ends; dropping the job sender ends the encode thread.
common::Result<void> run_frame_loop(Capture& capture, const VideoConfig& config, std::shared_ptr<Hub> hub,
                                    common::BoundedSender<FrameJob> jobs, common::Receiver<ReturnedFrame> buffers);

// Threads that convert bands beside the frame loop's own thread. They wait between
// frames for the loop's next conversion instead of being started for every frame.
class ConvertWorkers {
public:
    // Up to `count` threads; fewer (down to none) when the system has no more to give.
    explicit ConvertWorkers(std::size_t count);
    ~ConvertWorkers();
    ConvertWorkers(const ConvertWorkers&) = delete;
    ConvertWorkers& operator=(const ConvertWorkers&) = delete;

    std::size_t size() const { return threads_.size(); }
    // Runs job(0) .. job(count - 1) and returns once every one has finished: the last
    // on the calling thread, the others on the workers (the caller helps with what
    // they have not taken yet).
    void run(std::size_t count, const std::function<void(std::size_t)>& job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0, next_ = 0, running_ = 0;  // jobs of this run for the workers: [0, count_)
    std::uint64_t round_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Converts `area` of `bgra` (stride `stride_pixels` × 4) into the same place of `frame`,
// in up to `threads` parallel bands of rows (conversion_bands) on `workers` (none:
// all on this thread); the bands are all finished when this returns. Band tops and
// the area's left edge are even, so no chroma sample is written twice or in part.
void convert_area(std::span<const std::uint8_t> bgra, std::uint32_t stride_pixels, I420Frame& frame, Area area,
                  std::uint64_t threads, ConvertWorkers* workers);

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
// Copies the captured picture (and takes its damage, so that it is still
// encoded), reports the damage to the change tracker and builds the picture; a
// buffer smaller than the picture (re-opening at another size) leaves it black. The
// screenshot requests kept in the Hub are answered with it.
std::shared_ptr<const Screenshot> take_screenshot(Capture& capture, Hub& hub, Clock::time_point now = Clock::now());

}  // namespace pylk
