// The session controller: the one object through which Nimbra-Support runs and shows a
// support session. Copies share everything: the session slot, the snapshot watch, the
// log ring, the chat list, the log id counter and the update-trigger slot.
#pragma once

#include "async/channel.h"
#include "async/mutex.h"
#include "async/watch.h"
#include "controller/records.h"
#include "tunnel/listener.h"
#include "win_service/service_env.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::controller {

struct SessionHooks;

using SnapshotSender = async::WatchSender<SessionSnapshot>;
using SnapshotReceiver = async::WatchReceiver<SessionSnapshot>;
using SessionSlot = async::AsyncMutex<std::optional<ActiveSession>>;
using UpdateTriggerSender = async::Sender<Unit>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t log_ring_capacity = 100;
inline constexpr std::size_t chat_capacity = 100;
// What one chat message may hold, in bytes, so that the list stays small whatever the relay
// sends (at most `chat_capacity` times the sum): a longer text or name is cut at a
// character's end and ends in U+2026 (…), a longer id or role is cut.
inline constexpr std::size_t chat_text_limit = 8 * 1024;
inline constexpr std::size_t chat_name_limit = 256;
inline constexpr std::size_t chat_id_limit = 64;
inline constexpr std::size_t chat_role_limit = 32;

// Cuts the message's fields to the limits above.
void bound_chat_message(ChatMessage& message);

// What the controller asks of its surroundings, replaceable in tests.
struct ControllerEnvironment {
    // Whether this process runs elevated; asked once, when the controller is created.
    std::function<bool()> is_elevated = [] { return win_service::is_elevated(); };
    std::function<std::vector<DisplayInfo>()> enumerate_displays = [] { return device::enumerate_displays(); };
    Clock clock = [] { return std::chrono::system_clock::now(); };
};

// Milliseconds since 1970-01-01 00:00 UTC; 0 for an earlier time.
std::uint64_t now_ms(std::chrono::system_clock::time_point at);

class SessionController {
public:
    struct LogRing {
        std::mutex mutex;              // "logs lock"
        std::deque<LogEntry> entries;  // newest first
    };
    struct ChatList {
        std::mutex mutex;                  // "chat lock"
        std::deque<ChatMessage> messages;  // oldest first
    };
    struct UpdateTriggerSlot {
        std::mutex mutex;  // "upd trigger lock"
        std::optional<UpdateTriggerSender> sender;
    };

    std::shared_ptr<SessionSlot> session;
    SnapshotSender state_tx;
    std::shared_ptr<LogRing> logs;
    std::shared_ptr<ChatList> chat;
    std::shared_ptr<std::atomic<std::uint64_t>> next_log_id;
    std::shared_ptr<UpdateTriggerSlot> update_trigger;
    Clock clock;
    // What a session runs on: the tunnel, the lifecycle lock, timings and host facts.
    std::shared_ptr<SessionHooks> hooks;

    SessionSnapshot snapshot() const { return state_tx.borrow(); }
    // A receiver that has seen the current value: it reports the next change.
    SnapshotReceiver subscribe_snapshots() const { return state_tx.subscribe(); }

    void push_log(LogLevel level, std::string summary, std::optional<std::string> detail = std::nullopt) const;
    std::vector<LogEntry> get_logs() const;
    void clear_logs() const;

    void push_chat(ChatMessage message, bool count_unread) const;
    std::vector<ChatMessage> get_chat() const;
    void clear_chat() const;
    void mark_chat_read() const;

    void set_update_trigger(UpdateTriggerSender sender) const;
    // Queues an update check; false when there is no channel or its queue is full.
    bool trigger_update() const;
    // A clone of the held sender, for a session's tunnel.
    std::optional<UpdateTriggerSender> update_trigger_sender() const;

    void dismiss_elevation_request() const;
    std::uint64_t now_ms() const { return controller::now_ms(clock()); }
};

SessionSnapshot initial_snapshot(std::string relay_url, bool read_only, const ControllerEnvironment& environment = {});
SessionController new_controller(std::string relay_url, bool read_only, const ControllerEnvironment& environment = {});

// The update trigger channel: its receiver runs an update check per message.
std::pair<UpdateTriggerSender, async::Receiver<Unit>> make_update_trigger_channel();

// The tunnel's ways into the user-visible log and the chat; each holds a controller copy.
LogCallback make_on_log(SessionController controller);
ChatCallback make_on_chat(SessionController controller);

// State operations: each is one change of the snapshot watch, counted even without
// receivers and even when it writes the values already held.
void mark_starting(const SnapshotSender& tx, std::string_view relay_url, bool read_only, bool auto_accept,
                   bool audio_enabled, const std::vector<DisplayInfo>& displays);
void mark_start_failed(const SnapshotSender& tx);
void mark_stopped(const SnapshotSender& tx);
void mark_connected(const SnapshotSender& tx, std::string_view session_id, std::string_view session_code,
                    std::uint64_t ttl_secs, std::string_view viewer_url);
void mark_reconnecting(const SnapshotSender& tx);
void mark_ended_by_relay(const SnapshotSender& tx);
void mark_relay_lost(const SnapshotSender& tx);
void mark_elevation_requested(const SnapshotSender& tx);
void set_active_viewers(const SnapshotSender& tx, std::uint64_t count);
void set_pending_request(const SnapshotSender& tx, PendingSessionRequest request);
void clear_pending_request(const SnapshotSender& tx);
void set_auto_accept_state(const SnapshotSender& tx, bool auto_accept);
// The settings an idle controller shows and its next start takes.
void set_start_settings(const SnapshotSender& tx, std::string_view relay_url, bool read_only, bool auto_accept,
                        bool audio_enabled);
void set_displays(const SnapshotSender& tx, std::vector<DisplayInfo> displays, std::uint64_t selected);
void set_displays_clear_error(const SnapshotSender& tx, std::vector<DisplayInfo> displays, std::uint64_t selected);
void set_recovery_failed(const SnapshotSender& tx);
void set_last_error(const SnapshotSender& tx, std::string text);

// The tunnel's reports, carried into the snapshot by the operations above.
std::shared_ptr<tunnel::TunnelListener> snapshot_listener(SnapshotSender tx);

}  // namespace nimbra::controller
