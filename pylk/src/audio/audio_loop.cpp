#include "audio/audio_loop.h"

#include "common/log.h"

namespace pylk::audio {
namespace {

using namespace std::chrono_literals;

auto logger() { return common::log::get("pylk::win::audio"); }

constexpr auto retry_wait = 2s;
constexpr auto reminder_every = 1min;

struct CaptureEnd {
    std::optional<std::string> error;  // none: nobody listens any more
    bool delivered = false;            // sound came before it ended
    bool stop_loop = false;
};

// A sound system that stays away (no server, no device) fails every retry with the
// same error. Only the first failure of a run of them is logged, then a change of the
// error, and the same error again after a minute of retrying; a capture that delivers
// sound, or ends only because nobody listens, ends the run.
class FailureLog {
public:
    bool failing() const { return last_.has_value(); }

    void failed(const std::string& error) {
        ++attempts_;
        if (error != last_) {
            logger()->warn("audio capture failed ({}); retrying", error);
            last_ = error;
            attempts_ = 1;
            quiet_for_ = {};
        } else if (quiet_for_ >= reminder_every) {
            logger()->warn("audio capture still fails ({}) after {} attempts; retrying every {} s", error, attempts_,
                           retry_wait.count());
            quiet_for_ = {};
        }
    }
    void waited(std::chrono::milliseconds time) { quiet_for_ += time; }
    void recovered() { last_.reset(); }

private:
    std::optional<std::string> last_;
    std::uint64_t attempts_ = 0;
    std::chrono::milliseconds quiet_for_{0};
};

// One capture, from opening the device until nobody listens or something fails. A
// missing wished device is reported unless the captures are failing anyway.
CaptureEnd capture(AudioEncoder& encoder, platform::AudioSystem& system, Hub& hub,
                   const std::optional<std::string>& wish, const Sleep& sleep, bool report_missing_device) {
    std::optional<std::string> id;
    if (wish) {
        id = match_output_device(system.list_output_devices(), *wish);
        if (!id && report_missing_device) logger()->warn("no output device \"{}\"; capturing the default one", *wish);
    }
    auto device = system.open_output_device(id);
    if (!device) return {device.error()};
    auto client = (*device)->open_loopback();
    if (!client) return {client.error()};
    auto& stream = **client;
    if (auto started = stream.start(); !started) return {started.error()};
    logger()->info("audio capture started");

    CaptureEnd end;
    while (!end.error && !end.stop_loop) {
        if (!anyone_listening(hub)) break;
        if (!sleep(10ms)) {
            end.stop_loop = true;
            break;
        }
        for (;;) {
            auto size = stream.next_packet_size();
            if (!size) {
                end.error = size.error();
                break;
            }
            if (*size == 0) break;
            auto packet = stream.get_buffer();
            if (!packet) {
                end.error = packet.error();
                break;
            }
            end.delivered = true;
            encoder.push(hub, packet->silent ? nullptr : packet->data, std::size_t{packet->frames} * 2);
            stream.release_buffer(packet->frames);
        }
    }
    stream.stop();
    logger()->info("audio capture stopped");
    return end;
}

}  // namespace

std::optional<std::string> device_wish(const std::string& device_name) {
    if (device_name.empty() || device_name == "output.monitor") return std::nullopt;
    return device_name;
}

std::optional<std::string> match_output_device(const std::vector<platform::OutputDeviceEntry>& devices,
                                               const std::string& wish) {
    for (const auto& d : devices)
        if (d.name.compare(0, wish.size(), wish) == 0) return d.id;
    return std::nullopt;
}

bool anyone_listening(Hub& hub) {
    std::lock_guard lock(hub.subscribers_lock);
    for (const auto& s : hub.subscribers)
        if (s->audio) return true;
    return false;
}

void run_audio_loop(AudioEncoder& encoder, platform::AudioSystem& system, Hub& hub,
                    const std::optional<std::string>& wish, const Sleep& sleep) {
    FailureLog failures;
    for (;;) {
        if (!anyone_listening(hub)) {
            if (!sleep(200ms)) return;
            continue;
        }
        auto end = capture(encoder, system, hub, wish, sleep, !failures.failing());
        encoder.clear_pending();
        if (end.delivered || !end.error) failures.recovered();
        if (end.stop_loop) return;
        if (end.error) {
            failures.failed(*end.error);
            if (!sleep(retry_wait)) return;
            failures.waited(retry_wait);
        }
    }
}

}  // namespace pylk::audio
