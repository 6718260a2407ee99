// Start of the threads "mic-out" and "mic", and the choice of their device.
#include "common/log.h"
#include "common/thread_body.h"
#include "desktop/services.h"
#include "mic/mic_out.h"
#include "mic/mic_session.h"
#include "platform/thread.h"

#include <system_error>
#include <thread>

namespace pylk {

std::optional<std::string> pick_mic_device(const std::optional<std::string>& requested) {
    auto system = platform::create_audio_system("pylk microphone devices");
    return mic::pick_mic_device(*system, requested);
}

common::Result<common::Sender<MicMessage>> start_microphone(const std::string& device_id, std::shared_ptr<Hub> hub) {
    auto [tx, rx] = common::make_channel<MicMessage>();
    auto buffer = std::make_shared<mic::PlaybackBuffer>();
    try {
        std::thread([device_id, buffer] {
            platform::set_current_thread_name("mic-out");
            common::run_thread_body(
                "mic-out",
                [&] {
                    auto system = platform::create_audio_system("pylk microphone");
                    mic::run_mic_out_loop(*system, device_id, *buffer, [](std::chrono::milliseconds d) {
                        std::this_thread::sleep_for(d);
                        return true;
                    });
                },
                [](const std::string& error) {
                    common::log::get("pylk::win::mic")->error("microphone playback ended: {}", error);
                });
        }).detach();
        std::thread([rx = std::move(rx), hub = std::move(hub), buffer]() mutable {
            platform::set_current_thread_name("mic");
            common::run_thread_body(
                "mic", [&] { mic::run_mic_thread(rx, hub, buffer); },
                [](const std::string& error) { common::log::get("pylk::mic")->error("microphone ended: {}", error); });
        }).detach();
    } catch (const std::system_error& e) {
        return common::make_error(std::string("cannot start the microphone threads: ") + e.what());
    }
    return std::move(tx);
}

}  // namespace pylk
