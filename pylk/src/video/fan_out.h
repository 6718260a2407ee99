// Hands an encoded frame to the viewers, keeping each viewer's list of frames in
// flight that acknowledgements release and flow control reads.
#pragma once

#include "hub/hub.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace pylk {

// A viewer sent more frames than this since its last acknowledgement is hopelessly
// behind: it is told to close and its session ends.
inline constexpr std::size_t max_frames_in_flight = 600;

struct EncodedFrame {
    std::vector<SharedBytes> parts;  // the frame's Video messages, top stripe first
    std::uint32_t number = 0;
    std::uint64_t bytes = 0;     // total length of the parts, headers included
    bool full_keyframe = false;  // every stripe of the stream is an IDR picture
};

// Queues the frame to every viewer that can decode it: a viewer that has not been
// synced yet waits for a full keyframe, which syncs it and starts its in-flight list
// afresh. A viewer hopelessly behind gets {"t":"close"} instead and its session ends.
// Each viewer's queue is bounded by `queue_bound` bytes (out_queue_bound).
void fan_out(std::span<const std::shared_ptr<Subscriber>> viewers, const EncodedFrame& frame, Clock::time_point sent,
             std::uint64_t queue_bound = out_queue_min_bound);

}  // namespace pylk
