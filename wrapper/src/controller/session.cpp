// Starting and stopping a session.
#include "controller/session.h"

#include "controller/log.h"
#include "device/device.h"
#include "tunnel/reconnect.h"
#include "win_service/secure_attention.h"
#include "win_service/service_env.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

namespace nimbra::controller {

namespace asio = boost::asio;

std::chrono::milliseconds SessionHooks::scaled(std::chrono::milliseconds base) const {
    const double scale = time_scale > 0 ? time_scale : 1.0;
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * scale));
}

std::shared_ptr<SessionHooks> make_session_hooks(const ControllerEnvironment& environment) {
    auto hooks = std::make_shared<SessionHooks>();
    hooks->run_tunnel = [](TunnelConfig config, async::WatchReceiver<StopReason> stop_rx,
                           std::optional<SnapshotSender> state_tx,
                           std::optional<async::Receiver<ControlMsg>> control_rx) {
        return tunnel::run_tunnel(std::move(config), std::move(stop_rx),
                                  state_tx ? snapshot_listener(std::move(*state_tx)) : nullptr, std::move(control_rx));
    };
    hooks->is_elevated = environment.is_elevated;
    hooks->is_local_system = [] { return win_service::is_local_system(); };
    hooks->host_name = [] { return device::host_name(); };
    hooks->device_id = [] { return device::device_id(); };
    hooks->user_name = [] { return device::user_name(); };
    hooks->enumerate_displays = environment.enumerate_displays;
    return hooks;
}

SessionStartOptions start_options_from(const SessionSnapshot& taken, std::optional<std::filesystem::path> pylk_bin) {
    SessionStartOptions options;
    options.relay_url = taken.relay_url;
    options.pylk_bin = std::move(pylk_bin);
    options.read_only = taken.read_only;
    options.auto_accept = taken.auto_accept;
    options.audio_enabled = taken.audio_enabled;
    return options;
}

std::string run_mode_for(bool local_system, bool elevated) {
    if (local_system) return "service";
    return elevated ? "admin" : "user";
}

namespace {

// The stop sequence; the caller holds the lifecycle lock.
asio::awaitable<void> stop_session_locked(const SessionController& controller, StopReason reason) {
    std::optional<ActiveSession> taken;
    {
        auto guard = co_await controller.session->lock();
        taken = std::move(*guard);
        guard->reset();
    }
    if (!taken) {
        mark_stopped(controller.state_tx);
        co_return;
    }
    taken->stop_tx.send(reason);
    if (taken->supervisor) {
        co_await taken->supervisor.wait_for(std::chrono::seconds(2));
        taken->supervisor.abort();
    }
    co_await pylk_proc::stop_local_server(taken->server);
    taken.reset();
    mark_stopped(controller.state_tx);
}

}  // namespace

asio::awaitable<common::Result<SessionSnapshot>> start_session(SessionController controller,
                                                               SessionStartOptions options) {
    auto hooks = controller.hooks;
    auto lifecycle = co_await hooks->lifecycle.lock();

    controller.clear_chat();
    co_await stop_session_locked(controller, StopReason::final_stop);
    controller.clear_chat();

    auto displays = hooks->enumerate_displays();
    mark_starting(controller.state_tx, options.relay_url, options.read_only, options.auto_accept, options.audio_enabled,
                  displays);

    pylk_proc::LocalServerOptions server_options;
    server_options.file_transfers = std::move(options.file_transfers);
    server_options.pylk_bin = std::move(options.pylk_bin);
    server_options.display_index = 0;
    server_options.read_only = options.read_only;
    server_options.audio_enabled = options.audio_enabled;
    server_options.show_console = false;
    server_options.quality = QualityPreset::sharp;

    auto executor = co_await asio::this_coro::executor;
    auto exit_channel = make_exit_channel(executor);
    auto started = co_await pylk_proc::start_local_server(server_options, exit_channel, hooks->readiness_timeout);
    if (!started) {
        controller.push_log(LogLevel::error, "Bildschirmfreigabe konnte nicht gestartet werden", started.error());
        mark_start_failed(controller.state_tx);
        co_return started.error_value();
    }
    pylk_proc::LocalServer server = std::move(*started);

    auto local_target = std::make_shared<LocalTarget>(server.password, server.port);
    auto channels = open_session_channels(options.read_only, options.auto_accept, displays);
    SessionController log_handle = controller;
    SessionController chat_handle = controller;
    auto update_trigger = controller.update_trigger_sender();
    const bool elevated = hooks->is_elevated();
    const bool local_system = hooks->is_local_system();

    std::string relay_url = options.relay_url;
    auto on_log = make_on_log(std::move(log_handle));
    auto on_chat = make_on_chat(std::move(chat_handle));
    auto hostname = hooks->host_name();
    auto device_id = hooks->device_id();

    TunnelConfig config{
        .relay_url = relay_url,
        .run_mode = run_mode_for(local_system, elevated),
        .hostname = std::move(hostname),
        .device_id = std::move(device_id),
        .read_only_rx = std::move(channels.read_only.second),
        .auto_accept_rx = std::move(channels.auto_accept.second),
        .display_rx = std::move(channels.display.second),
        .quality_rx = std::move(channels.quality.second),
        .local_target = local_target,
        .select_display_tx = std::move(channels.select_display.first),
        .select_quality_tx = std::move(channels.select_quality.first),
        .elevation_tx = std::nullopt,
        .update_trigger_tx = std::move(update_trigger),
        .on_log = std::move(on_log),
        .on_chat = std::move(on_chat),
        .request_sas = [] { return win_service::request_sas(); },
        .elevated = elevated,
        .console = false,
    };

    // Without a tunnel nobody reads the control channel: sends fail as they would once a
    // tunnel has ended, so no message looks delivered to a relay that does not exist.
    if (!hooks->run_tunnel) channels.control.second.close();

    controller.push_log(LogLevel::info, "Support-Dienst gestartet", fmt::format("Relay: {}", relay_url));

    auto supervisor = async::TaskHandle::spawn(
        executor, run_session_supervisor(std::move(config), std::move(channels.stop.second), controller.state_tx,
                                         std::move(channels.control.second), std::move(channels.select_display.second),
                                         std::move(channels.select_quality.second), exit_channel, controller,
                                         controller.session));

    auto guard = co_await controller.session->lock();
    *guard = ActiveSession{std::move(server),
                           std::move(server_options),
                           exit_channel,
                           local_target,
                           std::move(channels.read_only.first),
                           std::move(channels.auto_accept.first),
                           std::move(channels.control.first),
                           std::move(channels.display.first),
                           std::move(channels.quality.first),
                           std::move(channels.stop.first),
                           supervisor};
    SessionSnapshot snapshot = controller.snapshot();
    guard.unlock();
    log()->info("support session started relay={}", relay_url);
    co_return snapshot;
}

asio::awaitable<void> stop_session(SessionController controller, StopReason reason) {
    auto lifecycle = co_await controller.hooks->lifecycle.lock();
    co_await stop_session_locked(controller, reason);
}

asio::awaitable<void> stop_session_final(SessionController controller) {
    controller.clear_chat();
    co_await stop_session(std::move(controller), StopReason::final_stop);
}

common::Result<void> block_on_stop_session(const SessionController& controller, asio::io_context& runtime) {
    if (runtime.get_executor().running_in_this_thread())
        return common::make_error("block_on_stop_session must not run on a thread of the runtime it waits for");
    asio::co_spawn(runtime, stop_session_final(controller), asio::use_future).get();
    return {};
}

}  // namespace nimbra::controller
