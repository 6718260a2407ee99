// A handle on a spawned task: awaitable with a time limit, and abortable. The task runs
// on a strand of its own, so an abort is delivered between two of its steps; it ends the
// task at its current wait (every wait of this room, timers and sockets can be cancelled)
// or, failing that, at its next one. Dropping the handle leaves the task running.
#pragma once

#include "async/waiters.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace nimbra::async {

class TaskHandle {
    struct State {
        explicit State(boost::asio::any_io_executor executor) : strand(std::move(executor)) {}
        boost::asio::strand<boost::asio::any_io_executor> strand;
        std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();  // its mutex guards the two below
        bool finished = false;
        std::exception_ptr failure;
        boost::asio::cancellation_signal abort_signal;  // used on the task's strand only
    };

public:
    TaskHandle() = default;

    template <class Executor>
    static TaskHandle spawn(const Executor& executor, boost::asio::awaitable<void> task) {
        TaskHandle handle;
        handle.state_ = std::make_shared<State>(boost::asio::any_io_executor(executor));
        auto state = handle.state_;
        boost::asio::co_spawn(
            state->strand, std::move(task),
            boost::asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr failure) {
                {
                    std::lock_guard lock(state->waiters->mutex);
                    state->finished = true;
                    state->failure = failure;
                }
                state->waiters->wake_all();
            }));
        return handle;
    }

    explicit operator bool() const { return state_ != nullptr; }

    bool is_finished() const {
        std::lock_guard lock(state_->waiters->mutex);
        return state_->finished;
    }

    // Waits until the task has ended; a failure it ended with is swallowed.
    boost::asio::awaitable<void> join() const {
        auto state = state_;
        co_await state->waiters->wait_until([&] { return state->finished; });
    }

    // Waits until the task has ended or `limit` has passed: true when it ended in time.
    template <class Rep, class Period>
    boost::asio::awaitable<bool> wait_for(std::chrono::duration<Rep, Period> limit) const {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        auto which = co_await (join() || timer.async_wait(boost::asio::use_awaitable));
        co_return which.index() == 0;
    }

    // Asks the task to end; aborting an ended task does nothing.
    void abort() const {
        if (!state_) return;
        boost::asio::post(state_->strand, [state = state_] {
            bool finished;
            {
                std::lock_guard lock(state->waiters->mutex);
                finished = state->finished;
            }
            if (!finished) state->abort_signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    // The failure the task ended with, if any (only meaningful once it has ended).
    std::exception_ptr failure() const {
        std::lock_guard lock(state_->waiters->mutex);
        return state_->failure;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace nimbra::async
