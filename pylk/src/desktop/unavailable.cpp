// This build has no desktop input and audio services yet. Every entry point says so
// instead of pretending: start-up logs it and serves on; viewers' input is dropped.
#include "common/log.h"
#include "desktop/services.h"

namespace pylk {
namespace {
constexpr const char* not_built = "not available on this build";
}

common::Result<ClipboardHandle> start_desktop_watchers(const std::optional<std::string>&, std::shared_ptr<Hub>, bool,
                                                       bool) {
    return common::make_error(std::string("the cursor and clipboard service is ") + not_built);
}

void set_clipboard(const ClipboardHandle&, ClipboardData) {
    common::log::get("pylk")->debug("a viewer's clipboard is dropped: the clipboard service is {}", not_built);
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
