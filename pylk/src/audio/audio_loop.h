// The thread "audio": idle while nobody listens, capturing the chosen output device by
// loopback while someone does, retrying 2 s after every failure (a run of the same
// failure is logged once, and again each minute it lasts).
#pragma once

#include "audio/audio_encoder.h"
#include "hub/hub.h"
#include "platform/audio.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pylk::audio {

// Waits for the given time; false ends the loop (tests), true goes on.
using Sleep = std::function<bool(std::chrono::milliseconds)>;

// None for "" and "output.monitor" (the default device), else the name as given.
std::optional<std::string> device_wish(const std::string& device_name);

// The id of the first device whose name begins with the wish (byte-wise, case
// sensitive); none when nothing matches.
std::optional<std::string> match_output_device(const std::vector<platform::OutputDeviceEntry>& devices,
                                               const std::string& wish);

// True when some viewer has audio on.
bool anyone_listening(Hub& hub);

// Runs until `sleep` says to stop (in production: forever).
void run_audio_loop(AudioEncoder& encoder, platform::AudioSystem& system, Hub& hub,
                    const std::optional<std::string>& wish, const Sleep& sleep);

}  // namespace pylk::audio
