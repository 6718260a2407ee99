// The records of the session controller and of one running session: the snapshot the page
// and the IPC show, the log and chat records, the control messages the controller sends to
// the relay, and the records and channels a session is made of.
#pragma once

#include "async/channel.h"
#include "async/task.h"
#include "async/watch.h"
#include "device/device.h"
#include "pylk_proc/local_server.h"
#include "protocol/chat_message.h"
#include "protocol/control.h"
#include "tunnel/config.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace nimbra::controller {

using device::DisplayInfo;
using pylk_proc::LogLevel;
using pylk_proc::QualityPreset;

enum class SessionPhase : std::uint8_t { idle, starting_pylk, connecting, connected, reconnecting, stopped, error };

struct PendingSessionRequest {
    std::string request_id;
    std::string supporter_name;
    std::string supporter_email;
    bool operator==(const PendingSessionRequest&) const = default;
};

struct SessionSnapshot {
    SessionPhase phase = SessionPhase::idle;
    std::string relay_url;
    std::optional<std::string> session_code;
    std::optional<std::string> session_id;
    std::optional<std::string> viewer_url;
    bool read_only = false;
    bool auto_accept = false;
    bool audio_enabled = true;
    bool elevated = false;
    bool elevation_requested = false;
    std::optional<PendingSessionRequest> pending_request;
    std::uint64_t active_viewers = 0;
    std::vector<DisplayInfo> displays;
    std::uint64_t selected_display = 0;
    QualityPreset quality_preset = QualityPreset::sharp;
    std::optional<std::uint64_t> ttl_secs;
    std::optional<std::string> last_error;
    std::uint64_t error_count = 0;
    std::uint64_t unread_chat_count = 0;
    bool operator==(const SessionSnapshot&) const = default;
};

struct LogEntry {
    std::uint64_t id = 0;
    std::uint64_t ts_ms = 0;
    LogLevel level = LogLevel::info;
    std::string summary;
    std::optional<std::string> detail;
    bool operator==(const LogEntry&) const = default;
};

// The relay control messages and the chat line they carry.
namespace control = protocol::control;
using protocol::ChatMessage;
using protocol::ControlMsg;

// What a session hands its tunnel.
using tunnel::ChatCallback;
using tunnel::DisplayReceiver;
using tunnel::DisplaySender;
using tunnel::DisplayState;
using tunnel::LocalTarget;
using tunnel::LogCallback;
using tunnel::StopReason;
using tunnel::TunnelConfig;
using tunnel::Unit;

// The display watch with its sender and its first receiver, which has seen `initial`.
std::pair<DisplaySender, DisplayReceiver> display_state_channel(DisplayState initial);
// Stores `state` when a receiver exists; otherwise changes nothing and hands it back.
std::optional<DisplayState> send_display_state(const DisplaySender& tx, DisplayState state);

inline constexpr std::size_t update_trigger_capacity = 4;
inline constexpr std::size_t exit_channel_capacity = 4;
inline constexpr std::size_t control_channel_capacity = 32;
inline constexpr std::size_t select_channel_capacity = 8;

// The record in the controller's session slot.
struct ActiveSession {
    pylk_proc::LocalServer server;
    pylk_proc::LocalServerOptions options;
    std::shared_ptr<pylk_proc::ExitChannel> exit_tx;
    std::shared_ptr<LocalTarget> local_target;
    async::WatchSender<bool> read_only_tx;
    async::WatchSender<bool> auto_accept_tx;
    async::Sender<ControlMsg> control_tx;
    DisplaySender display_tx;
    async::WatchSender<QualityPreset> quality_tx;
    async::WatchSender<StopReason> stop_tx;
    async::TaskHandle supervisor;
};

// The exit channel comes first, before the server it serves is started.
std::shared_ptr<pylk_proc::ExitChannel> make_exit_channel(const boost::asio::any_io_executor& executor);

// The other channels of one session, created together in this order once its server runs.
struct SessionChannels {
    std::pair<async::WatchSender<StopReason>, async::WatchReceiver<StopReason>> stop;
    std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> read_only;
    std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> auto_accept;
    std::pair<async::Sender<ControlMsg>, async::Receiver<ControlMsg>> control;
    std::pair<DisplaySender, DisplayReceiver> display;
    std::pair<async::Sender<std::uint64_t>, async::Receiver<std::uint64_t>> select_display;
    std::pair<async::WatchSender<QualityPreset>, async::WatchReceiver<QualityPreset>> quality;
    std::pair<async::Sender<QualityPreset>, async::Receiver<QualityPreset>> select_quality;
};

SessionChannels open_session_channels(bool read_only, bool auto_accept, std::vector<DisplayInfo> displays);

}  // namespace nimbra::controller
