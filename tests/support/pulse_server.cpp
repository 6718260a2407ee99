#include "support/pulse_server.h"

#include <chrono>
#include <csignal>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::optional<std::string>> client_env(const std::string& address) {
    return {
        {"PULSE_SERVER", address}, {"LC_ALL", "C.UTF-8"}, {"PULSE_SINK", std::nullopt}, {"PULSE_SOURCE", std::nullopt}};
}

}  // namespace

PulseServer::PulseServer(const Sinks& sinks, const std::string& default_sink)
    : address_("unix:" + (dir_ / "native").string()) {
    start(sinks, default_sink);
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::start(const Sinks& sinks, const std::string& default_sink) {
    const auto runtime = dir_ / "runtime";
    std::filesystem::create_directories(runtime);
    Process::Spec spec{"/usr/bin/pulseaudio",
                       {"--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--realtime=no",
                        "--high-priority=no", "-n",
                        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()},
                       {{"XDG_RUNTIME_DIR", runtime.string()},
                        {"HOME", dir_.path().string()},
                        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                        {"DISPLAY", std::nullopt},
                        {"PULSE_SERVER", std::nullopt},
                        {"LC_ALL", "C.UTF-8"}}};
    process_ = std::make_unique<Process>(spec);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pactl({"info"}).first != 0) {
        if (std::chrono::steady_clock::now() > deadline || process_->wait_exit(0ms))
            throw std::runtime_error("the sound server did not start: " + process_->stderr_text());
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& s : sinks) load_sink(s);
    const std::string chosen = !default_sink.empty() ? default_sink : (sinks.empty() ? "" : sinks[0].name);
    if (!chosen.empty() && pactl({"set-default-sink", chosen}).first != 0)
        throw std::runtime_error("cannot make " + chosen + " the default sink");
}

void PulseServer::stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    if (!process_->wait_exit(20s)) {
        process_->signal(SIGKILL);
        process_->wait_exit(20s);
    }
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove(dir_ / "native", ignored);
}

int PulseServer::load_sink(const Sink& sink) {
    auto [code, out] =
        pactl({"load-module", "module-null-sink", "sink_name=" + sink.name, "rate=48000", "format=float32le",
               "channels=2", "sink_properties='device.description=\"" + sink.description + "\"'"});
    if (code != 0) throw std::runtime_error("cannot load the sink " + sink.name + ": " + out);
    return std::stoi(out);
}

void PulseServer::unload_module(int index) {
    if (pactl({"unload-module", std::to_string(index)}).first != 0)
        throw std::runtime_error("cannot unload module " + std::to_string(index));
}

std::pair<int, std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
    auto p = spawn("/usr/bin/pactl", args);
    const int code = p->wait_exit(60s).value_or(-1);
    return {code, p->stdout_text()};
}

std::unique_ptr<Process> PulseServer::spawn(const std::string& program, const std::vector<std::string>& args) const {
    return std::make_unique<Process>(Process::Spec{program, args, client_env(address_)});
}

std::unique_ptr<Process> PulseServer::play_tone(const std::string& sink, double hz, double amplitude) const {
    return spawn("/usr/bin/ffmpeg",
                 {"-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                  "aevalsrc=" + std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(hz) + "*t):s=48000:c=stereo",
                  "-f", "pulse", "-buffer_duration", "20", "-device", sink, "tone"});
}

double tone_frequency(const float* samples, std::size_t frames, std::size_t channels, double rate) {
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < frames; ++i)
        crossings += (samples[(i - 1) * channels] < 0) != (samples[i * channels] < 0);
    return frames > 1 ? crossings * rate / 2.0 / static_cast<double>(frames - 1) : 0;
}

double rms(const float* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double{samples[i]} * samples[i];
    return count ? std::sqrt(sum / static_cast<double>(count)) : 0;
}

}  // namespace test_support
