// A wake-up call for tasks on the async runtime that any thread may give. A ring
// wakes every task waiting right then; a ring while nobody waits is kept (one, however
// many rings) and ends the next wait at once, so a ring that lands between a task's
// look at its state and its sleep is never lost. A wait that is cancelled (it lost a
// race against a timer, say) leaves the bell as it was.
//
// Asio's buffered channels are no substitute: after a waiting receive is cancelled
// they stop buffering, and a later try_send while nobody waits fails.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace common {

class Doorbell {
public:
    // `executor` runs the completions of waits whose handlers name no executor.
    explicit Doorbell(boost::asio::any_io_executor executor);
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    // Waits still pending end with operation_aborted.
    ~Doorbell();

    // Wakes the waiting tasks, or the next wait when none waits. Never blocks and never
    // runs a waiter's code on the calling thread, so it may be called under other locks.
    void ring();

    // Completes with no error on a ring (at once if one is kept, taking it), or with
    // operation_aborted when cancelled. Signature: void(boost::system::error_code).
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(Initiate{state_}, token);
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // Hands the handler to its executor; called once, without the lock.
        virtual void complete(boost::system::error_code ec) = 0;
    };

    class Service;
    struct Registry;
    struct State {
        explicit State(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
        const boost::asio::any_io_executor executor;
        std::shared_ptr<Registry> registry;
        std::mutex mutex;
        bool rung = false;
        std::uint64_t next_id = 0;
        std::vector<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;

        std::unique_ptr<Waiter> take(std::uint64_t id);
    };

    template <class Handler>
    struct WaiterOf final : Waiter {
        WaiterOf(Handler h, boost::asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}
        Handler handler;
        boost::asio::any_io_executor work;  // keeps the runtime running while the wait lasts

        void complete(boost::system::error_code ec) override {
            auto ex = work;
            boost::asio::post(ex, [h = std::move(handler), w = std::move(work), ec]() mutable {
                // The canceller goes before the handler runs: the task may start another
                // operation on the same slot.
                auto slot = boost::asio::get_associated_cancellation_slot(h);
                if (slot.is_connected()) slot.clear();
                std::move(h)(ec);
            });
        }
    };

    // Weak: it may outlive the bell in the task's slot until the completion clears it.
    struct Canceller {
        std::weak_ptr<State> state;
        std::uint64_t id;
        void operator()(boost::asio::cancellation_type type) {
            if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                         boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
                return;
            auto s = state.lock();
            if (!s) return;
            if (auto waiter = s->take(id)) waiter->complete(boost::asio::error::operation_aborted);
        }
    };

    struct Initiate {
        std::shared_ptr<State> state;

        template <class Handler>
        void operator()(Handler&& handler) const {
            using H = std::decay_t<Handler>;
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler, state->executor),
                                            boost::asio::execution::outstanding_work.tracked);
            auto waiter =
                std::make_unique<WaiterOf<H>>(std::forward<Handler>(handler), boost::asio::any_io_executor(work));
            std::unique_lock lock(state->mutex);
            if (state->rung) {
                state->rung = false;
                lock.unlock();
                waiter->complete({});
                return;
            }
            const std::uint64_t id = state->next_id++;
            // Installed under the lock: a ring on another thread cannot complete the
            // wait (and clear the slot) before the canceller is in place.
            if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{state, id});
            state->waiters.emplace_back(id, std::move(waiter));
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace common
