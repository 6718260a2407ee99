// Start of the threads "cursor" and "clipboard".
#include "common/log.h"
#include "common/thread_body.h"
#include "desktop/clipboard_exchange.h"
#include "desktop/cursor_watcher.h"
#include "platform/thread.h"

#include <thread>

namespace pylk {
namespace {

const std::atomic<bool> never{false};

// Both threads run until the process ends; one that fails takes the process with it,
// as a viewer would otherwise silently lose the cursor or the clipboard.
void start_detached(const char* name, std::function<void()> body) {
    std::thread([name, body = std::move(body)] {
        platform::set_current_thread_name(name);
        common::run_thread_body(name, body, [](const std::string& error) {
            common::log::get("pylk::desktop")->error("{}", error);
            common::flush_logs_and_exit(1);
        });
    }).detach();
}

}  // namespace

// `display` is the streamed display's index, which says nothing about whose cursor and
// clipboard these are: the desktop has one of each.
common::Result<ClipboardHandle> start_desktop_watchers(const std::optional<std::string>&, std::shared_ptr<Hub> hub,
                                                       bool browser_to_pc, bool pc_to_browser) {
    try {
        // No clipboard connection at all when neither direction is on.
        auto state =
            std::make_shared<ClipboardState>(browser_to_pc || pc_to_browser ? platform::create_clipboard() : nullptr);
        start_detached("cursor", [hub] { desktop::CursorWatcher(hub, platform::create_cursor_source()).run(never); });
        if (pc_to_browser)
            start_detached("clipboard", [hub, state] { desktop::ClipboardWatcher(hub, state).run(never); });
        return ClipboardHandle{std::move(hub), std::move(state), browser_to_pc};
    } catch (const std::exception& e) {  // std::system_error: no thread could be made
        return common::make_error(std::string("cannot start the cursor and clipboard threads: ") + e.what());
    }
}

}  // namespace pylk
