// What the relay tunnel runs on, handed in by whoever runs it (the session controller):
// the watches it reads, the channels it offers the supporter's requests to, the callbacks
// into the user-visible log and the chat, and where the local pylk listens.
#pragma once

#include "async/channel.h"
#include "async/watch.h"
#include "common/result.h"
#include "device/device.h"
#include "protocol/chat_message.h"
#include "pylk_proc/local_server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace nimbra::tunnel {

using device::DisplayInfo;
using protocol::ChatMessage;
using pylk_proc::LogLevel;
using pylk_proc::QualityPreset;

// The value of a session's stop watch.
enum class StopReason : std::uint8_t { running = 0, final_stop = 1, hand_over = 2 };

// Address of the session's current pylk, shared with the tunnel's forwarders: a swap
// replaces both fields at once, so a stream never pairs one server's port with another's
// password.
class LocalTarget {
public:
    struct Address {
        std::string password;
        std::uint16_t port = 0;
    };
    LocalTarget(std::string password, std::uint16_t port) : address_{std::move(password), port} {}

    Address read() const {
        std::shared_lock lock(lock_);
        return address_;
    }
    void replace(std::uint16_t port, std::string password) {
        std::unique_lock lock(lock_);
        address_.port = port;
        address_.password = std::move(password);
    }

private:
    mutable std::shared_mutex lock_;  // "local target lock"
    Address address_;
};

struct DisplayState {
    std::vector<DisplayInfo> displays;
    std::uint64_t selected_display = 0;
    bool operator==(const DisplayState&) const = default;
};

using DisplaySender = async::WatchSender<DisplayState>;
using DisplayReceiver = async::WatchReceiver<DisplayState>;

struct Unit {};

using LogCallback = std::shared_ptr<const std::function<void(LogLevel, std::string, std::optional<std::string>)>>;
using ChatCallback = std::shared_ptr<const std::function<void(ChatMessage)>>;

// Everything the relay tunnel runs on.
struct TunnelConfig {
    std::string relay_url;
    std::string run_mode;
    std::optional<std::string> hostname;
    std::string device_id;
    async::WatchReceiver<bool> read_only_rx;
    async::WatchReceiver<bool> auto_accept_rx;
    DisplayReceiver display_rx;
    async::WatchReceiver<QualityPreset> quality_rx;
    std::shared_ptr<LocalTarget> local_target;
    std::optional<async::Sender<std::uint64_t>> select_display_tx;
    std::optional<async::Sender<QualityPreset>> select_quality_tx;
    std::optional<async::Sender<Unit>> elevation_tx;
    std::optional<async::Sender<Unit>> update_trigger_tx;
    LogCallback on_log;
    ChatCallback on_chat;
    // Ctrl+Alt+Del through the service; it blocks while the service is asked. None: a
    // supporter's request is only logged.
    std::function<common::Result<void>()> request_sas;
    bool elevated = false;
    bool console = false;
};

}  // namespace nimbra::tunnel
