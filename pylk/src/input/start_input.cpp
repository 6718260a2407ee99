// Start of the thread "input", which owns all injection state and the platform's
// connection to the desktop.
#include "desktop/services.h"
#include "input/input_thread.h"
#include "platform/input.h"
#include "platform/thread.h"
#include "video/stream_origin.h"

namespace pylk {

common::Result<common::Sender<InputEvent>> start_input(const std::optional<std::string>&,
                                                       std::optional<ClipboardHandle> clipboard, double px_per_notch) {
    input::InputState state;
    state.px_per_notch = px_per_notch;
    if (clipboard) {
        state.clipboard = [handle = std::move(*clipboard)](ClipboardData data) {
            set_clipboard(handle, std::move(data));
        };
    }
    return input::start_input_thread(
        [] {
            platform::set_current_thread_name("input");
            return platform::create_input_platform();
        },
        stream_origin(), std::move(state));
}

}  // namespace pylk
