#include "mic/mic_out.h"

#include "common/log.h"

#include <array>
#include <cstring>

namespace pylk::mic {
namespace {

using namespace std::chrono_literals;

auto mic_out_log() { return common::log::get("pylk::win::mic"); }

constexpr std::array<const char*, 4> cable_names = {"CABLE Input", "VB-Audio", "Voicemeeter Input", "Virtual Audio"};

struct AttemptEnd {
    std::optional<std::string> error;
    bool stop_loop = false;
};

AttemptEnd play(platform::AudioSystem& system, const std::string& device_id, PlaybackBuffer& buffer,
                std::array<std::int16_t, block_samples>& block, const Sleep& sleep) {
    std::unique_ptr<platform::RenderClient> client;
    {
        auto device = system.open_output_device(device_id);
        if (!device) return {device.error()};
        auto opened = (*device)->open_render(60ms);
        if (!opened) return {opened.error()};
        client = std::move(*opened);
    }
    auto size = client->buffer_size();
    if (!size) return {size.error()};
    // A buffer that never has room for a block would wait forever.
    if (*size < block_samples)
        return {"the granted buffer of " + std::to_string(*size) + " frames is smaller than one 960-frame block"};
    bool stream_started = false;
    for (;;) {
        auto queued = client->padding();
        if (!queued) return {queued.error()};
        const std::uint32_t free = *queued < *size ? *size - *queued : 0;
        if (free < block_samples) {
            if (!stream_started) {
                if (auto started = client->start(); !started) return {started.error()};
                stream_started = true;
            }
            if (!sleep(5ms)) return {std::nullopt, true};
            continue;
        }
        auto room = client->get_buffer(block_samples);
        if (!room) return {room.error()};
        fill_block(buffer, block);
        std::memcpy(*room, block.data(), sizeof block);
        if (auto released = client->release_buffer(block_samples); !released) return {released.error()};
    }
}

std::string quoted_names(const std::vector<platform::OutputDeviceEntry>& devices) {
    std::string out;
    for (const auto& d : devices) {
        if (!out.empty()) out += ", ";
        out += "\"" + d.name + "\"";
    }
    return out;
}

}  // namespace

std::optional<std::string> pick_mic_device(platform::AudioSystem& system, const std::optional<std::string>& requested) {
    const auto devices = system.list_output_devices();
    const platform::OutputDeviceEntry* chosen = nullptr;
    if (requested) {
        for (const auto& d : devices)
            if (d.name == *requested) {
                chosen = &d;
                break;
            }
        if (!chosen)
            for (const auto& d : devices)
                if (d.name.compare(0, requested->size(), *requested) == 0) {
                    chosen = &d;
                    break;
                }
    } else {
        for (const auto& d : devices) {
            for (const char* cable : cable_names)
                if (d.name.find(cable) != std::string::npos) chosen = &d;
            if (chosen) break;
        }
    }
    if (chosen) {
        mic_out_log()->info("microphone: playing into \"{}\"; apps record from its input", chosen->name);
        return chosen->id;
    }
    const std::string what = requested ? "output device \"" + *requested + "\"" : "virtual cable output device";
    mic_out_log()->warn(
        "microphone off: no {} (install a virtual audio cable such as VB-CABLE, or pick one with "
        "--microphone-device). Output devices: {}",
        what, quoted_names(devices));
    return std::nullopt;
}

void run_mic_out_loop(platform::AudioSystem& system, const std::string& device_id, PlaybackBuffer& buffer,
                      const Sleep& sleep) {
    std::array<std::int16_t, block_samples> block{};
    for (;;) {
        auto end = play(system, device_id, buffer, block, sleep);
        if (end.stop_loop) return;
        mic_out_log()->warn("microphone: playback failed ({}); retrying", end.error.value_or("unknown"));
        if (!sleep(2s)) return;
    }
}

}  // namespace pylk::mic
