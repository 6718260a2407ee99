// A private PulseAudio sound server for tests: its own runtime folder and socket,
// null sinks at 48 kHz float stereo (nothing resamples), stopped by its process id.
#pragma once

#include "support/process.h"
#include "support/temp_dir.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class PulseServer {
public:
    struct Sink {
        Sink(std::string name, std::string description) : name(std::move(name)), description(std::move(description)) {}
        std::string name;         // the sink's name (the id pylk opens)
        std::string description;  // what people see, may hold spaces
    };

    using Sinks = std::vector<Sink>;

    // Starts the server with these sinks, the one named `default_sink` the default
    // (the first when empty); throws when it does not answer within 30 s.
    explicit PulseServer(const Sinks& sinks = {}, const std::string& default_sink = "");
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:<folder>/native", for PULSE_SERVER.
    const std::string& address() const { return address_; }

    // Stops the server (its sinks are gone) and starts a new one at the same address.
    void stop();
    void start(const Sinks& sinks, const std::string& default_sink = "");

    // Loads a null sink; the module's index (for unload_module).
    int load_sink(const Sink& sink);
    void unload_module(int index);

    // Runs pactl with these arguments against this server; its exit code and output.
    std::pair<int, std::string> pactl(const std::vector<std::string>& args) const;

    // A child process that talks to this server (PULSE_SERVER set, C locale).
    std::unique_ptr<Process> spawn(const std::string& program, const std::vector<std::string>& args) const;

    // Plays a sine tone into the sink until the returned process is destroyed.
    std::unique_ptr<Process> play_tone(const std::string& sink, double hz, double amplitude = 0.5) const;

private:
    TempDir dir_;
    std::string address_;
    std::unique_ptr<Process> process_;
};

// Zero crossings per second of one channel of interleaved samples: twice the
// frequency of a clean tone. `channels` samples per frame.
double tone_frequency(const float* samples, std::size_t frames, std::size_t channels, double rate = 48000);
// The root mean square level.
double rms(const float* samples, std::size_t count);

}  // namespace test_support
