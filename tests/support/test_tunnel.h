// A scripted relay tunnel behind the controller's tunnel hook: it records what reaches it
// (its configuration, the control messages, the stop reason), sends the relay's display and
// quality requests on command, and ends with ok or an error when told to.
#pragma once

#include "controller/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class TestTunnel {
public:
    struct Seen {
        std::string relay_url, run_mode, device_id;
        std::optional<std::string> hostname;
        bool elevated = false, console = true, had_elevation_tx = true, had_update_trigger = false;
    };

    // The hook to install on a controller; every session it runs reports into this object.
    nimbra::controller::RunTunnel hook() {
        auto self = state_;
        return [self](nimbra::controller::TunnelConfig config,
                      nimbra::async::WatchReceiver<nimbra::controller::StopReason> stop_rx,
                      std::optional<nimbra::controller::SnapshotSender> state_tx,
                      std::optional<nimbra::async::Receiver<nimbra::controller::ControlMsg>> control_rx)
                   -> boost::asio::awaitable<common::Result<void>> {
            co_return co_await run(self, std::move(config), std::move(stop_rx), std::move(state_tx),
                                   std::move(control_rx));
        };
    }

    // Requests as the relay sends them; false when no session's tunnel runs.
    bool select_display(std::uint64_t index) {
        std::lock_guard lock(state_->mutex);
        return state_->config && state_->config->select_display_tx &&
               state_->config->select_display_tx->try_send(index) == nimbra::async::TrySend::sent;
    }
    bool select_quality(nimbra::controller::QualityPreset preset) {
        std::lock_guard lock(state_->mutex);
        return state_->config && state_->config->select_quality_tx &&
               state_->config->select_quality_tx->try_send(preset) == nimbra::async::TrySend::sent;
    }
    // Ends the running tunnel with ok (no message) or with an error.
    void end(std::optional<std::string> error = std::nullopt) {
        std::lock_guard lock(state_->mutex);
        state_->end_error = std::move(error);
        if (state_->command_tx) state_->command_tx->send_replace(1);
    }

    // The read-only, display and quality values the tunnel would report to the relay.
    std::optional<bool> read_only() {
        std::lock_guard lock(state_->mutex);
        if (!state_->config) return std::nullopt;
        return state_->config->read_only_rx.borrow();
    }
    std::optional<nimbra::controller::DisplayState> display_state() {
        std::lock_guard lock(state_->mutex);
        if (!state_->config) return std::nullopt;
        return state_->config->display_rx.borrow();
    }
    std::optional<nimbra::controller::QualityPreset> quality() {
        std::lock_guard lock(state_->mutex);
        if (!state_->config) return std::nullopt;
        return state_->config->quality_rx.borrow();
    }
    std::optional<nimbra::controller::LocalTarget::Address> local_target() {
        std::lock_guard lock(state_->mutex);
        if (!state_->config) return std::nullopt;
        return state_->config->local_target->read();
    }

    int sessions() {
        std::lock_guard lock(state_->mutex);
        return state_->sessions;
    }
    bool running() {
        std::lock_guard lock(state_->mutex);
        return state_->config.has_value();
    }
    std::vector<int> stop_reasons() {
        std::lock_guard lock(state_->mutex);
        return state_->stop_reasons;
    }
    std::vector<nimbra::controller::ControlMsg> messages() {
        std::lock_guard lock(state_->mutex);
        return state_->messages;
    }
    std::optional<Seen> seen() {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<nimbra::controller::TunnelConfig> config;
        std::optional<nimbra::async::WatchSender<int>> command_tx;
        std::optional<std::string> end_error;
        std::optional<Seen> seen;
        std::vector<int> stop_reasons;
        std::vector<nimbra::controller::ControlMsg> messages;
        int sessions = 0;
    };

    static boost::asio::awaitable<void> read_control(
        std::shared_ptr<State> self, std::shared_ptr<nimbra::async::Receiver<nimbra::controller::ControlMsg>> rx) {
        for (;;) {
            auto message = co_await rx->recv();
            if (!message) co_return;
            std::lock_guard lock(self->mutex);
            self->messages.push_back(std::move(*message));
        }
    }

    static boost::asio::awaitable<common::Result<void>> run(
        std::shared_ptr<State> self, nimbra::controller::TunnelConfig config,
        nimbra::async::WatchReceiver<nimbra::controller::StopReason> stop_rx,
        std::optional<nimbra::controller::SnapshotSender> state_tx,
        std::optional<nimbra::async::Receiver<nimbra::controller::ControlMsg>> control_rx) {
        using namespace boost::asio::experimental::awaitable_operators;
        using nimbra::controller::StopReason;
        auto [command_tx, command_rx] = nimbra::async::make_watch<int>(0);
        std::shared_ptr<nimbra::async::Receiver<nimbra::controller::ControlMsg>> control;
        if (control_rx)
            control = std::make_shared<nimbra::async::Receiver<nimbra::controller::ControlMsg>>(std::move(*control_rx));
        {
            std::lock_guard lock(self->mutex);
            self->seen = Seen{config.relay_url,
                              config.run_mode,
                              config.device_id,
                              config.hostname,
                              config.elevated,
                              config.console,
                              config.elevation_tx.has_value(),
                              config.update_trigger_tx.has_value()};
            self->config.emplace(std::move(config));
            self->command_tx.emplace(command_tx);
            self->end_error.reset();
            ++self->sessions;
        }
        nimbra::async::TaskHandle reader;
        struct AbortAtEnd {
            nimbra::async::TaskHandle& task;
            ~AbortAtEnd() { task.abort(); }
        } abort_reader{reader};
        if (control)
            reader = nimbra::async::TaskHandle::spawn(co_await boost::asio::this_coro::executor,
                                                      read_control(self, control));
        common::Result<void> result;
        for (;;) {
            const StopReason reason = stop_rx.borrow_and_update();
            if (reason != StopReason::running) {
                std::lock_guard lock(self->mutex);
                self->stop_reasons.push_back(static_cast<int>(reason));
                if (reason == StopReason::final_stop)
                    self->messages.push_back(nimbra::controller::control::CloseSession{});
                break;
            }
            if (command_rx.borrow_and_update() != 0) {
                std::lock_guard lock(self->mutex);
                if (self->end_error) result = common::make_error(*self->end_error);
                break;
            }
            auto which = co_await (stop_rx.changed() || command_rx.changed());
            if (which.index() == 0 && !std::get<0>(which)) break;  // nobody can stop it any more
        }
        if (control) control->close();
        if (state_tx && result.ok())
            state_tx->send_modify([](nimbra::controller::SessionSnapshot& s) {
                s.phase = nimbra::controller::SessionPhase::stopped;
                s.active_viewers = 0;
            });
        std::lock_guard lock(self->mutex);
        self->config.reset();
        self->command_tx.reset();
        co_return result;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace test_support
