#include "desktop/cursor_watcher.h"

#include "desktop/broadcast.h"
#include "desktop/cursor_image.h"

#include <chrono>
#include <thread>

namespace pylk::desktop {
namespace {
constexpr auto round_time = std::chrono::milliseconds(16);

bool nobody_watches(Hub& hub) {
    std::lock_guard lock(hub.subscribers_lock);
    return hub.subscribers.empty();
}
}  // namespace

CursorWatcher::CursorWatcher(std::shared_ptr<Hub> hub, std::unique_ptr<platform::CursorSource> source)
    : hub_(std::move(hub)), source_(std::move(source)) {}

bool CursorWatcher::poll() {
    const auto now = source_->current();
    if (!now) return false;
    if (last_visible_ && now->handle == last_handle_ && now->showing == *last_visible_) return false;
    last_handle_ = now->handle;
    if (!now->showing) {
        last_visible_ = false;
        publish(hidden_cursor_message(next_serial()));
        return true;
    }
    // A cursor that cannot be read counts as seen: it is not tried again until it changes.
    last_visible_ = true;
    const auto icon = source_->icon(now->handle);
    if (!icon) return false;
    const auto image = cursor_image(*icon);
    if (!image) return false;
    publish(cursor_message(*image, icon->hotspot_x, icon->hotspot_y, next_serial()));
    return true;
}

void CursorWatcher::publish(std::vector<std::uint8_t> message) {
    const SharedBytes shared = make_shared_bytes(std::move(message));
    // One lock at a time: a session that reads the cache while it holds the
    // subscribers lock must never wait for us the other way round.
    *hub_->cursor.lock() = shared;
    queue_to_every_subscriber(*hub_, OutMessage::make_binary(shared));
}

void CursorWatcher::run(const std::atomic<bool>& stop) {
    while (!stop) {
        std::this_thread::sleep_for(round_time);
        if (nobody_watches(*hub_)) {
            while (nobody_watches(*hub_) && !stop) std::this_thread::sleep_for(round_time);
            forget();
        }
        poll();
    }
}

}  // namespace pylk::desktop
