// Recording through the sound seam in tests: what a capture delivers, silent packets as zeros.
#pragma once

#include "platform/audio.h"

#include <chrono>
#include <thread>
#include <vector>

namespace pylk::testing {

// Interleaved stereo samples of `frames` frames; empty when the capture fails or has not
// delivered them within 60 s.
inline std::vector<float> record_frames(platform::LoopbackCapture& capture, std::size_t frames) {
    using namespace std::chrono_literals;
    std::vector<float> out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (out.size() < frames * 2) {
        if (std::chrono::steady_clock::now() > deadline) return {};
        auto size = capture.next_packet_size();
        if (!size) return {};
        if (*size == 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        auto packet = capture.get_buffer();
        if (!packet) return {};
        const std::size_t n = std::size_t{packet->frames} * 2;
        if (packet->silent) out.insert(out.end(), n, 0.0f);
        else if (n > 0) out.insert(out.end(), packet->data, packet->data + n);
        capture.release_buffer(packet->frames);
    }
    out.resize(frames * 2);
    return out;
}

}  // namespace pylk::testing
