// The body of the thread "cursor": sends the desktop's cursor to every viewer when
// its shape or visibility changes, and keeps the last message in the Hub for viewers
// that connect later.
#pragma once

#include "hub/hub.h"
#include "platform/cursor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace pylk::desktop {

class CursorWatcher {
public:
    CursorWatcher(std::shared_ptr<Hub> hub, std::unique_ptr<platform::CursorSource> source);

    // One poll (viewers are connected): reads the cursor and publishes it when it
    // changed. True when a message went out.
    bool poll();
    // Forces the next poll to send, changed or not (after a time without viewers).
    void forget() { last_visible_.reset(); }

    // Sleeps a round, waits while nobody watches, polls; until `stop` is set (the
    // thread "cursor" never sets it).
    void run(const std::atomic<bool>& stop);

private:
    void publish(std::vector<std::uint8_t> message);
    std::uint32_t next_serial() { return ++serial_; }

    std::shared_ptr<Hub> hub_;
    std::unique_ptr<platform::CursorSource> source_;
    std::uint64_t last_handle_ = 0;
    std::optional<bool> last_visible_;  // none: nothing sent yet
    std::uint32_t serial_ = 0;
};

}  // namespace pylk::desktop
