// System sound to Opus: 10 ms frames of 48 kHz 16-bit stereo, each sent as one Audio
// message (kind 2) to every viewer with audio on. All-zero frames are never encoded.
#pragma once

#include "common/result.h"
#include "hub/hub.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct OpusEncoder;

namespace pylk::audio {

inline constexpr std::uint8_t audio_kind = 2;
inline constexpr std::size_t frame_samples = 960;  // 480 stereo frames, 10 ms

// A captured float sample as a 16-bit one: clamped to [-1, 1], scaled by 32767 and
// truncated toward zero. NaN counts as 0 (casting it would be undefined).
std::int16_t to_sample16(float x);

class AudioEncoder {
public:
    // Fails with "opus init failed: <code>".
    static common::Result<std::unique_ptr<AudioEncoder>> create(std::int32_t bitrate);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Samples short of a full frame.
    std::size_t pending() const { return samples_.size(); }
    // Forgets them (at the end of every capture).
    void clear_pending() { samples_.clear(); }

    // Appends `count` interleaved samples (zeros when `samples` is null), then encodes
    // and sends every full frame.
    void push(Hub& hub, const float* samples, std::size_t count);

private:
    explicit AudioEncoder(OpusEncoder* encoder);
    void send_frame(Hub& hub, const std::int16_t* frame);

    std::vector<std::int16_t> samples_;
    std::array<unsigned char, 4000> output_{};
    OpusEncoder* encoder_;
};

}  // namespace pylk::audio
