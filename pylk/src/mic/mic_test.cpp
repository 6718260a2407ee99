#include "audio/fake_audio.h"
#include "mic/mic_out.h"
#include "mic/mic_session.h"
#include "mic/playback_buffer.h"
#include "video/log_capture_test.h"
#include "video/test_viewers.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <numeric>

namespace pylk::mic {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioState;
using testing::FakeAudioSystem;

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t first = 1) {
    std::vector<std::int16_t> out(n);
    std::iota(out.begin(), out.end(), first);
    return out;
}

std::size_t queued(PlaybackBuffer& b) {
    std::lock_guard lock(b.lock);
    return b.samples.size();
}

TEST(PushPlayback, KeepsTheNewest5760SamplesAndCountsTheRest) {
    PlaybackBuffer b;
    push_playback(b, ramp(5760));
    push_playback(b, ramp(1240, 5761));
    EXPECT_EQ(b.samples.size(), 5760u);
    EXPECT_EQ(b.dropped, 1240u);
    EXPECT_EQ(b.samples.front(), 1241);
    EXPECT_EQ(b.samples.back(), 7000);
    // One push beyond the limit by itself.
    PlaybackBuffer c;
    push_playback(c, ramp(6000));
    EXPECT_EQ(c.samples.size(), 5760u);
    EXPECT_EQ(c.dropped, 240u);
    EXPECT_EQ(c.samples.front(), 241);
}

TEST(FillBlock, WaitsFor40msThenDrainsAndCountsUnderruns) {
    const struct {
        bool primed;
        std::size_t queued;
        std::size_t taken;  // from the queue into the block's start
        bool primed_after;
        std::uint64_t underruns;
    } cases[] = {
        {false, 0, 0, false, 0},      // collecting: silence
        {false, 1919, 0, false, 0},   // one short of the threshold
        {false, 1920, 960, true, 0},  // the threshold starts playback
        {true, 960, 960, true, 0},    // exactly one block is no underrun
        {true, 959, 959, false, 1},   // short: padded, counted, collecting again
        {true, 0, 0, false, 1},      {true, 5000, 960, true, 0},
    };
    for (const auto& c : cases) {
        PlaybackBuffer b;
        b.primed = c.primed;
        push_playback(b, ramp(c.queued));
        std::array<std::int16_t, block_samples> block;
        block.fill(0x5555);
        fill_block(b, block);
        SCOPED_TRACE(std::to_string(c.queued) + (c.primed ? " primed" : ""));
        for (std::size_t i = 0; i < block_samples; ++i)
            ASSERT_EQ(block[i], i < c.taken ? static_cast<std::int16_t>(i + 1) : 0) << i;
        EXPECT_EQ(b.samples.size(), c.queued - c.taken);
        EXPECT_EQ(b.primed, c.primed_after);
        EXPECT_EQ(b.underruns, c.underruns);
    }
}

std::shared_ptr<const std::vector<std::uint8_t>> le_bytes(const std::vector<std::int16_t>& samples,
                                                          bool odd_byte = false) {
    std::vector<std::uint8_t> out;
    for (auto s : samples) {
        out.push_back(static_cast<std::uint8_t>(s & 0xff));
        out.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
    }
    if (odd_byte) out.push_back(0x7f);
    return make_shared_bytes(std::move(out));
}

class MicFixture : public ::testing::Test {
protected:
    void SetUp() override {
        hub = new_hub().value();
        a.emplace(testing::add_viewer(*hub, io, false));
        b.emplace(testing::add_viewer(*hub, io, false));
        session = std::move(MicSession::create(hub, buffer).value());
    }
    std::vector<std::string> texts(testing::TestViewer& v) {
        std::vector<std::string> out;
        for (auto& m : v.take()) out.push_back(m.text);
        return out;
    }
    void pcm(std::uint64_t client, const std::vector<std::int16_t>& samples, bool odd = false) {
        session->handle(mic::Pcm{client, le_bytes(samples, odd)});
    }

    testing::LogCapture log{"pylk::mic"};
    boost::asio::io_context io;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<PlaybackBuffer> buffer = std::make_shared<PlaybackBuffer>();
    std::optional<testing::TestViewer> a, b;
    std::unique_ptr<MicSession> session;
};

const std::string mic_on = R"({"t":"mic","on":true})";
const std::string mic_off = R"({"t":"mic","on":false})";

TEST_F(MicFixture, TheNewestOnTakesOverAndOnlyTheOwnerIsHeard) {
    const auto A = a->subscriber->id, B = b->subscriber->id;
    pcm(A, ramp(10));  // nobody owns it yet
    EXPECT_EQ(queued(*buffer), 0u);
    session->handle(mic::On{A});
    EXPECT_EQ(texts(*a), std::vector<std::string>{mic_on});
    pcm(A, ramp(10));
    EXPECT_EQ(queued(*buffer), 10u);

    session->handle(mic::On{B});
    EXPECT_EQ(texts(*a), std::vector<std::string>{mic_off});
    EXPECT_EQ(texts(*b), std::vector<std::string>{mic_on});
    EXPECT_EQ(queued(*buffer), 0u);  // the takeover empties the queue
    pcm(A, ramp(10));
    session->handle(mic::Off{A});  // the old owner's later off changes nothing
    pcm(B, ramp(7));
    EXPECT_EQ(queued(*buffer), 7u);
    EXPECT_EQ(log.text().find("microphone off"), std::string::npos) << log.text();

    session->handle(mic::Off{B});
    EXPECT_EQ(queued(*buffer), 0u);
    EXPECT_TRUE(texts(*b).empty());  // no message: the viewer switched off itself
    pcm(B, ramp(7));
    EXPECT_EQ(queued(*buffer), 0u);
    // The seconds depend on the machine's pace; the rest is fixed.
    const auto text = log.text();
    const auto at = text.find("info pylk::mic: microphone off (client " + std::to_string(B) + ", ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(" s, 0 ms dropped, 0 underruns)", at), std::string::npos) << text;
}

TEST_F(MicFixture, PcmTakesWholeSamplesUpTo5760) {
    const auto A = a->subscriber->id;
    session->handle(mic::On{A});
    const struct {
        std::size_t samples;
        bool odd;
        std::size_t queued;
    } cases[] = {{1, true, 1}, {0, true, 0}, {10000, false, 5760}, {2, false, 2}};
    for (const auto& c : cases) {
        reset_playback(*buffer);
        pcm(A, ramp(c.samples), c.odd);  // 3 bytes, 1 byte, 20,000 bytes, 4 bytes
        std::lock_guard lock(buffer->lock);
        ASSERT_EQ(buffer->samples.size(), c.queued) << c.samples;
        if (c.queued) {
            EXPECT_EQ(buffer->samples.front(), 1);
            EXPECT_EQ(buffer->samples.back(), static_cast<std::int16_t>(c.queued));
        }
        EXPECT_EQ(buffer->dropped, 0u);
    }
    pcm(A, {-2, 32767, -32768});
    std::lock_guard lock(buffer->lock);
    EXPECT_EQ(std::vector<std::int16_t>(buffer->samples.end() - 3, buffer->samples.end()),
              (std::vector<std::int16_t>{-2, 32767, -32768}));
}

TEST_F(MicFixture, TheOffSummaryReportsDroppedMillisecondsAndUnderruns) {
    const auto A = a->subscriber->id;
    session->handle(mic::On{A});
    pcm(A, ramp(5760));
    pcm(A, ramp(1240));
    {
        std::lock_guard lock(buffer->lock);
        buffer->underruns = 3;
        buffer->primed = true;
    }
    session->handle(mic::Off{A});
    EXPECT_NE(log.text().find(", 25 ms dropped, 3 underruns)"), std::string::npos) << log.text();
    std::lock_guard lock(buffer->lock);
    EXPECT_EQ(buffer->dropped, 0u);
    EXPECT_EQ(buffer->underruns, 0u);
    EXPECT_FALSE(buffer->primed);
}

TEST_F(MicFixture, ARepeatedOnStartsOverWithoutASummary) {
    const auto A = a->subscriber->id;
    session->handle(mic::On{A});
    pcm(A, ramp(100));
    buffer->primed = true;
    session->handle(mic::On{A});
    EXPECT_EQ((texts(*a)), (std::vector<std::string>{mic_on, mic_on}));
    EXPECT_EQ(queued(*buffer), 0u);
    EXPECT_FALSE(buffer->primed);
    const auto text = log.text();
    EXPECT_EQ(text.find("microphone off"), std::string::npos) << text;
    EXPECT_NE(text.find("info pylk::mic: microphone on (client " + std::to_string(A) + ")"), std::string::npos);
}

TEST_F(MicFixture, OpusPacketsAreDecodedAndBadOnesSkipped) {
    const auto A = a->subscriber->id;
    session->handle(mic::On{A});
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<std::int16_t> tone(960);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
    std::vector<std::uint8_t> packet(4000);
    const int n = opus_encode(encoder, tone.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    opus_encoder_destroy(encoder);
    ASSERT_GT(n, 0);
    packet.resize(static_cast<std::size_t>(n));
    session->handle(mic::Opus{A, make_shared_bytes(packet)});
    EXPECT_EQ(queued(*buffer), 960u);
    session->handle(mic::Opus{A, make_shared_bytes({0xff, 0xff, 0xff})});  // does not decode
    EXPECT_EQ(queued(*buffer), 960u);
    session->handle(mic::Opus{A, make_shared_bytes(packet)});
    EXPECT_EQ(queued(*buffer), 1920u);
}

TEST(PickMicDevice, ExactNameThenPrefixThenTheFirstCable) {
    const std::vector<platform::OutputDeviceEntry> devices = {{"Speakers", "spk"},
                                                              {"CABLE Input (VB-Audio Virtual Cable)", "cable1"},
                                                              {"CABLE", "cable-exact"},
                                                              {"Headset Virtual Audio (pylk microphone)", "virt"},
                                                              {"Voicemeeter Input", "vm"}};
    const struct {
        std::vector<platform::OutputDeviceEntry> devices;
        std::optional<std::string> requested;
        std::optional<std::string> chosen;
        std::string log;
    } cases[] = {
        {devices, "CABLE", "cable-exact",
         "info pylk::win::mic: microphone: playing into \"CABLE\"; apps record from its input"},
        {{devices[0], devices[1]}, "CABLE", "cable1", "playing into \"CABLE Input (VB-Audio Virtual Cable)\""},
        {devices, "cable", std::nullopt,
         "warning pylk::win::mic: microphone off: no output device \"cable\" (install a virtual audio cable such as "
         "VB-CABLE, or pick one with --microphone-device). Output devices: \"Speakers\", \"CABLE Input (VB-Audio "
         "Virtual Cable)\", \"CABLE\", \"Headset Virtual Audio (pylk microphone)\", \"Voicemeeter Input\""},
        {devices, std::nullopt, "cable1", "playing into \"CABLE Input (VB-Audio Virtual Cable)\""},
        {{devices[0], devices[3]}, std::nullopt, "virt", "playing into \"Headset Virtual Audio (pylk microphone)\""},
        {{devices[0]},
         std::nullopt,
         std::nullopt,
         "microphone off: no virtual cable output device (install a virtual audio cable such as VB-CABLE, or pick "
         "one with --microphone-device). Output devices: \"Speakers\""},
        {{}, std::nullopt, std::nullopt, "--microphone-device). Output devices: \n"},
    };
    for (const auto& c : cases) {
        testing::LogCapture log({"pylk::win::mic"});
        FakeAudioState state;
        state.devices = c.devices;
        FakeAudioSystem system(state);
        EXPECT_EQ(pick_mic_device(system, c.requested), c.chosen) << c.requested.value_or("(none)");
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

// Runs the render loop; each sleep of 5 ms plays `played` frames and calls `on_sleep`.
struct RenderRun {
    FakeAudioState state;
    PlaybackBuffer buffer;
    std::vector<std::chrono::milliseconds> sleeps;

    void run(std::size_t max_sleeps, std::uint32_t played, const std::function<void(RenderRun&)>& on_sleep = {}) {
        FakeAudioSystem system(state);
        run_mic_out_loop(system, "cable", buffer, [&](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            state.play(played);
            if (on_sleep) on_sleep(*this);
            return sleeps.size() < max_sleeps;
        });
    }
};

TEST(MicOut, StartsOnceTheDeviceBufferIsFullAndPlaysSilenceUntil40msHaveCollected) {
    RenderRun r;
    push_playback(r.buffer, ramp(1919));
    r.run(4, 960, [](RenderRun& r) {
        if (r.sleeps.size() == 2) push_playback(r.buffer, ramp(1, 1920));
    });
    // 2880 frames of silence fill the device before it starts, once.
    EXPECT_EQ(r.state.render_starts, 1);
    EXPECT_EQ(r.state.rendered_at_start, std::vector<std::uint32_t>{2880});
    ASSERT_GE(r.state.rendered.size(), 2880u + 960u * 3);
    EXPECT_TRUE(std::all_of(r.state.rendered.begin(), r.state.rendered.begin() + 2880 + 960,
                            [](std::int16_t s) { return s == 0; }));
    // With 1920 queued the queue plays in order.
    for (std::size_t i = 0; i < 1920; ++i)
        ASSERT_EQ(r.state.rendered[2880 + 960 + i], static_cast<std::int16_t>(i + 1));
    EXPECT_EQ(r.state.opened, (std::vector<std::optional<std::string>>{"cable"}));
    EXPECT_EQ(r.buffer.underruns, 0u);
}

TEST(MicOut, AShortQueueIsOneUnderrunThenSilence) {
    RenderRun r;
    r.buffer.primed = true;
    push_playback(r.buffer, ramp(1000));
    r.run(4, 960);
    // 960 played, then 40 and silence (one underrun), then silence without counting.
    ASSERT_GE(r.state.rendered.size(), 4u * 960);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(r.state.rendered[i], static_cast<std::int16_t>(i + 1));
    EXPECT_TRUE(
        std::all_of(r.state.rendered.begin() + 1000, r.state.rendered.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(r.buffer.underruns, 1u);
    EXPECT_FALSE(r.buffer.primed);
}

TEST(MicOut, AFailedAttemptIsLoggedAndRetriedAfter2Seconds) {
    const struct {
        std::uint32_t granted;
        std::optional<std::string> open_error;
        std::string text;
    } cases[] = {
        {2880, "No such entity", "microphone: playback failed (No such entity); retrying"},
        {959, std::nullopt,
         "microphone: playback failed (the granted buffer of 959 frames is smaller than one 960-frame block); "
         "retrying"},
    };
    for (const auto& c : cases) {
        testing::LogCapture log({"pylk::win::mic"});
        RenderRun r;
        r.state.render_frames = c.granted;
        r.state.open_error = c.open_error;
        r.run(3, 960, [](RenderRun& r) {
            r.state.open_error.reset();
            r.state.render_frames = 2880;
        });
        EXPECT_NE(log.text().find("warning pylk::win::mic: " + c.text), std::string::npos) << log.text();
        ASSERT_GE(r.sleeps.size(), 2u);
        EXPECT_EQ(r.sleeps[0], 2000ms);
        EXPECT_EQ(r.sleeps[1], 5ms);  // the next attempt plays
        EXPECT_EQ(r.state.render_starts, 1);
    }
}

}  // namespace
}  // namespace pylk::mic
