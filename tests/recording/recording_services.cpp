// The desktop services of the test build `pylk_recording`. Instead of driving a
// desktop, the input and microphone threads write every InputEvent and MicMessage
// that sessions hand them as one line ("input move 10 20", "mic mic-on 1") to the file
// named by PYLK_TEST_EVENTS (standard error when unset), flushed at once, so that
// end-to-end tests can check what a viewer's commands produce.
#include "common/log.h"
#include "desktop/services.h"
#include "support/event_text.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace pylk {
namespace {

class EventFile {
public:
    EventFile() {
        if (const char* path = std::getenv("PYLK_TEST_EVENTS")) file_ = std::fopen(path, "a");
        if (!file_) file_ = stderr;
    }
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fprintf(file_, "%s\n", line.c_str());
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

EventFile& events() {
    static EventFile file;
    return file;
}

template <class T, class Body>
common::Sender<T> start_thread(const char* name, Body body) {
    auto [tx, rx] = common::make_channel<T>();
    std::thread([name, rx = std::move(rx), body]() mutable {
        pthread_setname_np(pthread_self(), name);
        while (auto value = rx.recv()) body(*value);
    }).detach();
    return std::move(tx);
}

}  // namespace

common::Result<ClipboardHandle> start_desktop_watchers(const std::optional<std::string>&, std::shared_ptr<Hub> hub,
                                                       bool browser_to_pc, bool) {
    // A hidden cursor (0 x 0, serial 1), so that sessions have a cached shape to send first.
    *hub->cursor.lock() = make_shared_bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    common::log::get("pylk")->info("recording build: desktop input and microphone go to PYLK_TEST_EVENTS");
    return ClipboardHandle{std::move(hub), nullptr, browser_to_pc};
}

common::Result<common::Sender<InputEvent>> start_input(const std::optional<std::string>&,
                                                       std::optional<ClipboardHandle>, double) {
    return start_thread<InputEvent>(
        "input", [](const InputEvent& event) { events().write("input " + test_support::event_text(event)); });
}

common::Result<void> start_audio(const std::string&, std::int32_t, std::shared_ptr<Hub>) {
    return common::make_error("system audio is not captured on the recording build");
}

std::optional<std::string> pick_mic_device(const std::optional<std::string>&) { return "recording"; }

common::Result<common::Sender<MicMessage>> start_microphone(const std::string&, std::shared_ptr<Hub> hub) {
    return start_thread<MicMessage>("mic", [hub](const MicMessage& message) {
        events().write("mic " + test_support::mic_text(message));
        // Like the real microphone thread, tell the viewer that it holds the microphone.
        if (auto* on = std::get_if<mic::On>(&message)) send_mic_state(*hub, on->client, true);
    });
}

}  // namespace pylk
