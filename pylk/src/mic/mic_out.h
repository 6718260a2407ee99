// The thread "mic-out": plays the PlaybackBuffer into the chosen output device in
// 20 ms blocks, silence when it runs dry, and starts over 2 s after any failure.
#pragma once

#include "mic/playback_buffer.h"
#include "platform/audio.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pylk::mic {

// Waits for the given time; false ends the loop (tests), true goes on.
using Sleep = std::function<bool(std::chrono::milliseconds)>;

// The device to play the microphone into: the one named exactly, else the first whose
// name begins with the request; without a request the first virtual cable. Logged.
std::optional<std::string> pick_mic_device(platform::AudioSystem& system, const std::optional<std::string>& requested);

// Runs device attempts until `sleep` says to stop (in production: forever).
void run_mic_out_loop(platform::AudioSystem& system, const std::string& device_id, PlaybackBuffer& buffer,
                      const Sleep& sleep);

}  // namespace pylk::mic
