// The Core Audio streams against audio clients of the test's own: loopback capture, which
// wine does not have, and the failures of both streams at every call.
#include "audio/audio_loop.h"
#include "mic/mic_out.h"
#include "video/log_capture_test.h"
#include "video/test_viewers.h"
#include "win/fake_audio_client.h"
#include "win/fake_endpoints.h"
#include "win/wasapi.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

namespace pylk::win {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioClient;
using testing::FakeClientSystem;
using testing::ScriptedPacket;

// Fields in order: tag, channels, rate, bytes per second, block alignment, bits, extra bytes.
const WAVEFORMATEX float_stereo_48k{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
const WAVEFORMATEX pcm16_stereo_44k{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
const WAVEFORMATEX float_8ch_96k{WAVE_FORMAT_IEEE_FLOAT, 8, 96000, 3072000, 32, 32, 0};
const WAVEFORMATEX pcm16_mono_48k{WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};

// A stereo tone of `frames` frames, continuing at frame `start`.
std::vector<float> tone(std::uint32_t frames, std::uint32_t start = 0, double hz = 440) {
    std::vector<float> out;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * (start + i) / 48000.0));
        out.push_back(v);
        out.push_back(-v);
    }
    return out;
}

std::string code_text(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof text, "HRESULT(%08lX)", static_cast<unsigned long>(hr));
    return text;
}

// The client was initialised in shared mode, without a session, for this stream.
void expect_stream(const FakeAudioClient& client, DWORD flags, REFERENCE_TIME duration, const WAVEFORMATEX& format) {
    ASSERT_TRUE(client.initialized);
    const auto& i = *client.initialized;
    EXPECT_EQ(i.mode, AUDCLNT_SHAREMODE_SHARED);
    EXPECT_EQ(i.flags, flags);
    EXPECT_EQ(i.duration, duration);
    EXPECT_EQ(i.period, 0);
    EXPECT_FALSE(i.session_guid);
    EXPECT_EQ(i.format.wFormatTag, format.wFormatTag);
    EXPECT_EQ(i.format.nChannels, format.nChannels);
    EXPECT_EQ(i.format.nSamplesPerSec, format.nSamplesPerSec);
    EXPECT_EQ(i.format.nAvgBytesPerSec, format.nAvgBytesPerSec);
    EXPECT_EQ(i.format.nBlockAlign, format.nBlockAlign);
    EXPECT_EQ(i.format.wBitsPerSample, format.wBitsPerSample);
    EXPECT_EQ(i.format.cbSize, format.cbSize);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(WasapiCapture, AsksTheEngineFor48kHzFloatStereoWhateverTheDeviceMixes) {
    const struct {
        WAVEFORMATEX mix;
        CaptureSource source;
        DWORD flags;
    } cases[] = {
        {float_stereo_48k, CaptureSource::loopback, 0x88020000},
        {pcm16_stereo_44k, CaptureSource::loopback, 0x88020000},
        {float_8ch_96k, CaptureSource::loopback, 0x88020000},
        {pcm16_stereo_44k, CaptureSource::endpoint, 0x88000000},
    };
    for (const auto& c : cases) {
        FakeAudioClient client(c.mix);
        auto capture = open_capture(ComPtr<IAudioClient>(&client), c.source);
        ASSERT_TRUE(capture) << capture.error();
        expect_stream(client, c.flags, 1000000, float_stereo_48k);  // 100 ms
        capture->reset();
        EXPECT_TRUE(client.all_released());
    }
}

TEST(WasapiCapture, PacketsComeThroughAsTheyCameAndSilentOnesAsZeros) {
    FakeAudioClient client(float_stereo_48k);
    std::vector<float> expected;
    auto add = [&](ScriptedPacket p, bool heard) {
        const std::size_t n = std::size_t{p.frames} * 2;
        if (p.result == S_OK) {
            if (heard) expected.insert(expected.end(), p.samples.begin(), p.samples.end());
            else expected.insert(expected.end(), n, 0.0f);
        }
        client.packets.push_back(std::move(p));
    };
    add({tone(700), 700}, true);
    add({tone(260, 700), 260}, true);
    add({tone(1, 960), 1}, true);
    add({std::vector<float>(960, 0.9f), 480, AUDCLNT_BUFFERFLAGS_SILENT}, false);  // the samples mean nothing
    add({{}, 480, 0, true}, false);                                                // no buffer at all
    add({tone(480, 961), 480, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY}, true);      // a glitch before it: kept
    add({tone(10, 1441), 10, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR}, true);
    add({{}, 5, 0, false, AUDCLNT_S_BUFFER_EMPTY}, false);  // announced, then gone
    add({tone(3, 1451), 3}, true);

    {
        auto opened = open_capture(ComPtr<IAudioClient>(&client), CaptureSource::loopback);
        ASSERT_TRUE(opened) << opened.error();
        auto& capture = **opened;
        ASSERT_TRUE(capture.start());
        std::vector<float> got;
        for (;;) {
            auto size = capture.next_packet_size();
            ASSERT_TRUE(size) << size.error();
            if (*size == 0) break;
            auto packet = capture.get_buffer();
            ASSERT_TRUE(packet) << packet.error();
            const std::size_t n = std::size_t{packet->frames} * 2;
            if (packet->silent) {
                EXPECT_EQ(packet->data, nullptr);
                got.insert(got.end(), n, 0.0f);
            } else if (n > 0) {
                got.insert(got.end(), packet->data, packet->data + n);
            }
            capture.release_buffer(packet->frames);
        }
        EXPECT_EQ(got, expected);
        capture.stop();
        capture.stop();  // once is enough
    }
    // Each packet handed out went back whole; the empty answer had nothing to give back.
    EXPECT_EQ(client.released, (std::vector<UINT32>{700, 260, 1, 480, 480, 480, 10, 3}));
    EXPECT_EQ(client.out_of_order, 0);
    EXPECT_EQ(client.starts, 1);
    EXPECT_EQ(client.stops, 1);
    EXPECT_TRUE(client.all_released());
}

// The thread "audio" with one listener over fake clients, while `go_on` says so.
struct AudioRun {
    boost::asio::io_context io;
    std::shared_ptr<Hub> hub = new_hub().value();
    testing::TestViewer viewer = testing::add_viewer(*hub, io, false);
    std::unique_ptr<audio::AudioEncoder> encoder = std::move(audio::AudioEncoder::create(64000).value());
    std::vector<std::chrono::milliseconds> sleeps;

    void run(std::vector<FakeAudioClient*> clients, const std::function<bool(AudioRun&)>& go_on) {
        viewer.subscriber->audio = true;
        FakeClientSystem system(std::move(clients));
        audio::run_audio_loop(*encoder, system, *hub, std::nullopt, [&](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            return go_on(*this);
        });
    }
};

TEST(WasapiCapture, TheAudioThreadSendsWhatItCapturesAndStartsOverWhenTheDeviceIsLost) {
    testing::LogCapture log({"pylk::win::audio"});
    FakeAudioClient lost(float_stereo_48k), next(float_stereo_48k);
    for (std::uint32_t i = 0; i < 3; ++i) lost.packets.push_back({tone(480, i * 480), 480});
    lost.faults.push_back({"GetNextPacketSize", 3, AUDCLNT_E_DEVICE_INVALIDATED});
    for (std::uint32_t i = 0; i < 2; ++i) next.packets.push_back({tone(480, i * 480), 480});

    AudioRun r;
    r.run({&lost, &next}, [](AudioRun& r) { return r.sleeps.size() < 4; });

    EXPECT_EQ(r.sleeps, (std::vector<std::chrono::milliseconds>{10ms, 2000ms, 10ms, 10ms}));
    // Every 10 ms of sound became one Audio message that decodes.
    const auto messages = r.viewer.take();
    ASSERT_EQ(messages.size(), 5u);
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    for (const auto& m : messages) {
        ASSERT_EQ(m.binary->at(0), 2);
        std::vector<std::int16_t> pcm(5760 * 2);
        EXPECT_EQ(opus_decode(decoder, m.binary->data() + 1, static_cast<opus_int32>(m.binary->size() - 1), pcm.data(),
                              5760, 0),
                  480);
    }
    opus_decoder_destroy(decoder);

    const auto text = log.text();
    const auto failed = text.find(code_text(AUDCLNT_E_DEVICE_INVALIDATED) + "); retrying");
    ASSERT_NE(failed, std::string::npos) << text;
    EXPECT_NE(text.rfind("warning pylk::win::audio: audio capture failed (", failed), std::string::npos) << text;
    EXPECT_EQ(count(text, "audio capture started"), 2u) << text;
    EXPECT_EQ(count(text, "audio capture stopped"), 2u) << text;
    for (auto* client : {&lost, &next}) {
        EXPECT_EQ(client->starts, 1);
        EXPECT_EQ(client->stops, 1);
        EXPECT_EQ(client->out_of_order, 0);
        EXPECT_TRUE(client->all_released());
    }
}

TEST(WasapiCapture, EveryWayOutGivesBackWhatItObtained) {
    const struct {
        const char* call;
        HRESULT result;
        bool started;
    } cases[] = {
        {"Initialize", AUDCLNT_E_DEVICE_INVALIDATED, false},
        {"GetService", AUDCLNT_E_WRONG_ENDPOINT_TYPE, false},  // what wine answers for loopback
        {"Start", AUDCLNT_E_DEVICE_INVALIDATED, false},
        {"GetNextPacketSize", AUDCLNT_E_DEVICE_INVALIDATED, true},
        {"GetBuffer", AUDCLNT_E_DEVICE_INVALIDATED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        testing::LogCapture log({"pylk::win::audio"});
        std::vector<std::unique_ptr<FakeAudioClient>> clients;
        std::vector<FakeAudioClient*> handed;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<FakeAudioClient>(float_stereo_48k));
            clients.back()->packets.push_back({tone(480), 480});
            clients.back()->faults.push_back({c.call, 0, c.result});
            handed.push_back(clients.back().get());
        }
        AudioRun r;
        r.run(handed, [](AudioRun& r) { return std::count(r.sleeps.begin(), r.sleeps.end(), 2000ms) < 3; });

        // Three attempts; a run of the same failure is logged once.
        const auto text = log.text();
        EXPECT_EQ(count(text, "audio capture failed ("), 1u) << text;
        EXPECT_EQ(count(text, code_text(c.result) + "); retrying"), 1u) << text;
        EXPECT_EQ(count(text, "audio capture started"), c.started ? 3u : 0u) << text;
        EXPECT_EQ(count(text, "audio capture stopped"), c.started ? 3u : 0u) << text;
        for (auto& client : clients) {
            EXPECT_EQ(client->initialize_calls, 1);
            EXPECT_EQ(client->starts, c.started ? 1 : 0);
            EXPECT_EQ(client->stops, client->starts);
            EXPECT_EQ(client->out_of_order, 0);
            EXPECT_TRUE(client->all_released());
        }
    }
}

TEST(WasapiEndpoints, ListsWhatCanBeNamedAndLeavesOutWhatCannotBeOpenedAgain) {
    using testing::FakeEndpoints;
    FakeEndpoints endpoints({
        {L"{0.0.0.00000000}.{a}", L"Speakers (Realtek\u00ae Audio)"},
        {L"{0.0.0.00000000}.{b}", std::nullopt},         // no name: listed without one
        {std::nullopt, L"No id"},                        // left out
        {L"{0.0.0.00000000}.{\xd800}", L"Broken id"},    // not UTF-16: left out
        {L"{0.0.0.00000000}.{c}", L"Item", true},        // not handed out: left out
        {L"{0.0.0.00000000}.{d}", L"Half \xdc00 name"},  // the name's stray half becomes U+FFFD
        {L"{0.0.0.00000000}.{\xd83d\xdd0a}", L"Pair"},   // a surrogate pair is fine
    });
    const auto listed = list_endpoints(endpoints, eRender);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Speakers (Realtek\u00ae Audio)", "{0.0.0.00000000}.{a}"},
        {"", "{0.0.0.00000000}.{b}"},
        {"Half \ufffd name", "{0.0.0.00000000}.{d}"},
        {"Pair", "{0.0.0.00000000}.{\U0001f50a}"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : listed) got.emplace_back(d.name, d.id);
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(endpoints.asked);
    EXPECT_EQ(endpoints.asked->first, eRender);
    EXPECT_EQ(endpoints.asked->second, DEVICE_STATE_ACTIVE);
    EXPECT_TRUE(endpoints.all_released());

    for (const char* call : {"EnumAudioEndpoints", "GetCount"}) {
        endpoints.fail = call;
        EXPECT_TRUE(list_endpoints(endpoints, eRender).empty()) << call;
        EXPECT_TRUE(endpoints.all_released()) << call;
    }
}

// The thread "mic-out" over fake clients; each sleep plays `played` frames.
struct MicRun {
    mic::PlaybackBuffer buffer;
    std::vector<std::chrono::milliseconds> sleeps;

    void run(std::vector<FakeAudioClient*> clients, std::uint32_t played, std::size_t max_sleeps) {
        FakeClientSystem system(clients);
        mic::run_mic_out_loop(system, "speakers", buffer, [&](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            for (auto* c : clients) c->play(played);
            return sleeps.size() < max_sleeps;
        });
    }
};

std::vector<std::int16_t> ramp(std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i + 1);
    return out;
}

TEST(WasapiRender, Plays48kHz16BitMonoIn20msBlocksThroughA60msBuffer) {
    FakeAudioClient client(float_stereo_48k);
    MicRun r;
    mic::push_playback(r.buffer, ramp(2880));
    r.run({&client}, 960, 2);

    expect_stream(client, 0x88000000, 600000, pcm16_mono_48k);  // the engine converts; 60 ms

    // Three blocks fill the 2880 frames, the stream starts, and each 960 played make room
    // for one more: the queue in order, then silence with one underrun.
    EXPECT_EQ(client.starts, 1);
    ASSERT_EQ(client.rendered.size(), 4u * 960);
    EXPECT_EQ(std::vector<std::int16_t>(client.rendered.begin(), client.rendered.begin() + 2880), ramp(2880));
    EXPECT_TRUE(
        std::all_of(client.rendered.begin() + 2880, client.rendered.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(client.render_flags, std::vector<DWORD>(4, 0));
    EXPECT_EQ(r.buffer.underruns, 1u);
    EXPECT_EQ(client.out_of_order, 0);
    EXPECT_TRUE(client.all_released());
}

TEST(WasapiRender, EveryWayOutGivesBackWhatItObtainedAndTheNextAttemptPlays) {
    const struct {
        const char* call;
        int after;
        HRESULT result;
    } cases[] = {
        {"Initialize", 0, AUDCLNT_E_DEVICE_INVALIDATED},    {"GetService", 0, E_NOINTERFACE},
        {"GetBufferSize", 0, AUDCLNT_E_DEVICE_INVALIDATED}, {"GetCurrentPadding", 2, AUDCLNT_E_DEVICE_INVALIDATED},
        {"GetBuffer", 1, AUDCLNT_E_DEVICE_INVALIDATED},     {"ReleaseBuffer", 1, AUDCLNT_E_DEVICE_INVALIDATED},
        {"Start", 0, AUDCLNT_E_SERVICE_NOT_RUNNING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        testing::LogCapture log({"pylk::win::mic"});
        FakeAudioClient lost(float_stereo_48k), next(float_stereo_48k);
        lost.faults.push_back({c.call, c.after, c.result});
        MicRun r;
        r.run({&lost, &next}, 960, 2);

        const auto text = log.text();
        EXPECT_EQ(count(text, "warning pylk::win::mic: microphone: playback failed ("), 1u) << text;
        EXPECT_EQ(count(text, code_text(c.result) + "); retrying"), 1u) << text;
        EXPECT_EQ(r.sleeps, (std::vector<std::chrono::milliseconds>{2000ms, 5ms}));
        EXPECT_EQ(next.starts, 1);  // the next attempt plays
        for (auto* client : {&lost, &next}) {
            EXPECT_EQ(client->out_of_order, 0);
            EXPECT_TRUE(client->all_released());
        }
    }
}

}  // namespace
}  // namespace pylk::win
