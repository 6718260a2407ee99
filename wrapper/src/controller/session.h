// A support session: starting and stopping it, the supervisor that keeps its pylk alive
// and drives the relay tunnel, and the controls that change it while it runs.
#pragma once

#include "async/mutex.h"
#include "async/waiters.h"
#include "common/result.h"
#include "controller/controller.h"
#include "controller/records.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbra::controller {

struct SessionStartOptions {
    std::string relay_url;
    std::string file_transfers = "upload,download";
    std::optional<std::filesystem::path> pylk_bin;
    bool read_only = false;
    bool auto_accept = false;
    bool audio_enabled = true;
};

// The relay tunnel of one session: runs until the stop watch carries a reason, the relay
// ends the session, or the relay URL cannot be used (its only error).
using RunTunnel = std::function<boost::asio::awaitable<common::Result<void>>(
    TunnelConfig, async::WatchReceiver<StopReason>, std::optional<SnapshotSender>,
    std::optional<async::Receiver<ControlMsg>>)>;

struct SessionHooks {
    // The relay tunnel: `tunnel::run_tunnel` unless a test installs its own. Left empty, a
    // session supervises its pylk only and ends when a stop reason is written.
    RunTunnel run_tunnel;
    // Held across a whole start (its inner stop included) and a whole stop, so that a
    // start's store never replaces a live session without the stop sequence.
    async::AsyncMutex<Unit> lifecycle;
    // Multiplies the supervisor's durations (the 5 s interval, the recovery waits); tests
    // shrink it. The 2 s a stop grants the tunnel stays: it covers the relay's goodbye.
    // Set before the first start.
    double time_scale = 1.0;
    std::chrono::milliseconds readiness_timeout{std::chrono::seconds(15)};

    std::function<bool()> is_elevated;
    std::function<bool()> is_local_system;
    std::function<std::optional<std::string>()> host_name;
    std::function<std::string()> device_id;
    std::function<std::string()> user_name;
    std::function<std::vector<DisplayInfo>()> enumerate_displays;

    std::chrono::milliseconds scaled(std::chrono::milliseconds base) const;
};

std::shared_ptr<SessionHooks> make_session_hooks(const ControllerEnvironment& environment);

// "service" for LocalSystem, else "admin" when elevated, else "user".
std::string run_mode_for(bool local_system, bool elevated);

// The options that start again the session `taken` shows: its relay URL and flags, the
// file transfers "upload,download".
SessionStartOptions start_options_from(const SessionSnapshot& taken, std::optional<std::filesystem::path> pylk_bin);

boost::asio::awaitable<common::Result<SessionSnapshot>> start_session(SessionController controller,
                                                                      SessionStartOptions options);
boost::asio::awaitable<void> stop_session(SessionController controller, StopReason reason);
boost::asio::awaitable<void> stop_session_final(SessionController controller);
// Runs the final stop on `runtime` and blocks until it is done. Refused on one of the
// runtime's own threads, where waiting for it would deadlock.
common::Result<void> block_on_stop_session(const SessionController& controller, boost::asio::io_context& runtime);

// --- the supervisor ---

struct SupervisorTick {};
// Which source fired, by position: 0 tunnel, 1 display request, 2 quality request, 3 tick, 4 exit notice.
using SupervisorEvent =
    std::variant<common::Result<void>, std::uint64_t, QualityPreset, SupervisorTick, pylk_proc::LocalServerExit>;

// The five sources as the event wait sees them. Values are handed over by forwarding tasks,
// so a source is never raced and never loses what it held: requests one at a time (the
// rest wait in their channels), exit notices all at once, so that a server's watcher never
// waits to report its exit (a failed start would wait for that too).
struct SupervisorSources {
    std::shared_ptr<async::Waiters> waiters = std::make_shared<async::Waiters>();  // its mutex guards the rest
    std::optional<common::Result<void>> tunnel;
    std::optional<std::uint64_t> display;
    std::optional<QualityPreset> quality;
    std::deque<pylk_proc::LocalServerExit> exits;
    std::chrono::steady_clock::time_point next_tick;
    std::chrono::steady_clock::duration period{};

    bool any_ready_locked(std::chrono::steady_clock::time_point now) const;
};

// One look at the sources, starting at a position drawn anew from `rng`: the first ready
// source's value (taken), or nothing.
std::optional<SupervisorEvent> poll_supervisor_events(SupervisorSources& sources, std::mt19937& rng);

boost::asio::awaitable<void> run_session_supervisor(TunnelConfig config, async::WatchReceiver<StopReason> stop_rx,
                                                    SnapshotSender state_tx, async::Receiver<ControlMsg> control_rx,
                                                    async::Receiver<std::uint64_t> display_rx,
                                                    async::Receiver<QualityPreset> quality_rx,
                                                    std::shared_ptr<pylk_proc::ExitChannel> exit_rx,
                                                    SessionController controller, std::shared_ptr<SessionSlot> slot);

boost::asio::awaitable<common::Result<SessionSnapshot>> switch_quality(SessionController controller,
                                                                       QualityPreset preset);
boost::asio::awaitable<void> refresh_displays(SessionController controller);
boost::asio::awaitable<void> recover_local_server(SessionController controller);

std::string_view quality_label(QualityPreset preset);

// --- controls while running ---

boost::asio::awaitable<common::Result<SessionSnapshot>> set_read_only(SessionController controller, bool read_only);
boost::asio::awaitable<common::Result<SessionSnapshot>> set_audio_enabled(SessionController controller,
                                                                          bool audio_enabled);
boost::asio::awaitable<common::Result<SessionSnapshot>> switch_display(SessionController controller,
                                                                       std::uint64_t requested);
boost::asio::awaitable<SessionSnapshot> set_auto_accept(SessionController controller, bool auto_accept);
boost::asio::awaitable<common::Result<ChatMessage>> send_chat(SessionController controller, std::string text);
boost::asio::awaitable<SessionSnapshot> disconnect_viewers(SessionController controller);
boost::asio::awaitable<SessionSnapshot> respond_session_request(SessionController controller, std::string request_id,
                                                                bool accepted);

// Trimmed, control characters but line feed dropped, at most 1000 scalar values.
std::string sanitize_chat_text(std::string_view text);

}  // namespace nimbra::controller
