#include "desktop/clipboard_exchange.h"

#include "common/log.h"
#include "desktop/broadcast.h"
#include "desktop/clip_images.h"
#include "desktop/siphash.h"
#include "desktop/utf16.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace pylk {
namespace desktop {

using platform::ClipFormat;

bool open_clipboard(platform::Clipboard& clipboard) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (clipboard.open()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string clip_message(const std::string& text) {
    // nlohmann keeps object keys sorted and writes compactly: {"d":…,"t":"clip"}.
    return nlohmann::json{{"d", text}, {"t", "clip"}}.dump();
}

ClipboardWatcher::ClipboardWatcher(std::shared_ptr<Hub> hub, std::shared_ptr<ClipboardState> state)
    : hub_(std::move(hub)),
      state_(std::move(state)),
      clipboard_(*state_->clipboard),
      last_seen_(clipboard_.sequence_number()) {}

void ClipboardWatcher::poll() {
    const std::uint32_t seq = clipboard_.sequence_number();
    if (seq == last_seen_) return;
    const std::uint32_t own = [&] {
        std::lock_guard lock(state_->lock);
        return state_->own_write_seq;
    }();
    last_seen_ = seq;
    if (own == seq) return;
    if (!open_clipboard(clipboard_)) return;  // this change is dropped, not retried

    if (clipboard_.has(ClipFormat::text)) {
        const auto bytes = clipboard_.get(ClipFormat::text);
        clipboard_.close();
        if (bytes) send_text(utf16le_to_utf8(*bytes));
        return;
    }
    if (clipboard_.has(ClipFormat::png)) {
        // Kept open until the image is sent, as a reader of the same change would expect.
        if (const auto png = clipboard_.get(ClipFormat::png)) send_image(*png);
        clipboard_.close();
        return;
    }
    if (clipboard_.has(ClipFormat::dib)) {
        const auto dib = clipboard_.get(ClipFormat::dib);
        clipboard_.close();
        if (!dib) return;
        if (const auto png = dib_to_png(*dib)) send_image(*png);
        return;
    }
    clipboard_.close();
}

void ClipboardWatcher::send_text(std::string text) {
    if (text.empty()) return;
    {
        auto last = hub_->last_clip.lock();
        if (*last == text) return;
        *last = text;
    }
    queue_to_every_subscriber(*hub_, OutMessage::make_text(clip_message(text)));
}

void ClipboardWatcher::send_image(const std::vector<std::uint8_t>& png) {
    if (png.empty() || png.size() > max_clip_png) return;
    const std::uint64_t hash = image_hash(png);
    {
        std::lock_guard lock(state_->lock);
        if (state_->last_image_hash == hash) return;
        state_->last_image_hash = hash;
    }
    std::vector<std::uint8_t> message;
    message.reserve(png.size() + 1);
    message.push_back(4);
    message.insert(message.end(), png.begin(), png.end());
    queue_to_every_subscriber(*hub_, OutMessage::make_binary(make_shared_bytes(std::move(message))));
}

void ClipboardWatcher::run(const std::atomic<bool>& stop) {
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        poll();
    }
}

}  // namespace desktop

void set_clipboard(const ClipboardHandle& handle, ClipboardData data) {
    if (!handle.browser_to_pc || !handle.state || !handle.state->clipboard) return;
    ClipboardState& state = *handle.state;
    platform::Clipboard& clipboard = *state.clipboard;
    std::lock_guard lock(state.lock);
    if (!desktop::open_clipboard(clipboard)) {
        common::log::get("pylk::desktop")->warn("clipboard busy; paste dropped");
        return;
    }
    clipboard.empty();
    if (auto* text = std::get_if<ClipText>(&data)) {
        clipboard.set(platform::ClipFormat::text, desktop::utf8_to_utf16le(text->text));
        *handle.hub->last_clip.lock() = std::move(text->text);
    } else if (auto* image = std::get_if<ClipPng>(&data)) {
        state.last_image_hash = desktop::image_hash(image->png);
        auto dib = desktop::png_to_dib(image->png);
        clipboard.set(platform::ClipFormat::png, std::move(image->png));
        if (dib) clipboard.set(platform::ClipFormat::dib, std::move(*dib));
    }
    state.own_write_seq = clipboard.sequence_number();
    clipboard.close();
}

}  // namespace pylk
