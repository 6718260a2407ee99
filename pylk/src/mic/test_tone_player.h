// The thread "mic-out" for tests: on a thread of its own, with its own sound system, fed a
// 1 kHz tone as a talking viewer would, until the player is destroyed.
#pragma once

#include "mic/mic_out.h"

#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace pylk::testing {

class TonePlayer {
public:
    explicit TonePlayer(std::string device_id)
        : thread_([this, id = std::move(device_id)] {
              auto system = platform::create_audio_system("pylk test player");
              mic::run_mic_out_loop(*system, id, buffer_, [this](std::chrono::milliseconds d) {
                  feed();
                  std::this_thread::sleep_for(d);
                  return !stop_;
              });
          }) {}
    ~TonePlayer() {
        stop_ = true;
        thread_.join();
    }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

private:
    // Keeps about 60 ms queued.
    void feed() {
        std::size_t queued;
        {
            std::lock_guard lock(buffer_.lock);
            queued = buffer_.samples.size();
        }
        if (queued >= 2880) return;
        std::vector<std::int16_t> tone(960);
        for (auto& s : tone)
            s = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * double(phase_++) / 48000));
        mic::push_playback(buffer_, tone);
    }

    mic::PlaybackBuffer buffer_;
    std::atomic<bool> stop_{false};
    std::uint64_t phase_ = 0;
    std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace pylk::testing
