#include "tunnel/stream_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

namespace nimbra::tunnel {

boost::asio::any_io_executor runtime_executor(boost::asio::any_io_executor executor) {
    // Strands made on an executor of any kind, and those made on the io_context itself.
    using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
    for (;;) {
        if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
            boost::asio::any_io_executor inner = strand->get_inner_executor();
            executor = std::move(inner);
        } else if (const auto* io_strand = executor.target<IoStrand>()) {
            return io_strand->get_inner_executor();
        } else {
            return executor;
        }
    }
}

StreamTask::StreamTask(const boost::asio::any_io_executor& executor)
    : strand_(boost::asio::make_strand(runtime_executor(executor))) {}

void StreamTask::start(boost::asio::awaitable<void> body) {
    auto self = shared_from_this();
    boost::asio::co_spawn(
        strand_,
        [](std::shared_ptr<StreamTask> task, boost::asio::awaitable<void> body) -> boost::asio::awaitable<void> {
            if (task->aborted_) co_return;  // aborted before it ran: the signal found nobody
            co_await std::move(body);
        }(self, std::move(body)),
        boost::asio::bind_cancellation_slot(signal_.slot(), [self](std::exception_ptr) { self->finished_ = true; }));
}

void StreamTask::abort() {
    boost::asio::post(strand_, [self = shared_from_this()] {
        if (self->finished_ || self->aborted_) return;
        self->aborted_ = true;
        if (auto close = std::exchange(self->close_, nullptr)) close();
        self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
}

StreamTable::Abort StreamTask::abort_action() {
    return [weak = weak_from_this()] {
        auto task = weak.lock();
        if (!task) return;
        {
            std::lock_guard guard(task->send_lock_);
            task->shut_ = true;
        }
        task->abort();
    };
}

boost::asio::awaitable<common::Result<void>> StreamTask::send(const OutgoingSender& frames, TunnelFrame frame) {
    for (;;) {
        async::TrySend put;
        {
            // The check and the put under one lock: once the abort action has shut `send`,
            // no frame of the stream can enter the queue behind what the session queues next.
            std::lock_guard guard(send_lock_);
            put = shut_ ? async::TrySend::closed : frames.try_send(frame);  // a copy shares the payload
        }
        if (put == async::TrySend::sent) co_return common::Result<void>();
        if (put == async::TrySend::closed) co_return common::make_error(async::channel_closed_text);
        const bool open = co_await frames.room();
        if (!open) co_return common::make_error(async::channel_closed_text);
    }
}

void StreamTask::on_abort(std::function<void()> close) {
    if (aborted_) {
        if (close) close();
        return;
    }
    close_ = std::move(close);
}

}  // namespace nimbra::tunnel
