// The two controls that keep the stream within what the viewers' connections carry,
// both run by the frame loop on its own thread:
//
// - RateControl: one target bitrate for the whole stream, published in the Hub's
//   target_kbps. It starts cautiously, grows by half every 250 ms while every viewer
//   keeps up (slow start), is cut by 15 % when a viewer's queue builds up, and then
//   probes upwards: by 6 % + 100 kbit/s every 200 ms up to 90 % of the rate at which
//   congestion last appeared, and by 2 % a second beyond it.
// - flow_check: holds the next frame back while a viewer has more video in flight
//   than its round trip justifies, and resynchronises a viewer whose oldest frame in
//   flight is more than 4 s old.
//
// A viewer that has acknowledged nothing for 4 s since a frame was queued to it counts
// in neither until it acknowledges again (one warning when it stops counting).
//
// Both read only what each Subscriber measures from acknowledgements and pongs, each
// field under its own lock, and never hold the Hub's subscriber lock.
#pragma once

#include "hub/hub.h"
#include "video/video.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace pylk {

using Viewers = std::span<const std::shared_ptr<Subscriber>>;

class RateControl {
public:
    // Starts afresh from min(max_kbps, 8000) with slow start on, and publishes.
    void reset(const VideoConfig& config, Hub& hub, Clock::time_point now = Clock::now());

    // Evaluates the viewers (a video_subscribers snapshot) at most every 100 ms and
    // publishes the target.
    void tick(Viewers viewers, Hub& hub, Clock::time_point now = Clock::now());

    double target() const { return target_; }
    bool slow_start() const { return slow_start_; }
    // The lowest delivered rate of the congested viewers at the last cut that found
    // one; the largest double when none is remembered.
    double congestion_kbps() const { return congestion_kbps_; }

private:
    void publish(Hub& hub) const;

    double target_ = 0;
    double ceiling_ = 0;
    double floor_ = 0;
    bool slow_start_ = true;
    Clock::time_point last_tick_{};
    Clock::time_point last_cut_{};
    Clock::time_point last_raise_{};
    Clock::time_point last_congestion_{};
    double congestion_kbps_ = std::numeric_limits<double>::max();
};

// Frames a viewer may have in flight: enough for its round trip plus 40 ms at the
// frame rate, plus 2; at least 3, at most 40.
std::uint32_t in_flight_limit(double rtt_ms, double period_ms);

enum class Flow { clear, blocked };

// Whether the next (non-key) frame may go out now. A viewer whose oldest frame in
// flight is more than 4 s old is resynchronised on the way: its list is emptied and it
// waits for a keyframe.
Flow flow_check(Viewers viewers, double period_ms, Clock::time_point now = Clock::now());

}  // namespace pylk
