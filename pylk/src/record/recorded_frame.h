// One frame a recording keeps: the video message as the encode thread made it,
// shared with every viewer's queue, and where its NAL units start in it.
#pragma once

#include "hub/out_queue.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace pylk {

struct RecordedFrame {
    SharedBytes message;  // the whole message (its bytes from `offset` on are the NAL units)
    std::size_t offset = 0;
    std::uint64_t time_ms = 0;  // capture time since the recording started
    bool keyframe = false;

    // The Annex-B NAL units of the frame.
    std::span<const std::uint8_t> data() const {
        if (!message || offset >= message->size()) return {};
        return std::span<const std::uint8_t>(*message).subspan(offset);
    }
};

}  // namespace pylk
