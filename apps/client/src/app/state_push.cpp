#include "app/state_push.h"

#include "app/app_runtime.h"
#include "app/commands.h"
#include "async/waiters.h"
#include "app/log.h"
#include "controller/forms.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>

namespace nimbra::app {
namespace {

void bring_forward(shell::Shell& app) { app.show_window(main_window); }

// How far the main thread has come through the events handed to it: a marker posted after
// an event runs once the event has gone to the page.
struct Deliveries {
    std::shared_ptr<async::Waiters> waiters = std::make_shared<async::Waiters>();
    std::uint64_t delivered = 0;  // guarded by waiters->mutex
};

// Suspends until the main thread has passed everything `app` was asked before this call.
// The marker holds the record only weakly: a task that ended meanwhile leaves it nothing to do.
boost::asio::awaitable<void> until_delivered(shell::Shell& app, const std::shared_ptr<Deliveries>& deliveries,
                                             std::uint64_t sent) {
    std::weak_ptr<Deliveries> weak = deliveries;
    app.post([weak, sent] {
        auto record = weak.lock();
        if (!record) return;
        {
            std::lock_guard lock(record->waiters->mutex);
            record->delivered = sent;
        }
        record->waiters->wake_all();
    });
    auto delivered = deliveries->waiters->wait_until([&] { return deliveries->delivered >= sent; });
    co_await std::move(delivered);
}

}  // namespace

bool RequestWatch::new_request(const controller::SessionSnapshot& snapshot) {
    std::optional<std::string> id;
    if (snapshot.pending_request) id = snapshot.pending_request->request_id;
    bool fresh = id && id != last_request_id_;
    last_request_id_ = std::move(id);
    return fresh;
}

void show_session_state(shell::Shell& app, const controller::SessionSnapshot& snapshot) {
    auto body = controller::snapshot_json_body(snapshot);
    if (body) app.emit(session_state_event, nlohmann::json::parse(*body));
    app.set_tray_tooltip(tray_title(snapshot));
}

boost::asio::awaitable<void> push_session_state(shell::Shell& app, controller::SnapshotReceiver states,
                                                ControlModeFlag control_mode) {
    RequestWatch requests;
    bool last_elevation_requested = false;
    // One event at a time on its way: changes that come while the main thread is still busy
    // with the previous one are folded into the next event, which carries the latest state.
    auto deliveries = std::make_shared<Deliveries>();
    std::uint64_t sent = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            auto wait = states.changed();
            bool changed = co_await std::move(wait);
            if (!changed) co_return;
        }
        controller::SessionSnapshot snapshot = states.borrow_and_update();
        // Read after the copy: a change that comes just after control mode began is not shown.
        if (control_mode->load()) continue;
        bool rising_elevation = snapshot.elevation_requested && !last_elevation_requested;
        if (requests.new_request(snapshot) || rising_elevation) bring_forward(app);
        last_elevation_requested = snapshot.elevation_requested;
        show_session_state(app, snapshot);
        auto delivered = until_delivered(app, deliveries, ++sent);
        co_await std::move(delivered);
    }
}

boost::asio::awaitable<void> poll_service_status(shell::Shell& app, ControlModeFlag control_mode,
                                                 controller::SessionController controller,
                                                 win_service::ServiceState initial, ServicePollSources sources) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    RequestWatch requests;
    win_service::ServiceState last_status = initial;
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        auto status = sources.service_state();
        if (status != last_status) {
            last_status = status;
            app.emit(service_status_event, nlohmann::json::parse(win_service::service_state_json(status)));
        }
        bool serving = status == win_service::ServiceState::starting || status == win_service::ServiceState::running;
        bool worker_answered = false;
        if (!serving) {
            // The page and the tooltip would otherwise keep the worker's last session, which
            // no longer runs: the window's own state is what holds from now on.
            if (control_mode->exchange(false)) {
                if (sources.control_mode_ended) {
                    auto ended = sources.control_mode_ended();
                    co_await std::move(ended);
                }
                show_session_state(app, controller.snapshot());
            }
        } else {
            if (!control_mode->exchange(true)) {
                auto stop = controller::stop_session(controller, controller::StopReason::hand_over);
                co_await std::move(stop);
            }
            auto request = service_ipc_request(service_ipc::cmd::GetState{});
            auto snapshot = co_await std::move(request);
            if (snapshot) {
                worker_answered = true;
                if (requests.new_request(*snapshot)) bring_forward(app);
                show_session_state(app, *snapshot);
            }
        }
        if (sources.after_pass) {
            auto after = sources.after_pass(status, worker_answered);
            co_await std::move(after);
        }
        // Ticks missed while a slow pass ran are skipped, not made up.
        next_tick += sources.period;
        auto now = std::chrono::steady_clock::now();
        if (next_tick < now) next_tick = now;
        timer.expires_at(next_tick);
        boost::system::error_code error;
        auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
        co_await std::move(wait);
        if (error == boost::asio::error::operation_aborted) co_return;
    }
}

boost::asio::awaitable<void> start_initial_session(
    controller::SessionController controller, controller::SessionStartOptions options,
    std::function<std::optional<std::filesystem::path>()> install_pylk_binary) {
    if (install_pylk_binary) options.pylk_bin = install_pylk_binary();
    options.file_transfers = "upload,download";
    auto start = controller::start_session(std::move(controller), std::move(options));
    auto started = co_await std::move(start);
    if (!started) logger()->warn("initial session start failed err={}", started.error());
}

}  // namespace nimbra::app
