// The sound seam on wine's Core Audio, which plays through a PulseAudio server: the Windows
// leg of scripts/test starts a private one with the two sinks below and passes its address
// in PULSE_SERVER (a Windows program cannot start it itself). Without it these tests skip.
#include "audio/audio_loop.h"
#include "audio/test_recording.h"
#include "common/win/text.h"
#include "mic/mic_out.h"
#include "mic/test_tone_player.h"
#include "support/win/under_wine.h"
#include "video/log_capture_test.h"
#include "video/test_viewers.h"
#include "win/wasapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

namespace pylk::win {
namespace {

using namespace std::chrono_literals;

// The sinks' descriptions, which wine shows as the endpoints' friendly names; the monitor of
// each is an input endpoint "Monitor of <name>".
const std::string speakers_name = "Speakers (pylk test)";
const std::string cable_name = "CABLE Input (pylk test)";

// One more reference and one less: what the object counts now.
ULONG references(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

std::optional<std::string> id_named(const std::vector<platform::OutputDeviceEntry>& devices, const std::string& name) {
    for (const auto& d : devices)
        if (d.name == name) return d.id;
    return std::nullopt;
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += double{s} * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Zero crossings of the left channel per second, halved: a clean tone's frequency.
double frequency(const std::vector<float>& stereo) {
    const std::size_t frames = stereo.size() / 2;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < frames; ++i) crossings += (stereo[(i - 1) * 2] < 0) != (stereo[i * 2] < 0);
    return frames > 1 ? crossings * 48000.0 / 2.0 / static_cast<double>(frames - 1) : 0;
}

class WasapiOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: these tests need the PulseAudio server that the Windows leg "
                            "of scripts/test starts (sinks \""
                         << speakers_name << "\" and \"" << cable_name << "\")";
        auto made = device_enumerator();
        ASSERT_TRUE(made) << made.error();
        enumerator = std::move(*made);
        outputs = list_endpoints(*enumerator.Get(), eRender);
        inputs = list_endpoints(*enumerator.Get(), eCapture);
    }

    ComPtr<IMMDevice> device(const std::string& id) {
        ComPtr<IMMDevice> d;
        EXPECT_TRUE(SUCCEEDED(enumerator->GetDevice(common::win::widen(id).c_str(), &d))) << id;
        return d;
    }

    // Records `frames` frames of an input endpoint, after 100 ms in which a tone may not
    // have begun; empty when the capture fails or takes longer than 60 s.
    std::vector<float> record(const std::string& input_name, std::size_t frames) {
        const auto id = id_named(inputs, input_name);
        EXPECT_TRUE(id) << input_name;
        if (!id) return {};
        auto d = device(*id);
        if (!d) return {};
        ComPtr<IAudioClient> client;
        EXPECT_TRUE(SUCCEEDED(
            d->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.GetAddressOf()))));
        auto capture = open_capture(std::move(client), CaptureSource::endpoint);
        EXPECT_TRUE(capture) << capture.error();
        if (!capture) return {};
        EXPECT_TRUE((*capture)->start());
        auto samples = testing::record_frames(**capture, frames + 4800);
        (*capture)->stop();
        if (samples.empty()) return {};
        return std::vector<float>(samples.begin() + 9600, samples.end());
    }

    // The calling thread's apartment, for the test's own calls.
    std::unique_ptr<platform::AudioSystem> apartment = platform::create_audio_system("pylk test");
    ComPtr<IMMDeviceEnumerator> enumerator;
    std::vector<platform::OutputDeviceEntry> outputs, inputs;
};

TEST_F(WasapiOnPulse, ListsTheServersOutputsByNameAndOpensEachWithoutKeepingAnything) {
    auto system = platform::create_audio_system("pylk test");
    const auto devices = system->list_output_devices();
    const auto speakers = id_named(devices, speakers_name);
    const auto cable = id_named(devices, cable_name);
    ASSERT_TRUE(speakers && cable) << ::testing::PrintToString(devices.size()) << " devices";
    std::set<std::string> ids;
    for (const auto& d : devices) {
        EXPECT_FALSE(d.id.empty()) << d.name;
        EXPECT_TRUE(ids.insert(d.id).second) << d.id;
    }
    EXPECT_EQ(devices.size(), outputs.size());

    auto held = device(*cable);
    ASSERT_TRUE(held);
    const ULONG before = references(held.Get());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(system->list_output_devices().size(), devices.size());
        for (const auto& d : devices) {
            auto opened = system->open_output_device(d.id);
            EXPECT_TRUE(opened) << d.name << ": " << opened.error();
        }
        auto fallback = system->open_output_device(std::nullopt);
        EXPECT_TRUE(fallback) << fallback.error();
    }
    EXPECT_EQ(references(held.Get()), before);

    auto missing = system->open_output_device("no such device");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("HRESULT("), std::string::npos) << missing.error();
}

TEST_F(WasapiOnPulse, PickMicDeviceAppliesTheNameRulesToTheRealList) {
    auto system = platform::create_audio_system("pylk test");
    const struct {
        std::optional<std::string> requested;
        std::optional<std::string> chosen;
        std::string log;
    } cases[] = {
        {std::nullopt, id_named(outputs, cable_name),
         "playing into \"" + cable_name + "\"; apps record from its input"},
        {speakers_name, id_named(outputs, speakers_name), "playing into \"" + speakers_name + "\""},
        {"CABLE", id_named(outputs, cable_name), "playing into \"" + cable_name + "\""},
        {"cable", std::nullopt,
         "microphone off: no output device \"cable\" (install a virtual audio cable such as VB-CABLE, or pick one "
         "with --microphone-device). Output devices: "},
    };
    for (const auto& c : cases) {
        testing::LogCapture log({"pylk::win::mic"});
        EXPECT_EQ(mic::pick_mic_device(*system, c.requested), c.chosen) << c.requested.value_or("(none)");
        const auto text = log.text();
        const auto at = text.find(c.log);
        ASSERT_NE(at, std::string::npos) << text;
        if (c.chosen) continue;
        // Every output, quoted; wine keeps no fixed order between enumerations.
        std::multiset<std::string> listed, expected;
        std::string rest = text.substr(at + c.log.size());
        rest = rest.substr(0, rest.find('\n'));
        for (std::size_t from = 0; from <= rest.size();) {
            const auto comma = std::min(rest.find(", ", from), rest.size());
            listed.insert(rest.substr(from, comma - from));
            from = comma + 2;
        }
        for (const auto& d : outputs) expected.insert("\"" + d.name + "\"");
        EXPECT_EQ(listed, expected) << text;
    }
}

TEST_F(WasapiOnPulse, TheMicrophoneIsHeardOnTheChosenOutputOnly) {
    const auto cable = id_named(outputs, cable_name);
    ASSERT_TRUE(cable);
    auto held = device(*cable);
    ASSERT_TRUE(held);
    const ULONG before = references(held.Get());
    {
        testing::LogCapture log({"pylk::win::mic"});
        testing::TonePlayer player(*cable);
        double hz = 0, level = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto samples = record("Monitor of " + cable_name, 4800);
            ASSERT_FALSE(samples.empty());
            hz = frequency(samples);
            level = rms(samples);
            if (level > 0.1 && std::abs(hz - 1000) < 20) break;
        }
        EXPECT_NEAR(hz, 1000, 20);
        EXPECT_GT(level, 0.1);
        auto elsewhere = record("Monitor of " + speakers_name, 4800);
        ASSERT_FALSE(elsewhere.empty());
        EXPECT_LT(rms(elsewhere), 0.001);
        EXPECT_EQ(log.text().find("playback failed"), std::string::npos) << log.text();
    }
    // The thread's streams are gone with it.
    EXPECT_EQ(references(held.Get()), before);
}

// Wine has no loopback capture: the audio thread must take its failure path at every
// attempt and keep nothing of any.
TEST_F(WasapiOnPulse, LoopbackCaptureFailsUnderWineAndIsRetriedWithoutLeaking) {
    if (!test_support::running_under_wine()) GTEST_SKIP() << "checks the path wine takes; Windows captures";
    ComPtr<IMMDevice> output;
    ASSERT_TRUE(SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &output)));
    const ULONG before = references(output.Get());
    testing::LogCapture log({"pylk::win::audio"});
    {
        boost::asio::io_context io;
        auto hub = new_hub().value();
        auto viewer = testing::add_viewer(*hub, io, false);
        viewer.subscriber->audio = true;
        auto encoder = std::move(audio::AudioEncoder::create(64000).value());
        auto system = platform::create_audio_system("pylk test");
        std::vector<std::chrono::milliseconds> sleeps;
        audio::run_audio_loop(*encoder, *system, *hub, std::nullopt, [&](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            return sleeps.size() < 3;
        });
        EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms, 2000ms}));
    }
    // wine: IAudioClient::GetService(IAudioCaptureClient) fails on a loopback stream
    // (AUDCLNT_E_WRONG_ENDPOINT_TYPE). Three attempts, one warning for the run of them.
    EXPECT_EQ(log.text(), "warning pylk::win::audio: audio capture failed (HRESULT(88890003)); retrying\n");
    EXPECT_EQ(references(output.Get()), before);
}

}  // namespace
}  // namespace pylk::win
