// The MP4 writer of recordings: one H.264 track, every sample in one chunk, "moov"
// before "mdat", built in memory.
#pragma once

#include "common/result.h"
#include "mp4/recorded_frame.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pylk {

using Bytes = std::vector<std::uint8_t>;

// The file bytes, or "no frames were recorded", "recording doesn't start with a
// keyframe", "keyframe without SPS", "keyframe without PPS", "bad SPS" or
// "recording too large".
common::Result<Bytes> mux_mp4(std::span<const RecordedFrame> frames, std::uint32_t width, std::uint32_t height,
                              std::uint64_t end_ms);

// The NAL units of Annex-B data, each a view into it, without start codes and without
// the zero bytes before a start code.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> data);

// A box: size (payload + 8), type, payload.
Bytes write_box_header(std::string_view type, std::span<const std::uint8_t> payload);
// A full box: version 0, the 24-bit flags, then the payload.
Bytes write_full_box(std::string_view type, std::uint32_t flags, std::span<const std::uint8_t> payload);
// The values as big-endian 32-bit integers, one after the other.
Bytes write_u32_table(std::span<const std::uint32_t> values);

}  // namespace pylk
