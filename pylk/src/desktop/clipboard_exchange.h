// The clipboard in both directions: the thread "clipboard" sends each new text or
// image of the desktop's clipboard to every viewer, and set_clipboard writes a
// viewer's text or image into it. Each direction skips what the other has just
// carried, so nothing comes back as an echo.
#pragma once

#include "desktop/services.h"
#include "hub/hub.h"
#include "platform/clipboard.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace pylk {

// Shared by the clipboard thread and set_clipboard. Lock order: this lock, then the
// Hub's last_clip lock.
struct ClipboardState {
    explicit ClipboardState(std::shared_ptr<platform::Clipboard> clipboard) : clipboard(std::move(clipboard)) {}

    const std::shared_ptr<platform::Clipboard> clipboard;
    std::mutex lock;
    std::optional<std::uint64_t> last_image_hash;  // of the PNG last sent to or received from viewers
    std::uint32_t own_write_seq = 0;               // the sequence number right after our last write
};

namespace desktop {

// Images above this many bytes of PNG are not sent to viewers; exactly this many are.
inline constexpr std::size_t max_clip_png = 15 * 1024 * 1024;

// Tries to open the clipboard 20 times, 5 ms apart.
bool open_clipboard(platform::Clipboard& clipboard);

// The "clip" message for a text: {"d":<text>,"t":"clip"}.
std::string clip_message(const std::string& text);

class ClipboardWatcher {
public:
    ClipboardWatcher(std::shared_ptr<Hub> hub, std::shared_ptr<ClipboardState> state);

    // Looks at the clipboard once if its sequence number moved; what is there when
    // the watcher is made is not sent.
    void poll();
    // Polls every 250 ms until `stop` is set (the thread "clipboard" never sets it).
    void run(const std::atomic<bool>& stop);

private:
    void send_text(std::string text);
    void send_image(const std::vector<std::uint8_t>& png);

    std::shared_ptr<Hub> hub_;
    std::shared_ptr<ClipboardState> state_;
    platform::Clipboard& clipboard_;
    std::uint32_t last_seen_;
};

}  // namespace desktop
}  // namespace pylk
