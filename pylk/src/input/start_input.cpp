// Start of the thread "input", which owns all injection state and the platform's
// connection to the desktop.
#include "desktop/services.h"
#include "input/input_thread.h"
#include "platform/input.h"
#include "platform/thread.h"
#include "video/stream_origin.h"

#include <system_error>
#include <thread>

namespace pylk {

common::Result<common::Sender<InputEvent>> start_input(const std::optional<std::string>&,
                                                       std::optional<ClipboardHandle> clipboard,
                                                       double px_per_notch) {
    auto [tx, rx] = common::make_channel<InputEvent>();
    input::InputState state;
    state.px_per_notch = px_per_notch;
    if (clipboard) {
        state.clipboard = [handle = std::move(*clipboard)](ClipboardData data) {
            set_clipboard(handle, std::move(data));
        };
    }
    try {
        std::thread([rx = std::move(rx), state = std::move(state)]() mutable {
            platform::set_current_thread_name("input");
            auto platform = platform::create_input_platform();
            input::InputInjection injection(*platform, *platform, stream_origin(), std::move(state));
            input::run_input_thread(rx, injection);
        }).detach();
    } catch (const std::system_error& e) {
        return common::make_error(std::string("cannot start the input thread: ") + e.what());
    }
    return std::move(tx);
}

}  // namespace pylk
