// One viewer's outgoing queue: pushed from any thread without blocking, drained by
// the viewer's sender task on the async runtime. A viewer that stops reading must not
// make pylk grow without bound, so the queue holds at most a byte bound; past it the
// queue ends: its queued video is dropped, {"t":"close"} takes its place, later pushes
// fail, and the session, which waits for that end, closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pylk {

// An immutable byte buffer that many viewers' queues can share without copying.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedBytes make_shared_bytes(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// One WebSocket message queued to one viewer.
struct OutMessage {
    enum class Kind { Text, Binary };
    Kind kind = Kind::Text;
    std::string text;    // Kind::Text
    SharedBytes binary;  // Kind::Binary

    static OutMessage make_text(std::string t) { return {Kind::Text, std::move(t), nullptr}; }
    static OutMessage make_binary(SharedBytes b) { return {Kind::Binary, {}, std::move(b)}; }
};

// The text that tells a viewer to go away (it reconnects by itself).
inline constexpr const char* close_text = R"({"t":"close"})";

// The default and least byte bound of a queue.
inline constexpr std::uint64_t out_queue_min_bound = 64u << 20;

// The byte bound for a stream at `target_kbps`: 64 MiB, or 4 s of the target rate
// when that is more.
std::uint64_t out_queue_bound(std::uint32_t target_kbps);

// Why a queue ended.
struct OutQueueEnd {
    enum class Why { over_bound, told_to_close };
    Why why = Why::over_bound;
    std::uint64_t queued_bytes = 0;  // held when it ended (before the video was dropped)
};

namespace detail {
struct OutQueueState;
}

// The sending end. Copies share the queue; when every copy is gone the queue closes.
class OutSender {
public:
    OutSender() = default;
    OutSender(const OutSender&);
    OutSender(OutSender&&) noexcept;
    OutSender& operator=(OutSender);
    ~OutSender();

    // Queues the message; false (and dropped) when the receiving end is gone or the
    // queue has ended. A message that would take the queue past its byte bound ends it.
    bool push(OutMessage message) const;

    // Sets the byte bound for later pushes.
    void set_byte_bound(std::uint64_t bytes) const;

    // Ends the queue as the byte bound does: the queued video is dropped and
    // {"t":"close"} queued in its place. For a viewer that cannot catch up.
    void end_with_close() const;

    // Bytes queued right now.
    std::uint64_t queued_bytes() const;

    // Waits until the queue ends by its bound or end_with_close (forever if it never
    // does); nothing when cancelled. One waiter at a time.
    boost::asio::awaitable<std::optional<OutQueueEnd>> ended() const;
    bool has_ended() const;

private:
    friend std::pair<OutSender, class OutReceiver> make_out_queue(boost::asio::any_io_executor);
    explicit OutSender(std::shared_ptr<detail::OutQueueState>);
    std::shared_ptr<detail::OutQueueState> state_;
};

// The receiving end, owned by the viewer's sender task. Dropping it discards what is
// queued and makes later pushes fail.
class OutReceiver {
public:
    OutReceiver(OutReceiver&&) noexcept = default;
    OutReceiver& operator=(OutReceiver&&) noexcept = default;
    ~OutReceiver();

    // The next message; nothing once every sender is gone or the queue has ended, and
    // the queue is empty. Cancellable (the wait ends with the task).
    boost::asio::awaitable<std::optional<OutMessage>> next();

    // Messages waiting right now.
    std::size_t size() const;

private:
    friend std::pair<OutSender, OutReceiver> make_out_queue(boost::asio::any_io_executor);
    explicit OutReceiver(std::shared_ptr<detail::OutQueueState>);
    std::shared_ptr<detail::OutQueueState> state_;
};

// A new queue whose receiver waits on `executor`.
std::pair<OutSender, OutReceiver> make_out_queue(boost::asio::any_io_executor executor);

}  // namespace pylk
