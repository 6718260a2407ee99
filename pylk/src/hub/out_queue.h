// One viewer's outgoing queue: unbounded, pushed from any thread without blocking,
// drained by the viewer's sender task on the async runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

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

    // Queues the message; false (and dropped) when the receiving end is gone.
    bool push(OutMessage message) const;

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

    // The next message; nothing once every sender is gone and the queue is empty.
    // Cancellable (the wait ends with the task).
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
