// The task of one forwarded stream, on a strand of its own. The stream table's abort action
// (the relay's stream error, the table cleared) reaches it through `abort`: on the task's
// strand it marks the stream aborted, runs the close action the task set for its local
// connection and cancels the task's current wait, so the local connection is closed at once.
//
// The stream's frames go out through `send`, which the abort action shuts before it returns
// (on the aborting thread, not later on the strand): a withdrawal of access that the session
// queues after clearing the table is the last the relay hears of every stream.
#pragma once

#include "common/result.h"
#include "tunnel/outgoing.h"
#include "tunnel/stream_table.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace nimbra::tunnel {

// The executor under any strands wrapped around it: the session hands in the relay
// connection's strand, and a stream's strand stacked on that one would run every step of
// the stream through the connection's strand as well, one at a time with the writer.
boost::asio::any_io_executor runtime_executor(boost::asio::any_io_executor executor);

class StreamTask : public std::enable_shared_from_this<StreamTask> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // The task's strand is made on `executor`'s runtime executor (see above).
    explicit StreamTask(const boost::asio::any_io_executor& executor);

    const Strand& strand() const { return strand_; }

    // Starts `body` on the strand; `abort` cancels it.
    void start(boost::asio::awaitable<void> body);
    // From any thread; does nothing once the task has ended.
    void abort();
    // The table's abort action for this task: `send` is shut at once, the rest as `abort`.
    StreamTable::Abort abort_action();

    // Puts one of the stream's frames into the connection's queue, waiting for room; fails
    // once the queue is closed or the stream was aborted.
    boost::asio::awaitable<common::Result<void>> send(const OutgoingSender& frames, TunnelFrame frame);

    // On the strand only.
    bool aborted() const { return aborted_; }
    // The action that closes the task's local connection on an abort; runs at once when the
    // task was aborted already.
    void on_abort(std::function<void()> close);

private:
    Strand strand_;
    boost::asio::cancellation_signal signal_;  // strand only, like the fields below
    std::function<void()> close_;
    bool aborted_ = false;
    bool finished_ = false;
    std::mutex send_lock_;  // held for one check and put, never while waiting
    bool shut_ = false;     // guarded by send_lock_
};

// Makes the task, puts its abort action on the entry `entry` and starts `body` (made by
// `make_body` with the task). When the entry is gone already (the relay ended the stream,
// the table was cleared) the stream is not started.
template <class MakeBody>
void start_stream_task(const boost::asio::any_io_executor& executor, StreamTable& table, std::uint32_t stream_id,
                       StreamEntryId entry, MakeBody make_body) {
    auto task = std::make_shared<StreamTask>(executor);
    if (!table.set_abort(stream_id, entry, task->abort_action())) return;
    task->start(make_body(task));
}

}  // namespace nimbra::tunnel
