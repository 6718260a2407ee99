// The session supervisor: drives the tunnel as a task of its own, carries out the relay's
// display and quality requests, re-reads the display list and brings pylk back when it dies.
#include "controller/session.h"

#include "controller/log.h"
#include "tunnel/failure_cause.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace nimbra::controller {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A session without a tunnel hook (some tests install none) ends as a tunnel would on a
// stop: when a reason is written (or nobody can write one any more).
asio::awaitable<common::Result<void>> await_stop_reason(async::WatchReceiver<StopReason> stop_rx) {
    for (;;) {
        if (stop_rx.borrow_and_update() != StopReason::running) break;
        const bool alive = co_await stop_rx.changed();
        if (!alive) break;
    }
    common::Result<void> ended;
    co_return ended;
}

asio::awaitable<void> run_tunnel_task(RunTunnel run, TunnelConfig config, async::WatchReceiver<StopReason> stop_rx,
                                      SnapshotSender state_tx, async::Receiver<ControlMsg> control_rx,
                                      std::shared_ptr<SupervisorSources> sources) {
    common::Result<void> result;
    if (run) {
        result = co_await run(std::move(config), std::move(stop_rx), std::optional<SnapshotSender>(std::move(state_tx)),
                              std::optional<async::Receiver<ControlMsg>>(std::move(control_rx)));
    } else {
        control_rx.close();
        { [[maybe_unused]] auto gone = std::move(config); }
        result = co_await await_stop_reason(std::move(stop_rx));
    }
    {
        std::lock_guard lock(sources->waiters->mutex);
        sources->tunnel = std::move(result);
    }
    sources->waiters->wake_all();
}

// Hands one value at a time from a channel to the event wait, and waits until it is taken.
template <class T>
asio::awaitable<void> forward_requests(async::Receiver<T> rx, std::shared_ptr<SupervisorSources> sources,
                                       std::optional<T> SupervisorSources::*slot) {
    for (;;) {
        auto value = co_await rx.recv();
        if (!value) co_return;  // closed: the source stays silent
        {
            std::lock_guard lock(sources->waiters->mutex);
            (*sources).*slot = std::move(value);
        }
        sources->waiters->wake_all();
        co_await sources->waiters->wait_until([&] { return !((*sources).*slot).has_value(); });
    }
}

// The exit channel's receive is never raced or cancelled before the end: this channel type
// loses its buffer after a cancelled receive.
asio::awaitable<void> forward_exits(std::shared_ptr<pylk_proc::ExitChannel> exit_rx,
                                    std::shared_ptr<SupervisorSources> sources) {
    for (;;) {
        auto [ec, notice] = co_await exit_rx->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        {
            std::lock_guard lock(sources->waiters->mutex);
            sources->exits.push_back(std::move(notice));
        }
        sources->waiters->wake_all();
    }
}

// The supervisor's helper tasks end with it, also when it is aborted.
struct OwnedTasks {
    std::vector<async::TaskHandle> tasks;
    ~OwnedTasks() {
        for (auto& task : tasks) task.abort();
    }
};

asio::awaitable<SupervisorEvent> wait_supervisor_event(SupervisorSources& sources, std::mt19937& rng) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (auto event = poll_supervisor_events(sources, rng)) co_return std::move(*event);
        SteadyClock::time_point deadline;
        {
            std::lock_guard lock(sources.waiters->mutex);
            deadline = sources.next_tick;
        }
        asio::steady_timer timer(executor, deadline);
        co_await (sources.waiters->wait_until([&] { return sources.any_ready_locked(SteadyClock::now()); }) ||
                  timer.async_wait(asio::use_awaitable));
    }
}

void warn_quality_failed(const SessionController& controller, QualityPreset preset, const std::string& err) {
    log()->warn("failed to switch quality preset preset={} err={}", pylk_proc::quality_word(preset), err);
    controller.push_log(LogLevel::warn, fmt::format("Qualitätswechsel auf {} fehlgeschlagen", quality_label(preset)),
                        err);
}

}  // namespace

std::string_view quality_label(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::sharp:
            return "Nativ / Scharf";
        case QualityPreset::balanced:
            return "Standard";
        case QualityPreset::low_bandwidth:
            return "Sparsam";
    }
    return "Standard";
}

bool SupervisorSources::any_ready_locked(SteadyClock::time_point now) const {
    return tunnel.has_value() || display.has_value() || quality.has_value() || !exits.empty() || now >= next_tick;
}

std::optional<SupervisorEvent> poll_supervisor_events(SupervisorSources& sources, std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 4);
    const int start = pick(rng);
    const auto now = SteadyClock::now();
    std::optional<SupervisorEvent> event;
    {
        std::lock_guard lock(sources.waiters->mutex);
        for (int k = 0; k < 5 && !event; ++k) {
            switch ((start + k) % 5) {
                case 0:
                    if (sources.tunnel)
                        event.emplace(std::in_place_index<0>, std::move(*std::exchange(sources.tunnel, {})));
                    break;
                case 1:
                    if (sources.display) event.emplace(std::in_place_index<1>, *std::exchange(sources.display, {}));
                    break;
                case 2:
                    if (sources.quality) event.emplace(std::in_place_index<2>, *std::exchange(sources.quality, {}));
                    break;
                case 3:
                    // The next deadline follows the last one, not the present: ticks missed
                    // while an event was handled come back to back.
                    if (now >= sources.next_tick) {
                        sources.next_tick += sources.period;
                        event.emplace(std::in_place_index<3>, SupervisorTick{});
                    }
                    break;
                case 4:
                    if (!sources.exits.empty()) {
                        event.emplace(std::in_place_index<4>, std::move(sources.exits.front()));
                        sources.exits.pop_front();
                    }
                    break;
            }
        }
    }
    if (event) sources.waiters->wake_all();  // a forwarder may wait for its slot to empty
    return event;
}

asio::awaitable<common::Result<SessionSnapshot>> switch_quality(SessionController controller, QualityPreset preset) {
    auto guard = co_await controller.session->lock();
    if (!guard->has_value()) {
        controller.state_tx.send_modify([&](SessionSnapshot& s) { s.quality_preset = preset; });
        co_return controller.snapshot();
    }
    ActiveSession& session = **guard;
    if (session.server.quality == preset) {
        if (session.quality_tx.borrow() != preset) session.quality_tx.send(preset);
        controller.state_tx.send_modify([&](SessionSnapshot& s) { s.quality_preset = preset; });
        co_return controller.snapshot();
    }
    auto options = session.options;
    options.quality = preset;
    auto started =
        co_await pylk_proc::start_local_server(options, session.exit_tx, controller.hooks->readiness_timeout);
    if (!started) co_return started.error_value();
    session.local_target->replace(started->port, started->password);
    pylk_proc::LocalServer old = std::exchange(session.server, std::move(*started));
    session.options = std::move(options);
    session.quality_tx.send(preset);
    co_await pylk_proc::stop_local_server(old);
    controller.state_tx.send_modify([&](SessionSnapshot& s) { s.quality_preset = preset; });
    log()->info("switched local pylk quality preset without dropping session quality={}",
                pylk_proc::quality_word(preset));
    SessionSnapshot snapshot = controller.snapshot();
    { [[maybe_unused]] auto dropped = std::move(old); }
    co_return snapshot;
}

asio::awaitable<void> refresh_displays(SessionController controller) {
    auto displays = controller.hooks->enumerate_displays();
    auto guard = co_await controller.session->lock();
    if (!guard->has_value()) co_return;
    ActiveSession& session = **guard;
    const std::uint64_t s = session.server.display_index;
    if (s < displays.size()) {
        DisplayState wanted{displays, s};
        if (!(session.display_tx.borrow() == wanted)) {
            send_display_state(session.display_tx, std::move(wanted));
            set_displays(controller.state_tx, std::move(displays), s);
        }
        co_return;
    }
    guard.unlock();
    [[maybe_unused]] auto ignored = co_await switch_display(controller, 0);
}

asio::awaitable<void> recover_local_server(SessionController controller) {
    auto executor = co_await asio::this_coro::executor;
    auto delay = controller.hooks->scaled(3s);
    const auto step = controller.hooks->scaled(3s);
    const auto longest = controller.hooks->scaled(12s);
    for (std::uint32_t attempt = 1; attempt <= 20; ++attempt) {
        asio::steady_timer pause(executor, delay);
        co_await pause.async_wait(asio::use_awaitable);

        auto guard = co_await controller.session->lock();
        if (!guard->has_value()) co_return;
        ActiveSession& session = **guard;
        auto displays = controller.hooks->enumerate_displays();
        auto options = session.options;
        if (options.display_index >= displays.size()) options.display_index = 0;
        auto started =
            co_await pylk_proc::start_local_server(options, session.exit_tx, controller.hooks->readiness_timeout);
        if (started) {
            session.local_target->replace(started->port, started->password);
            pylk_proc::LocalServer old = std::exchange(session.server, std::move(*started));
            const std::uint64_t index = options.display_index;
            session.options = std::move(options);
            send_display_state(session.display_tx, DisplayState{displays, index});
            guard.unlock();
            co_await pylk_proc::stop_local_server(old);
            set_displays_clear_error(controller.state_tx, std::move(displays), index);
            controller.push_log(LogLevel::info, "Bildschirmfreigabe automatisch wiederhergestellt",
                                fmt::format("Erfolgreich nach Versuch {}", attempt));
            log()->info("local pylk auto-recovered attempt={}", attempt);
            co_return;
        }
        guard.unlock();
        log()->debug("pylk recovery attempt failed; retrying attempt={} err={}", attempt, started.error());
        if (attempt == 20) {
            controller.push_log(LogLevel::error, "Bildschirmfreigabe konnte nicht wiederhergestellt werden",
                                started.error());
            set_recovery_failed(controller.state_tx);
        }
        delay = std::min(delay + step, longest);
    }
}

asio::awaitable<void> run_session_supervisor(TunnelConfig config, async::WatchReceiver<StopReason> stop_rx,
                                             SnapshotSender state_tx, async::Receiver<ControlMsg> control_rx,
                                             async::Receiver<std::uint64_t> display_rx,
                                             async::Receiver<QualityPreset> quality_rx,
                                             std::shared_ptr<pylk_proc::ExitChannel> exit_rx,
                                             SessionController controller, std::shared_ptr<SessionSlot> slot) {
    auto executor = co_await asio::this_coro::executor;
    auto sources = std::make_shared<SupervisorSources>();
    sources->period = controller.hooks->scaled(5s);
    sources->next_tick = SteadyClock::now() + sources->period;  // the first tick is taken at once

    RunTunnel run = controller.hooks->run_tunnel;
    OwnedTasks owned;
    owned.tasks.push_back(
        async::TaskHandle::spawn(executor, run_tunnel_task(std::move(run), std::move(config), std::move(stop_rx),
                                                           state_tx, std::move(control_rx), sources)));
    owned.tasks.push_back(async::TaskHandle::spawn(
        executor, forward_requests(std::move(display_rx), sources, &SupervisorSources::display)));
    owned.tasks.push_back(async::TaskHandle::spawn(
        executor, forward_requests(std::move(quality_rx), sources, &SupervisorSources::quality)));
    owned.tasks.push_back(async::TaskHandle::spawn(executor, forward_exits(exit_rx, sources)));

    std::mt19937 rng{std::random_device{}()};
    for (;;) {
        SupervisorEvent event = co_await wait_supervisor_event(*sources, rng);
        switch (event.index()) {
            case 0: {
                auto& result = std::get<0>(event);
                if (!result) {
                    // The relay address cannot be used, so no connection was tried: whoever
                    // started the session from a terminal reads here that it is over.
                    log()->error("support session ended: the relay address cannot be used err={}", result.error());
                    controller.push_log(LogLevel::error, "Verbindung zum Support-Server abgebrochen",
                                        tunnel::detail_with_cause(result.error(), result.cause()));
                    mark_relay_lost(state_tx);
                }
                auto guard = co_await slot->lock();
                std::optional<ActiveSession> taken = std::move(*guard);
                guard->reset();
                if (taken) {
                    co_await pylk_proc::stop_local_server(taken->server);
                    taken.reset();
                }
                co_return;
            }
            case 1: {
                const std::uint64_t index = std::get<1>(event);
                auto switched = co_await switch_display(controller, index);
                if (!switched) {
                    log()->warn("failed to switch display index={} err={}", index, switched.error());
                    controller.push_log(LogLevel::warn,
                                        fmt::format("Monitorwechsel auf Monitor {} fehlgeschlagen", index + 1),
                                        switched.error());
                }
                break;
            }
            case 2: {
                const QualityPreset preset = std::get<2>(event);
                auto switched = co_await switch_quality(controller, preset);
                if (!switched) warn_quality_failed(controller, preset, switched.error());
                break;
            }
            case 3:
                co_await refresh_displays(controller);
                break;
            case 4: {
                auto& notice = std::get<4>(event);
                // Only the server now serving the session counts: a replacement that died
                // while starting has already failed its own start.
                bool current;
                {
                    auto guard = co_await slot->lock();
                    current = guard->has_value() && (*guard)->server.server_id == notice.server_id;
                }
                if (!current) {
                    log()->debug("ignoring exit notice of a local pylk that no longer serves the session server_id={}",
                                 notice.server_id);
                    break;
                }
                auto described = pylk_proc::describe_server_exit(notice);
                log()->warn("local pylk exited unexpectedly; attempting auto-recovery summary={}", described.summary);
                controller.push_log(described.level, described.summary, described.detail);
                set_last_error(state_tx, described.summary);
                co_await recover_local_server(controller);
                break;
            }
        }
    }
}

}  // namespace nimbra::controller
