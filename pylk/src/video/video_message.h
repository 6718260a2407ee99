// The Video message (binary WebSocket message kind 1): a 16-byte header in front of
// the Annex-B NAL units of one stripe of one frame. Multi-byte fields are big-endian.
//
//   0      kind = 1
//   1      flags: bit 0 this stripe is an IDR picture, bit 1 paint-over frame
//   2..5   frame number (the first frame of an encode thread is 1)
//   6..9   pipe: capture-to-send time in 0.1 ms, or wall-clock ms with a debug marker
//   10     stripe index (0 = top)
//   11     stripe count of the stream
//   12     parts: messages that make up this frame
//   13     0
//   14..15 the stripe's first row (low 16 bits)
#pragma once

#include "hub/hub.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace pylk {

inline constexpr std::uint8_t video_message_kind = 1;

struct VideoHeader {
    bool key = false;
    bool paintover = false;
    std::uint32_t frame = 0;
    std::uint32_t pipe = 0;
    std::uint8_t stripe = 0;
    std::uint8_t stripe_count = 0;
    std::uint8_t parts = 0;
    std::uint16_t top = 0;
    bool operator==(const VideoHeader&) const = default;
};

void write_video_header(std::span<std::uint8_t, 16> out, const VideoHeader& header);

// The header of a Video message; nothing when it is too short or of another kind.
std::optional<VideoHeader> read_video_header(std::span<const std::uint8_t> message);

// The pipe field: capture-to-send time in 0.1 ms, saturating; with a debug marker
// (marker >= 0) the wall-clock milliseconds since the Unix epoch, modulo 2^32.
std::uint32_t pipe_field(Clock::time_point captured_at, Clock::time_point now, std::int64_t marker,
                         std::chrono::system_clock::time_point wall_now);

// One stripe's share of the target bitrate. Each stripe gets about twice its even
// share, because motion is rarely spread evenly over the picture; a paint-over frame
// doubles it again so that sharpening finishes quickly.
std::uint32_t stripe_kbps(std::uint32_t target_kbps, std::size_t stripes, bool paintover);

}  // namespace pylk
