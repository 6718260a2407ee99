// The viewer's microphone on its way to the output device: 16-bit mono samples at
// 48 kHz, written by the thread "mic", played by "mic-out", under one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

namespace pylk::mic {

inline constexpr std::size_t queue_limit = 5760;      // 120 ms
inline constexpr std::size_t block_samples = 960;     // 20 ms, one write to the device
inline constexpr std::size_t start_threshold = 1920;  // 40 ms collected before playing

struct PlaybackBuffer {
    std::mutex lock;
    std::deque<std::int16_t> samples;
    std::uint64_t dropped = 0;    // samples thrown away because the queue was full
    std::uint64_t underruns = 0;  // blocks that found fewer samples than they needed
    bool primed = false;          // playing from the queue (else collecting)
};

// Appends, then keeps only the newest queue_limit samples, counting the rest as dropped.
void push_playback(PlaybackBuffer& buffer, std::span<const std::int16_t> samples);

// Empties the queue (and its memory) and resets the counters and `primed`; the
// counters as they were.
struct PlaybackFigures {
    std::uint64_t dropped = 0;
    std::uint64_t underruns = 0;
};
PlaybackFigures reset_playback(PlaybackBuffer& buffer);

// Fills one output block: silence while collecting, else the oldest samples, padded
// with silence and counted as an underrun when the queue runs short.
void fill_block(PlaybackBuffer& buffer, std::span<std::int16_t, block_samples> block);

}  // namespace pylk::mic
