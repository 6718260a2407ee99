// The suspension point under every async piece of this room: a mutex that guards the
// owner's state together with the list of tasks waiting for that state to change. A wait
// checks its condition and enrols under the same mutex, so a wake-up between the check
// and the enrolment cannot be lost. Waits suspend the task, never the thread, and end
// with `operation_aborted` when their task is cancelled.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbra::async {

class Waiters : public std::enable_shared_from_this<Waiters> {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Guards the owner's state as well as the list.
    std::mutex mutex;

    // Suspends until `ready()` holds; `ready` runs with `mutex` held. Returns with the mutex
    // released, so the caller re-checks under its own lock and may have to wait again.
    // Throws operation_aborted when the task is cancelled while it waits.
    template <class Ready>
    boost::asio::awaitable<void> wait_until(Ready ready) {
        // Keeps this list alive while the task waits. The initiation below captures only a
        // plain pointer: GCC 12 copies a temporary of a co_await expression into the frame
        // byte by byte, which would count a captured shared_ptr once too few.
        const auto keep = shared_from_this();
        Waiters* const self = keep.get();
        for (;;) {
            bool done = false;
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code)>(
                [self, &ready, &done](auto handler) {
                    std::unique_lock lock(self->mutex);
                    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                    if (ready()) {
                        done = true;
                        lock.unlock();
                        complete(Entry{0, std::move(executor), Handler(std::move(handler))}, {});
                        return;
                    }
                    self->enrol_locked(std::move(executor), Handler(std::move(handler)));
                },
                boost::asio::use_awaitable);
            if (done) co_return;
        }
    }

    // Wakes every waiter; each re-checks its condition. Call without holding `mutex`.
    void wake_all() {
        std::list<Entry> woken;
        {
            std::lock_guard lock(mutex);
            woken.swap(entries_);
        }
        for (auto& entry : woken) complete(std::move(entry), {});
    }

private:
    struct Entry {
        std::uint64_t id;
        boost::asio::any_io_executor executor;  // the waiting task's own
        Handler handler;
    };

    void enrol_locked(boost::asio::any_io_executor executor, Handler handler) {
        const std::uint64_t id = next_id_++;
        auto slot = handler.get_cancellation_slot();
        if (slot.is_connected()) {
            std::weak_ptr<Waiters> weak = weak_from_this();
            slot.assign([weak, id](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                if (auto self = weak.lock()) self->cancel(id);
            });
        }
        entries_.push_back(Entry{id, std::move(executor), std::move(handler)});
    }

    void cancel(std::uint64_t id) {
        std::optional<Entry> found;
        {
            std::lock_guard lock(mutex);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->id != id) continue;
                found.emplace(std::move(*it));
                entries_.erase(it);
                break;
            }
        }
        if (found) complete(std::move(*found), boost::asio::error::operation_aborted);
    }

    // Never inline: the waiter resumes on its own executor, outside every lock of ours and
    // of our callers (a wake-up may come from code that holds a lock of its own).
    static void complete(Entry entry, boost::system::error_code ec) {
        boost::asio::post(entry.executor, [handler = std::move(entry.handler), ec]() mutable {
            handler.get_cancellation_slot().clear();
            std::move(handler)(ec);
        });
    }

    // A list, so that taking out a cancelled waiter never assigns one entry over another:
    // Boost 1.81's move assignment of `any_completion_handler` copies its source as an
    // lvalue, which wraps the handler in itself without end (the stack overflows).
    std::list<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

}  // namespace nimbra::async
