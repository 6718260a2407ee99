#include "audio/audio_encoder.h"
#include "audio/audio_loop.h"
#include "audio/fake_audio.h"
#include "video/log_capture_test.h"
#include "video/test_viewers.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <limits>
#include <sstream>
#include <numbers>

namespace pylk::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioState;
using testing::FakeAudioSystem;

// A stereo tone of `frames` frames at `hz`, continuing at frame `start`.
std::vector<float> tone(std::uint32_t frames, double hz = 440, std::uint32_t start = 0, float level = 0.5f) {
    std::vector<float> out;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float v = level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * (start + i) / 48000.0));
        out.push_back(v);
        out.push_back(v);
    }
    return out;
}

// Decodes one Audio message into its stereo frames.
std::vector<std::int16_t> decode(OpusDecoder* decoder, const OutMessage& m) {
    std::vector<std::int16_t> pcm(5760 * 2);
    EXPECT_EQ(m.kind, OutMessage::Kind::Binary);
    EXPECT_EQ(m.binary->at(0), audio_kind);
    const int n =
        opus_decode(decoder, m.binary->data() + 1, static_cast<opus_int32>(m.binary->size() - 1), pcm.data(), 5760, 0);
    pcm.resize(n > 0 ? static_cast<std::size_t>(n) * 2 : 0);
    return pcm;
}

TEST(ToSample16, ClampsScalesAndTruncatesTowardZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {{1.5f, 32767},   {1.0f, 32767},
                 {-1.0f, -32767}, {-7.0f, -32767},
                 {-0.00002f, 0},  {0.5f, 16383},
                 {-0.5f, -16383}, {nan, 0},
                 {-nan, 0},       {std::numeric_limits<float>::infinity(), 32767}};
    for (const auto& c : cases) EXPECT_EQ(to_sample16(c.in), c.out) << c.in;
}

class EncoderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        hub = new_hub().value();
        listener.emplace(testing::add_viewer(*hub, io, false));
        listener->subscriber->audio = true;
        second.emplace(testing::add_viewer(*hub, io, false));
        second->subscriber->audio = true;
        deaf.emplace(testing::add_viewer(*hub, io, false));
        encoder = std::move(AudioEncoder::create(128000).value());
        int error = 0;
        decoder = opus_decoder_create(48000, 2, &error);
        ASSERT_EQ(error, OPUS_OK);
    }
    void TearDown() override { opus_decoder_destroy(decoder); }

    boost::asio::io_context io;
    std::shared_ptr<Hub> hub;
    std::optional<testing::TestViewer> listener, second, deaf;
    std::unique_ptr<AudioEncoder> encoder;
    OpusDecoder* decoder = nullptr;
};

TEST_F(EncoderFixture, PacketsBecomeWhole10msFramesSharedByEveryListener) {
    auto first = tone(700);
    encoder->push(*hub, first.data(), first.size());
    EXPECT_EQ(encoder->pending(), 440u);
    auto a = listener->take();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(decode(decoder, a[0]).size(), 960u);

    auto rest = tone(260, 440, 700);
    encoder->push(*hub, rest.data(), rest.size());
    EXPECT_EQ(encoder->pending(), 0u);
    auto b = listener->take();
    ASSERT_EQ(b.size(), 1u);

    // One buffer for every listener, none for a viewer with audio off.
    auto others = second->take();
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].binary.get(), a[0].binary.get());
    EXPECT_EQ(others[1].binary.get(), b[0].binary.get());
    EXPECT_TRUE(deaf->take().empty());
}

TEST_F(EncoderFixture, DigitalSilenceIsNeverSent) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> zeros(960, 0.0f), nans(960, nan), tiny(960, 0.00002f);
    encoder->push(*hub, zeros.data(), zeros.size());
    encoder->push(*hub, nullptr, 960);  // a packet flagged silent
    encoder->push(*hub, nans.data(), nans.size());
    encoder->push(*hub, tiny.data(), tiny.size());  // below one step: zeros too
    EXPECT_TRUE(listener->take().empty());
    EXPECT_EQ(encoder->pending(), 0u);

    auto sound = tone(480);
    encoder->push(*hub, sound.data(), sound.size());
    EXPECT_EQ(listener->take().size(), 1u);
}

TEST_F(EncoderFixture, ATonesFrequencySurvivesTheEncoder) {
    // 20 frames of 1 kHz; the last decoded frame crosses zero about 20 times per 10 ms.
    std::vector<std::int16_t> last;
    for (std::uint32_t f = 0; f < 20; ++f) {
        auto t = tone(480, 1000, f * 480);
        encoder->push(*hub, t.data(), t.size());
        for (auto& m : listener->take()) last = decode(decoder, m);
    }
    ASSERT_EQ(last.size(), 960u);
    int crossings = 0;
    for (std::size_t i = 2; i < last.size(); i += 2) crossings += (last[i - 2] < 0) != (last[i] < 0);
    EXPECT_NEAR(crossings, 20, 2);
}

TEST(DeviceWish, EmptyAndMonitorMeanTheDefault) {
    EXPECT_EQ(device_wish(""), std::nullopt);
    EXPECT_EQ(device_wish("output.monitor"), std::nullopt);
    EXPECT_EQ(device_wish("Speakers"), "Speakers");
    EXPECT_EQ(device_wish("output.monitor2"), "output.monitor2");
}

// Runs the loop with one listener until `sleeps` sleeps have passed; `on_sleep` may
// change the state in between.
struct LoopRun {
    boost::asio::io_context io;  // outlives the Hub's queues
    FakeAudioState state;
    std::shared_ptr<Hub> hub = new_hub().value();
    testing::TestViewer viewer = testing::add_viewer(*hub, io, false);
    std::vector<std::chrono::milliseconds> sleeps;
    std::unique_ptr<AudioEncoder> encoder = std::move(AudioEncoder::create(64000).value());

    void run(const std::optional<std::string>& wish, std::size_t max_sleeps,
             const std::function<void(LoopRun&)>& on_sleep = {}) {
        FakeAudioSystem system(state);
        run_audio_loop(*encoder, system, *hub, wish, [&](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            if (on_sleep) on_sleep(*this);
            return sleeps.size() < max_sleeps;
        });
    }
};

TEST(AudioLoop, ChoosesTheFirstDeviceWhoseNameBeginsWithTheWish) {
    const struct {
        std::optional<std::string> wish;
        std::optional<std::string> opened;
        bool warned;
    } cases[] = {
        {"Speakers", "a", false},          // two devices begin with it: the first in order
        {"Speakers B (USB)", "b", false},  // a name equal to the wish matches
        {"speakers", std::nullopt, true},  // case-sensitive: nothing matches, the default
        {"Speakers B (USB) x", std::nullopt, true},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        testing::LogCapture log({"pylk::win::audio"});
        LoopRun r;
        r.state.devices = {{"Speakers A", "a"}, {"Speakers B (USB)", "b"}, {"Desk", "d"}};
        r.viewer.subscriber->audio = true;
        r.run(c.wish, 1);
        ASSERT_EQ(r.state.opened.size(), 1u) << c.wish.value_or("(none)");
        EXPECT_EQ(r.state.opened[0], c.opened) << c.wish.value_or("(none)");
        const bool warned = log.text().find("no output device \"" + c.wish.value_or("") +
                                            "\"; capturing the default one") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << log.text();
    }
}

TEST(AudioLoop, CapturesOnlyWhileSomeoneListensAndEmptiesPendingSamplesAtTheEnd) {
    testing::LogCapture log({"pylk::win::audio"});
    LoopRun r;
    r.state.packets.push_back({tone(700), 700});
    r.run(std::nullopt, 8, [](LoopRun& r) {
        // Idle twice, then a listener for two capture polls, then nobody again.
        const auto n = r.sleeps.size();
        if (n == 2) r.viewer.subscriber->audio = true;
        if (n == 4) r.viewer.subscriber->audio = false;
    });
    const std::vector<std::chrono::milliseconds> expected = {200ms, 200ms, 10ms, 10ms, 200ms, 200ms, 200ms, 200ms};
    EXPECT_EQ(r.sleeps, expected);
    EXPECT_EQ(r.state.captures_started, 1);
    EXPECT_EQ(r.state.captures_stopped, 1);
    EXPECT_EQ(r.viewer.take().size(), 1u);
    EXPECT_EQ(r.encoder->pending(), 0u);  // the 440 left over are gone
    const auto text = log.text();
    EXPECT_NE(text.find("info pylk::win::audio: audio capture started"), std::string::npos) << text;
    EXPECT_NE(text.find("info pylk::win::audio: audio capture stopped"), std::string::npos) << text;
}

TEST(AudioLoop, AFailureIsLoggedAndRetriedAfter2Seconds) {
    const struct {
        bool fail_open;
        bool started;  // the capture had started before it failed
    } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        testing::LogCapture log({"pylk::win::audio"});
        LoopRun r;
        r.viewer.subscriber->audio = true;
        if (c.fail_open) r.state.open_error = "No such entity";
        else r.state.capture_error = "No such entity";
        r.run(std::nullopt, 3, [](LoopRun& r) {
            if (r.sleeps.back() != 2000ms) return;
            r.state.open_error.reset();
            r.state.capture_error.reset();
        });
        const auto text = log.text();
        const auto warned = text.find("warning pylk::win::audio: audio capture failed (No such entity); retrying");
        ASSERT_NE(warned, std::string::npos) << text;
        // "stopped" before the warning only when the capture had started.
        EXPECT_EQ(text.substr(0, warned).find("audio capture stopped") != std::string::npos, c.started) << text;
        // After the 2 s wait the device is opened afresh and captured.
        ASSERT_GE(r.sleeps.size(), 2u);
        EXPECT_EQ(r.sleeps[c.started ? 1 : 0], 2000ms);
        EXPECT_EQ(r.state.opened.size(), 2u);
    }
}

// A sound server that stays away fails every retry: the log gets the first failure,
// then a change of the error, and a reminder after a minute of the same. A capture
// that delivers sound ends the run, so the next failure is logged at once, even when
// it is the one before. A missing wished device is not reported again at every retry.
TEST(AudioLoop, ARunOfFailuresIsLoggedWhenItStartsChangesOrLastsAMinute) {
    testing::LogCapture log({"pylk::win::audio"});
    LoopRun r;
    r.viewer.subscriber->audio = true;
    r.state.open_error = "Connection refused";
    r.run("Speakers", 80, [](LoopRun& r) {
        const auto n = r.sleeps.size();
        if (n == 40) r.state.open_error = "Connection reset";  // after 40 failures of 2 s each
        if (n == 60) {                                         // the 61st attempt captures sound
            r.state.open_error.reset();
            r.state.packets.push_back({tone(480), 480});
        }
        if (n == 63) r.state.capture_error = "Connection reset";  // and then it fails, for good
    });
    std::vector<std::string> warnings;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("warning ")) warnings.push_back(line);
    const std::vector<std::string> expected = {
        "warning pylk::win::audio: no output device \"Speakers\"; capturing the default one",
        "warning pylk::win::audio: audio capture failed (Connection refused); retrying",
        "warning pylk::win::audio: audio capture still fails (Connection refused) after 31 attempts; retrying every 2 "
        "s",
        "warning pylk::win::audio: audio capture failed (Connection reset); retrying",
        "warning pylk::win::audio: audio capture failed (Connection reset); retrying",
    };
    EXPECT_EQ(warnings, expected) << log.text();
    EXPECT_GE(std::count(r.sleeps.begin(), r.sleeps.end(), 2000ms), 65) << "every failure is still retried";
}

}  // namespace
}  // namespace pylk::audio
