// System sound and the viewers' microphone end to end: the real pylk against a private
// PulseAudio server, viewers on real WebSockets, Opus decoded and encoded with libopus.
#include "pylk_server.h"
#include "support/pulse_server.h"

#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using e2e::Env;
using test_support::PulseServer;
using test_support::WsClient;
using json = nlohmann::json;

const std::vector<PulseServer::Sink> three_sinks = {{"a", "Speakers A"}, {"b", "Speakers B"}, {"desk", "Desk"}};

struct Pylk {
    e2e::Started s;
    std::unique_ptr<WsClient> viewer;

    Pylk(const PulseServer& server, std::vector<std::string> args) {
        Env env{{"PULSE_SERVER", server.address()}, {"PYLK_PASSWORD", e2e::password}, {"LC_ALL", "C.UTF-8"}};
        s = e2e::start_pylk(std::move(args), env);
        EXPECT_NE(s.port, 0) << s.process->stderr_text();
    }
    std::unique_ptr<WsClient> connect() {
        auto v = std::make_unique<WsClient>(s.port, "/ws",
                                            test_support::Headers{{"Authorization", "Bearer " + e2e::password}});
        auto hello = v->read_text_skipping_pings();
        EXPECT_TRUE(hello);
        if (hello) last_hello = json::parse(*hello);
        return v;
    }
    bool logged(const std::string& text, std::chrono::milliseconds timeout = 60s) {
        return s.process->wait_for_stderr(text, timeout).has_value();
    }
    json last_hello;
};

// Reads Audio messages and decodes them (stereo, 48 kHz); every one must be a single
// 10 ms packet.
class Listener {
public:
    Listener() {
        int error = 0;
        decoder_ = opus_decoder_create(48000, 2, &error);
    }
    ~Listener() { opus_decoder_destroy(decoder_); }

    // Decoded 10 ms frames until `frames` in a row carry `hz` above a level floor; false
    // when that does not happen within 60 s.
    bool hears(WsClient& viewer, double hz, int frames = 20) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::vector<float> window;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = viewer.read(10s);  // pings come every 500 ms: nothing means a broken connection
            if (!m) return false;
            if (!m->binary || m->data.empty() || m->data[0] != 2) continue;
            std::vector<float> pcm(5760 * 2);
            const int n = opus_decode_float(decoder_, reinterpret_cast<const unsigned char*>(m->data.data()) + 1,
                                            static_cast<opus_int32>(m->data.size() - 1), pcm.data(), 5760, 0);
            EXPECT_EQ(n, 480) << "one Audio message, one 10 ms packet";
            if (n <= 0) continue;
            window.insert(window.end(), pcm.begin(), pcm.begin() + n * 2);
            if (window.size() > std::size_t(frames) * 960) window.erase(window.begin(), window.end() - frames * 960);
            if (window.size() < std::size_t(frames) * 960) continue;
            last_hz = test_support::tone_frequency(window.data(), window.size() / 2, 2);
            last_level = test_support::rms(window.data(), window.size());
            if (last_level > 0.2 && std::abs(last_hz - hz) < 20) return true;
        }
        return false;
    }
    double last_hz = 0, last_level = 0;

private:
    OpusDecoder* decoder_ = nullptr;
};

TEST(SystemSound, ViewersHearTheChosenSinkAfterAu1) {
    PulseServer server(three_sinks, "desk");
    auto a = server.play_tone("a", 440), b = server.play_tone("b", 880), desk = server.play_tone("desk", 660);
    const struct {
        std::vector<std::string> args;
        double hz;
        bool warned;
    } cases[] = {{{"--audio-device-name=Speakers"}, 440, false},
                 {{"--audio-device-name=speakers"}, 660, true},
                 {{}, 660, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no option)" : c.args[0]);
        Pylk pylk(server, c.args);
        auto viewer = pylk.connect();
        ASSERT_TRUE(viewer->send_text("au,1"));
        ASSERT_TRUE(pylk.logged("audio capture started")) << pylk.s.process->stderr_text();
        Listener listener;
        EXPECT_TRUE(listener.hears(*viewer, c.hz)) << listener.last_hz << " Hz at " << listener.last_level;
        EXPECT_NEAR(listener.last_level, 0.5 / std::sqrt(2.0), 0.1);
        const bool warned = pylk.s.process->stderr_text().find(
                                "no output device \"speakers\"; capturing the default one") != std::string::npos;
        EXPECT_EQ(warned, c.warned);
        ASSERT_TRUE(viewer->send_text("au,0"));
        EXPECT_TRUE(pylk.logged("audio capture stopped"));
    }
}

TEST(SystemSound, DigitalSilenceSendsNothingAndTheServerComingBackIsRetried) {
    PulseServer server(PulseServer::Sinks{{"desk", "Desk"}});
    Pylk pylk(server, {});
    auto viewer = pylk.connect();
    ASSERT_TRUE(viewer->send_text("au,1"));
    ASSERT_TRUE(pylk.logged("audio capture started"));
    // A quiet sink: not one Audio message in 2 s.
    const auto quiet_until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < quiet_until) {
        auto m = viewer->read(10s);  // pings come every 500 ms
        ASSERT_TRUE(m);
        ASSERT_FALSE(m->binary && !m->data.empty() && m->data[0] == 2) << "an Audio message during silence";
    }
    {
        auto tone = server.play_tone("desk", 440);
        Listener listener;
        EXPECT_TRUE(listener.hears(*viewer, 440));
    }
    // The server goes away and comes back: warnings, then sound again.
    server.stop();
    EXPECT_TRUE(pylk.logged("audio capture failed (")) << pylk.s.process->stderr_text();
    EXPECT_TRUE(pylk.logged("); retrying"));
    server.start(PulseServer::Sinks{{"desk", "Desk"}});
    auto tone = server.play_tone("desk", 660);
    Listener listener;
    EXPECT_TRUE(listener.hears(*viewer, 660)) << listener.last_hz;
}

// Records the sink's monitor with parecord into a file and reads it back.
class MonitorRecording {
public:
    MonitorRecording(const PulseServer& server, const std::string& sink)
        : path_(dir_ / "rec.raw"),
          process_(server.spawn("/usr/bin/parecord", {"--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                                      "--latency-msec=20", "-d", sink + ".monitor", path_.string()})) {}

    // Waits (60 s at most) until the newest 100 ms carry `hz` above a level floor.
    bool hears(double hz) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            std::ifstream in(path_, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::size_t frames = bytes.size() / 8;
            if (frames < 4800) continue;
            const float* all = reinterpret_cast<const float*>(bytes.data());
            const float* last = all + (frames - 4800) * 2;
            last_hz = test_support::tone_frequency(last, 4800, 2);
            last_level = test_support::rms(last, 9600);
            if (last_level > 0.05 && std::abs(last_hz - hz) < 20) return true;
        }
        return false;
    }
    double last_hz = 0, last_level = 0;

private:
    test_support::TempDir dir_;
    std::filesystem::path path_;
    std::unique_ptr<test_support::Process> process_;
};

// Sends 20 ms of a tone every 20 ms as MicPcm (kind 19) or MicOpus (kind 18) until stopped.
class Talker {
public:
    Talker(WsClient& viewer, double hz, bool opus) {
        thread_ = std::thread([this, &viewer, hz, opus] {
            int error = 0;
            OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
            std::uint64_t t = 0;
            while (!stop_) {
                std::vector<std::int16_t> block(960);
                for (auto& s : block)
                    s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * double(t++) / 48000));
                std::vector<std::uint8_t> message{static_cast<std::uint8_t>(opus ? 18 : 19)};
                if (opus) {
                    std::vector<unsigned char> packet(4000);
                    const int n = opus_encode(encoder, block.data(), 960, packet.data(), 4000);
                    if (n > 0) message.insert(message.end(), packet.begin(), packet.begin() + n);
                } else {
                    for (auto s : block) {
                        message.push_back(static_cast<std::uint8_t>(s & 0xff));
                        message.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
                    }
                }
                if (!viewer.send_binary(message)) break;
                std::this_thread::sleep_for(20ms);
            }
            opus_encoder_destroy(encoder);
        });
    }
    ~Talker() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::string mic_on = R"({"t":"mic","on":true})";
const std::string mic_off = R"({"t":"mic","on":false})";

// The next text message that is not a ping, skipping binary ones.
std::optional<std::string> next_text(WsClient& v) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = v.read(10s);
        if (!m) return std::nullopt;
        if (!m->binary && m->data.find("\"ping\"") == std::string::npos) return m->data;
    }
    return std::nullopt;
}

TEST(Microphone, TheOwnersPcmAndOpusComeOutOfTheCableAndTheNewestOwnerWins) {
    PulseServer server(PulseServer::Sinks{{"desk", "Desk"}, {"cable", "Virtual Audio (test)"}});
    Pylk pylk(server, {"--microphone-enabled=true", "--audio-enabled=false"});
    ASSERT_TRUE(pylk.logged("microphone: playing into \"Virtual Audio (test)\"; apps record from its input"));
    auto first = pylk.connect();
    EXPECT_EQ(pylk.last_hello["mic"], true);
    auto second = pylk.connect();
    MonitorRecording cable(server, "cable");

    ASSERT_TRUE(first->send_text("mi,1"));
    EXPECT_EQ(next_text(*first), mic_on);
    {
        Talker pcm(*first, 1000, false);
        EXPECT_TRUE(cable.hears(1000)) << cable.last_hz << " Hz at " << cable.last_level;
    }
    auto first_talks = std::make_unique<Talker>(*first, 600, true);
    EXPECT_TRUE(cable.hears(600)) << cable.last_hz << " Hz at " << cable.last_level;

    // The second viewer takes over: only the second is heard although the first goes
    // on sending, and the first is told (read once it is quiet: one thread per client).
    ASSERT_TRUE(second->send_text("mi,1"));
    EXPECT_EQ(next_text(*second), mic_on);
    auto second_talks = std::make_unique<Talker>(*second, 1000, false);
    EXPECT_TRUE(cable.hears(1000)) << cable.last_hz << " Hz at " << cable.last_level;
    first_talks.reset();
    EXPECT_EQ(next_text(*first), mic_off);
    ASSERT_TRUE(first->send_text("mi,0"));  // no longer the owner: changes nothing
    EXPECT_TRUE(cable.hears(1000));
    EXPECT_EQ(pylk.s.process->stderr_text().find("microphone off"), std::string::npos);

    second_talks.reset();
    second->close();  // the owner leaves: its turn ends with the summary
    EXPECT_TRUE(pylk.logged("microphone off (client ")) << pylk.s.process->stderr_text();
}

TEST(Microphone, PlaybackFollowsTheCableAwayAndBackWithoutARestart) {
    PulseServer server(PulseServer::Sinks{{"desk", "Desk"}});
    const int cable_module = server.load_sink({"cable", "Virtual Audio (test)"});
    Pylk pylk(server, {"--microphone-enabled=true", "--audio-enabled=false"});
    auto viewer = pylk.connect();
    ASSERT_TRUE(viewer->send_text("mi,1"));
    EXPECT_EQ(next_text(*viewer), mic_on);
    Talker talks(*viewer, 1000, false);
    {
        MonitorRecording cable(server, "cable");
        EXPECT_TRUE(cable.hears(1000));
    }
    server.unload_module(cable_module);
    // The failure repeats every 2 s while the cable is gone.
    const std::string failed = "microphone: playback failed (";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto count = [&] {
        const auto text = pylk.s.process->stderr_text();
        std::size_t n = 0;
        for (auto at = text.find(failed); at != std::string::npos; at = text.find(failed, at + 1)) ++n;
        return n;
    };
    while (count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_GE(count(), 2u) << pylk.s.process->stderr_text();
    server.load_sink({"cable", "Virtual Audio (test)"});
    MonitorRecording cable(server, "cable");
    EXPECT_TRUE(cable.hears(1000)) << cable.last_hz << " Hz at " << cable.last_level;
}

TEST(Microphone, WithoutACableTheMicrophoneStaysOff) {
    PulseServer server(PulseServer::Sinks{{"desk", "Speakers (pylk)"}});
    Pylk pylk(server, {"--microphone-enabled=true", "--audio-enabled=false"});
    EXPECT_TRUE(
        pylk.logged("microphone off: no virtual cable output device (install a virtual audio cable such as "
                    "VB-CABLE, or pick one with --microphone-device). Output devices: \"Speakers (pylk)\""));
    pylk.connect();
    EXPECT_EQ(pylk.last_hello["mic"], false);
}

}  // namespace
