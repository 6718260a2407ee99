// This build has no system audio or microphone services yet. Every entry point says so
// instead of pretending: start-up logs it and serves on without them.
#include "common/log.h"
#include "desktop/services.h"

namespace pylk {
namespace {
constexpr const char* not_built = "not available on this build";
}

common::Result<void> start_audio(const std::string&, std::int32_t, std::shared_ptr<Hub>) {
    return common::make_error(std::string("system audio is ") + not_built);
}

std::optional<std::string> pick_mic_device(const std::optional<std::string>&) {
    common::log::get("pylk")->warn("microphone off: the microphone service is {}", not_built);
    return std::nullopt;
}

common::Result<common::Sender<MicMessage>> start_microphone(const std::string&, std::shared_ptr<Hub>) {
    return common::make_error(std::string("the microphone service is ") + not_built);
}

}  // namespace pylk
