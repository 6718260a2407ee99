// A sound system for tests: scripted devices, capture packets and a render device
// that plays as fast as the test's clock says.
#pragma once

#include "platform/audio.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pylk::testing {

struct FakeAudioState {
    std::vector<platform::OutputDeviceEntry> devices;
    std::vector<std::optional<std::string>> opened;  // ids asked of open_output_device
    std::optional<std::string> open_error;           // set: opening fails with it

    // Capture: packets handed out one per get_buffer; an empty `samples` with frames
    // set is a silent packet.
    struct CapturePacket {
        std::vector<float> samples;
        std::uint32_t frames = 0;
        bool silent = false;
    };
    std::deque<CapturePacket> packets;
    std::optional<std::string> capture_error;  // next_packet_size fails with it
    int captures_started = 0, captures_stopped = 0;

    // Render: a device of `render_frames` that plays `played_per_sleep` frames each
    // time the loop sleeps (the test calls play()).
    std::uint32_t render_frames = 2880;
    std::uint32_t render_queued = 0;
    int render_starts = 0;
    std::vector<std::int16_t> rendered;  // every sample written, in order
    std::vector<std::uint32_t> rendered_at_start;

    void play(std::uint32_t frames) { render_queued = frames >= render_queued ? 0 : render_queued - frames; }
};

class FakeCapture final : public platform::LoopbackCapture {
public:
    explicit FakeCapture(FakeAudioState& s) : s_(s) {}
    common::Result<void> start() override {
        ++s_.captures_started;
        return {};
    }
    common::Result<std::uint32_t> next_packet_size() override {
        if (s_.capture_error) return common::make_error(*s_.capture_error);
        return s_.packets.empty() ? 0u : s_.packets.front().frames;
    }
    common::Result<Packet> get_buffer() override {
        current_ = std::move(s_.packets.front());
        s_.packets.pop_front();
        return Packet{current_.silent ? nullptr : current_.samples.data(), current_.frames, current_.silent};
    }
    void release_buffer(std::uint32_t) override {}
    void stop() override { ++s_.captures_stopped; }

private:
    FakeAudioState& s_;
    FakeAudioState::CapturePacket current_;
};

class FakeRender final : public platform::RenderClient {
public:
    explicit FakeRender(FakeAudioState& s) : s_(s), room_(s.render_frames) {}
    common::Result<std::uint32_t> buffer_size() override { return s_.render_frames; }
    common::Result<std::uint32_t> padding() override { return s_.render_queued; }
    common::Result<std::int16_t*> get_buffer(std::uint32_t frames) override {
        room_.assign(frames, 0x5555);  // garbage the loop must overwrite
        return room_.data();
    }
    common::Result<void> release_buffer(std::uint32_t frames) override {
        s_.rendered.insert(s_.rendered.end(), room_.begin(), room_.begin() + frames);
        s_.render_queued += frames;
        return {};
    }
    common::Result<void> start() override {
        ++s_.render_starts;
        s_.rendered_at_start.push_back(s_.render_queued);
        return {};
    }

private:
    FakeAudioState& s_;
    std::vector<std::int16_t> room_;
};

class FakeDevice final : public platform::OutputDevice {
public:
    explicit FakeDevice(FakeAudioState& s) : s_(s) {}
    common::Result<std::unique_ptr<platform::LoopbackCapture>> open_loopback() override {
        return std::unique_ptr<platform::LoopbackCapture>(std::make_unique<FakeCapture>(s_));
    }
    common::Result<std::unique_ptr<platform::RenderClient>> open_render(std::chrono::milliseconds) override {
        return std::unique_ptr<platform::RenderClient>(std::make_unique<FakeRender>(s_));
    }

private:
    FakeAudioState& s_;
};

class FakeAudioSystem final : public platform::AudioSystem {
public:
    explicit FakeAudioSystem(FakeAudioState& s) : s_(s) {}
    std::vector<platform::OutputDeviceEntry> list_output_devices() override { return s_.devices; }
    common::Result<std::unique_ptr<platform::OutputDevice>> open_output_device(
        const std::optional<std::string>& id) override {
        s_.opened.push_back(id);
        if (s_.open_error) return common::make_error(*s_.open_error);
        return std::unique_ptr<platform::OutputDevice>(std::make_unique<FakeDevice>(s_));
    }

private:
    FakeAudioState& s_;
};

}  // namespace pylk::testing
