// What travels between the frame loop and the encode thread.
#pragma once

#include "encoder/i420_frame.h"
#include "encoder/stripe_encoder.h"
#include "hub/hub.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pylk {

// Rows [top, bottom) of the picture.
struct Band {
    std::uint32_t top = 0;
    std::uint32_t bottom = 0;
    bool operator==(const Band&) const = default;
};

// One frame for the encode thread. The frame comes back on the buffer return channel.
struct FrameJob {
    Clock::time_point captured_at;  // when its oldest damage arrived; the pipeline time runs from here
    I420Frame frame;
    std::uint64_t slot = 0;       // the frame's place in the frame loop's pool (0 or 1)
    DamageMap damage;             // none: every macroblock counts as changed
    std::int64_t marker = -1;     // the debug marker's 24-bit time stamp, or -1
    std::optional<Band> band;     // rows that changed; stripes overlapping them are encoded
    bool keyframe = false;        // every stripe as an IDR picture
    bool paintover = false;       // at the paint-over quality and bitrate
    bool paintover_done = false;  // the last frame of a paint-over burst
};

// A frame handed back to the frame loop once every stripe has read it.
struct ReturnedFrame {
    std::uint64_t slot = 0;
    I420Frame frame;
    // Macroblocks of the whole picture (row by row, as a DamageMap) that a keyframe or
    // paint-over held back by the bitrate cap left coarse; empty when there are none.
    std::vector<std::uint8_t> unfinished;
};

}  // namespace pylk
