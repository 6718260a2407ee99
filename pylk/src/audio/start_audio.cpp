// Start of the thread "audio".
#include "audio/audio_loop.h"
#include "common/log.h"
#include "common/thread_body.h"
#include "desktop/services.h"
#include "platform/thread.h"

#include <system_error>
#include <thread>

namespace pylk {

common::Result<void> start_audio(const std::string& device, std::int32_t bitrate, std::shared_ptr<Hub> hub) {
    try {
        std::thread([device, bitrate, hub = std::move(hub)] {
            platform::set_current_thread_name("audio");
            common::run_thread_body(
                "audio",
                [&] {
                    auto encoder = audio::AudioEncoder::create(bitrate);
                    if (!encoder) {
                        common::log::get("pylk::win::audio")->error("{}", encoder.error());
                        return;
                    }
                    auto system = platform::create_audio_system("pylk system sound");
                    audio::run_audio_loop(**encoder, *system, *hub, audio::device_wish(device),
                                          [](std::chrono::milliseconds d) {
                                              std::this_thread::sleep_for(d);
                                              return true;
                                          });
                },
                [](const std::string& error) {
                    common::log::get("pylk::win::audio")->error("audio ended: {}", error);
                });
        }).detach();
    } catch (const std::system_error& e) {
        return common::make_error(std::string("cannot start the audio thread: ") + e.what());
    }
    return {};
}

}  // namespace pylk
