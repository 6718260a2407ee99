// What the sound services ask of the platform: the output devices, loopback capture of
// one (what it plays, as 48 kHz float stereo) and rendering into one (48 kHz 16-bit
// mono). One AudioSystem belongs to one thread; nothing in it is shared.
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylk::platform {

struct OutputDeviceEntry {
    std::string name;  // what people see; may be empty
    std::string id;    // what open_output_device takes
};

// Records what an output device plays: interleaved 32-bit float stereo at 48 kHz.
class LoopbackCapture {
public:
    struct Packet {
        const float* data = nullptr;  // frames × 2 samples; null when silent
        std::uint32_t frames = 0;
        bool silent = false;  // the samples are to be taken as zeros
    };

    virtual ~LoopbackCapture() = default;
    virtual common::Result<void> start() = 0;
    // Frames of the next packet; 0 when nothing is ready (never blocks).
    virtual common::Result<std::uint32_t> next_packet_size() = 0;
    // The next packet; it stays valid until release_buffer.
    virtual common::Result<Packet> get_buffer() = 0;
    virtual void release_buffer(std::uint32_t frames) = 0;
    virtual void stop() = 0;
};

// Plays 16-bit mono samples at 48 kHz into an output device. The stream starts only
// with start(); until then what is written fills its buffer.
class RenderClient {
public:
    virtual ~RenderClient() = default;
    // Frames the device buffer holds.
    virtual common::Result<std::uint32_t> buffer_size() = 0;
    // Frames written and not yet played.
    virtual common::Result<std::uint32_t> padding() = 0;
    // Room for `frames` samples, to be filled and handed over with release_buffer.
    virtual common::Result<std::int16_t*> get_buffer(std::uint32_t frames) = 0;
    virtual common::Result<void> release_buffer(std::uint32_t frames) = 0;
    virtual common::Result<void> start() = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    // A capture of what the device plays, initialised, not yet started.
    virtual common::Result<std::unique_ptr<LoopbackCapture>> open_loopback() = 0;
    // A render stream into the device with about `buffer` of room, not yet started.
    virtual common::Result<std::unique_ptr<RenderClient>> open_render(std::chrono::milliseconds buffer) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // The output devices in the system's order; empty when they cannot be listed.
    virtual std::vector<OutputDeviceEntry> list_output_devices() = 0;
    // The device with that id, or the default output device.
    virtual common::Result<std::unique_ptr<OutputDevice>> open_output_device(const std::optional<std::string>& id) = 0;
};

// The system's sound service, seen from the calling thread; `client_name` names it to
// the sound server. Connecting happens on first use, so this never fails.
std::unique_ptr<AudioSystem> create_audio_system(std::string_view client_name);

}  // namespace pylk::platform
