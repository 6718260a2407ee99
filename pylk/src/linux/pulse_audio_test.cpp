// The sound seam against a real PulseAudio server started by each test.
#include "audio/test_recording.h"
#include "mic/mic_out.h"
#include "mic/test_tone_player.h"
#include "platform/audio.h"
#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using pylk::platform::AudioSystem;
using pylk::platform::LoopbackCapture;
using test_support::PulseServer;

// libpulse finds the server through PULSE_SERVER; each test runs in a process of its own.
std::unique_ptr<AudioSystem> system_for(const std::string& address) {
    ::setenv("PULSE_SERVER", address.c_str(), 1);
    return pylk::platform::create_audio_system("pylk test");
}

// Captures from a device and skips the first 100 ms, where a tone may not have begun.
std::vector<float> record(AudioSystem& system, const std::optional<std::string>& id, std::size_t frames) {
    auto device = system.open_output_device(id);
    EXPECT_TRUE(device) << device.error();
    if (!device) return {};
    auto c = (*device)->open_loopback();
    EXPECT_TRUE(c);
    auto started = (*c)->start();
    EXPECT_TRUE(started) << started.error();
    auto samples = pylk::testing::record_frames(**c, frames + 4800);
    (*c)->stop();
    if (samples.empty()) return {};
    return std::vector<float>(samples.begin() + 9600, samples.end());
}

TEST(PulseAudio, ListsSinksInIndexOrderAndCapturesTheChosenOrTheDefaultOne) {
    PulseServer server(PulseServer::Sinks{{"a", "Speakers A"}, {"b", "Speakers B"}, {"desk", "Desk"}}, "desk");
    auto system = system_for(server.address());
    const auto devices = system->list_output_devices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].name, "Speakers A");
    EXPECT_EQ(devices[0].id, "a");
    EXPECT_EQ(devices[1].name, "Speakers B");
    EXPECT_EQ(devices[2].id, "desk");

    auto b = server.play_tone("b", 880);
    auto desk = server.play_tone("desk", 660);
    const struct {
        std::optional<std::string> id;
        double hz;
    } cases[] = {{"b", 880}, {std::nullopt, 660}};
    for (const auto& c : cases) {
        // Poll: the players need a moment before their sound reaches the sink.
        double hz = 0, level = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto samples = record(*system, c.id, 9600);
            ASSERT_FALSE(samples.empty());
            hz = test_support::tone_frequency(samples.data(), samples.size() / 2, 2);
            level = test_support::rms(samples.data(), samples.size());
            if (level > 0.3 && std::abs(hz - c.hz) < 15) break;
        }
        EXPECT_NEAR(hz, c.hz, 15) << c.id.value_or("default");
        EXPECT_NEAR(level, 0.5 / std::sqrt(2.0), 0.03);
    }
}

TEST(PulseAudio, AQuietMonitorIsAnEmptyQueueAndAMissingSinkAnError) {
    PulseServer server(PulseServer::Sinks{{"quiet", "Quiet"}});
    auto system = system_for(server.address());
    auto device = system->open_output_device("quiet");
    ASSERT_TRUE(device) << device.error();
    auto c = (*device)->open_loopback();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->start());
    for (int i = 0; i < 20; ++i) {
        auto size = (*c)->next_packet_size();
        ASSERT_TRUE(size) << size.error();
        if (*size) {
            auto packet = (*c)->get_buffer();
            ASSERT_TRUE(packet);
            (*c)->release_buffer(packet->frames);
        }
        std::this_thread::sleep_for(10ms);
    }
    auto missing = system->open_output_device("nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such entity");
}

// A packet taken and not yet released while the server goes away: the connection's
// end must not wait for it (it would hold the loop's lock while waiting).
TEST(PulseAudio, ACaptureHoldingAPacketFailsWhenTheServerGoes) {
    PulseServer server(PulseServer::Sinks{{"desk", "Desk"}});
    auto system = system_for(server.address());
    auto tone = server.play_tone("desk", 440);
    auto device = system->open_output_device(std::nullopt);
    ASSERT_TRUE(device) << device.error();
    auto c = (*device)->open_loopback();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->start());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<LoopbackCapture::Packet> held;
    while (!held && std::chrono::steady_clock::now() < deadline) {
        auto size = (*c)->next_packet_size();
        ASSERT_TRUE(size) << size.error();
        if (*size == 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        auto packet = (*c)->get_buffer();
        ASSERT_TRUE(packet) << packet.error();
        if (!packet->silent) held = *packet;
        else (*c)->release_buffer(packet->frames);
    }
    ASSERT_TRUE(held);
    server.stop();
    std::optional<std::string> error;
    while (!error && std::chrono::steady_clock::now() < deadline + 60s) {
        if (auto size = (*c)->next_packet_size(); !size) error = size.error();
        std::this_thread::sleep_for(10ms);
    }
    (*c)->release_buffer(held->frames);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    (*c)->stop();
}

TEST(PulseAudio, WithoutAServerNothingIsListedAndOpeningFails) {
    test_support::TempDir dir;
    auto system = system_for("unix:" + (dir / "native").string());
    EXPECT_TRUE(system->list_output_devices().empty());
    auto device = system->open_output_device(std::nullopt);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "Connection refused");
}

// Waits (60 s at most) until the cable's monitor carries 1 kHz.
bool hears_1khz(AudioSystem& system) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto samples = record(system, "cable", 4800);
        if (samples.empty()) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        const double hz = test_support::tone_frequency(samples.data(), samples.size() / 2, 2);
        if (test_support::rms(samples.data(), samples.size()) > 0.1 && std::abs(hz - 1000) < 20) return true;
    }
    return false;
}

TEST(PulseAudio, RenderedSamplesComeOutOfTheSinksMonitorAndFollowItAwayAndBack) {
    PulseServer server(PulseServer::Sinks{{"desk", "Desk"}});
    const int cable = server.load_sink({"cable", "Virtual Audio (test)"});
    auto system = system_for(server.address());
    // PULSE_SERVER is set already: setting it again here would race with libpulse's reads.
    pylk::testing::TonePlayer player("cable");
    ASSERT_TRUE(hears_1khz(*system));

    // Gone: the stream fails instead of moving to the default sink, which stays quiet.
    server.unload_module(cable);
    bool desk_quiet = true;
    for (int i = 0; i < 5; ++i) {
        auto samples = record(*system, "desk", 2400);
        ASSERT_FALSE(samples.empty());
        desk_quiet = desk_quiet && test_support::rms(samples.data(), samples.size()) == 0;
    }
    EXPECT_TRUE(desk_quiet);

    // Back: the next attempt plays again.
    server.load_sink({"cable", "Virtual Audio (test)"});
    EXPECT_TRUE(hears_1khz(*system));
}

}  // namespace
