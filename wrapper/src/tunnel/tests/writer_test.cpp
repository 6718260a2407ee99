// The writer over an in-memory sending side: order, one frame in flight, the end of the
// queue and a failed send.
#include "tunnel/writer.h"

#include "async/watch.h"
#include "support/async_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::AsyncRuntime;
using test_support::eventually;

// Records what is sent; can hold each send until a gate opens, and fail a chosen send.
class MemorySide {
public:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> messages;
        int attempts = 0;
        int in_flight = 0;
        int most_in_flight = 0;
    };

    MemorySide() = default;  // what a task's result starts as
    MemorySide(int id, std::shared_ptr<Log> log, async::WatchReceiver<bool> gate, int fail_at = -1)
        : id(id), log(std::move(log)), gate_(std::move(gate)), fail_at_(fail_at) {}

    asio::awaitable<common::Result<void>> send_frame(TunnelFrame frame) {
        std::string message = encode_frame(frame);
        int attempt;
        {
            std::lock_guard lock(log->mutex);
            attempt = log->attempts++;
            log->most_in_flight = std::max(log->most_in_flight, ++log->in_flight);
        }
        while (!gate_->borrow_and_update()) {
            const bool changed = co_await gate_->changed();
            if (!changed) break;
        }
        std::lock_guard lock(log->mutex);
        --log->in_flight;
        if (attempt == fail_at_) co_return common::make_error("connection reset by peer");
        log->messages.push_back(std::move(message));
        co_return common::Result<void>();
    }

    int id = 0;
    std::shared_ptr<Log> log;

private:
    std::optional<async::WatchReceiver<bool>> gate_;
    int fail_at_ = -1;
};
static_assert(FrameSendingSide<MemorySide>);

TunnelFrame frame(TunnelFrameKind kind, std::uint32_t stream, std::string payload) {
    return TunnelFrame{kind, stream, SharedBytes(std::move(payload))};
}

struct Fixture {
    std::shared_ptr<MemorySide::Log> log = std::make_shared<MemorySide::Log>();
    std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> gate = async::make_watch<bool>(true);
    MemorySide side(int id, int fail_at = -1) { return MemorySide(id, log, gate.second, fail_at); }
    std::vector<std::string> messages() {
        std::lock_guard lock(log->mutex);
        return log->messages;
    }
};

TEST(OutgoingWriter, SendsEverythingQueuedInOrderAfterTheProducersLeaveThenEnds) {
    AsyncRuntime rt;
    Fixture f;
    auto [tx, rx] = make_outgoing_queue();
    std::vector<TunnelFrame> queued = {
        frame(TunnelFrameKind::HttpResponse, 7, R"({"status":200,"headers":[]})"),
        frame(TunnelFrameKind::HttpBody, 7, "hello"),
        frame(TunnelFrameKind::WsText, 9, "from the other producer"),
        frame(TunnelFrameKind::HttpEnd, 7, ""),
        frame(TunnelFrameKind::WsClose, 9, ""),
    };
    {
        auto other = tx;
        for (std::size_t i = 0; i < queued.size(); ++i) {
            const auto& sender = i % 2 == 0 ? tx : other;
            ASSERT_EQ(sender.try_send(queued[i]), async::TrySend::sent);
        }
        auto gone = std::move(tx);
    }
    MemorySide returned = rt.run(forward_outgoing_frames(f.side(42), std::move(rx)));
    EXPECT_EQ(returned.id, 42);
    const auto sent = f.messages();
    ASSERT_EQ(sent.size(), queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(sent[i], encode_frame(queued[i])) << i;
    // A frame with an empty payload is one message of exactly its five header bytes.
    EXPECT_EQ(sent[3], std::string("\x13\x00\x00\x00\x07", 5));
}

TEST(OutgoingWriter, ConcurrentProducersKeepTheirOwnOrderAndOneFrameIsInFlight) {
    AsyncRuntime rt(4);
    Fixture f;
    auto [tx, rx] = make_outgoing_queue();
    constexpr int producers = 4, each = 400;  // more than the queue holds: producers wait for room
    auto writer = rt.spawn(forward_outgoing_frames(f.side(1), std::move(rx)));
    for (int p = 1; p <= producers; ++p) {
        asio::co_spawn(
            asio::make_strand(rt.executor()),
            [](OutgoingSender queue, int stream) -> asio::awaitable<void> {
                for (int i = 0; i < each; ++i) {
                    TunnelFrame next = frame(TunnelFrameKind::WsBinary, std::uint32_t(stream), std::to_string(i));
                    auto put = co_await queue.send(std::move(next));
                    if (!put) co_return;
                }
            }(tx, p),
            asio::detached);
    }
    { auto gone = std::move(tx); }
    ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
    (void)writer.get();
    const auto sent = f.messages();
    ASSERT_EQ(sent.size(), std::size_t(producers * each));
    std::map<std::uint32_t, int> next;
    for (const auto& message : sent) {
        auto parsed = parse_frame_header(message);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->payload.text(), std::to_string(next[parsed->stream_id]++));
    }
    for (int p = 1; p <= producers; ++p) EXPECT_EQ(next[std::uint32_t(p)], each);
    std::lock_guard lock(f.log->mutex);
    EXPECT_EQ(f.log->most_in_flight, 1);
}

TEST(OutgoingWriter, TakesTheNextFrameOnlyWhenTheMessageInFlightIsDone) {
    AsyncRuntime rt;
    Fixture f;
    f.gate.first.send_replace(false);
    auto [tx, rx] = make_outgoing_queue();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(tx.try_send(frame(TunnelFrameKind::HttpBody, 1, std::to_string(i))), async::TrySend::sent);
    auto writer = rt.spawn(forward_outgoing_frames(f.side(1), std::move(rx)));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(f.log->mutex);
        return f.log->attempts == 1;
    }));
    // While the first message hangs, the other two stay queued: room for 510 more, not 511.
    for (int i = 3; i < 3 + 509; ++i)
        ASSERT_EQ(tx.try_send(frame(TunnelFrameKind::HttpBody, 1, std::to_string(i))), async::TrySend::sent);
    EXPECT_EQ(tx.try_send(frame(TunnelFrameKind::HttpBody, 1, "512")), async::TrySend::sent);
    EXPECT_EQ(tx.try_send(frame(TunnelFrameKind::HttpBody, 1, "513")), async::TrySend::full);
    f.gate.first.send_replace(true);
    { auto gone = std::move(tx); }
    ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
    (void)writer.get();
    const auto sent = f.messages();
    ASSERT_EQ(sent.size(), 513u);
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(parse_frame_header(sent[i])->payload.text(), std::to_string(i));
    std::lock_guard lock(f.log->mutex);
    EXPECT_EQ(f.log->most_in_flight, 1);
}

TEST(OutgoingWriter, AFailedSendEndsTheWriterAndClosesTheQueueForEveryProducer) {
    AsyncRuntime rt;
    Fixture f;
    auto [tx, rx] = make_outgoing_queue();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(tx.try_send(frame(TunnelFrameKind::HttpBody, 3, std::to_string(i))), async::TrySend::sent);
    MemorySide returned = rt.run(forward_outgoing_frames(f.side(5, /*fail_at=*/1), std::move(rx)));
    EXPECT_EQ(returned.id, 5);
    {
        std::lock_guard lock(f.log->mutex);
        EXPECT_EQ(f.log->attempts, 2);  // the frames behind the failed one are never sent
        ASSERT_EQ(f.log->messages.size(), 1u);
    }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(frame(TunnelFrameKind::HttpEnd, 3, "")), async::TrySend::closed);
    TunnelFrame late = frame(TunnelFrameKind::HttpEnd, 3, "");
    auto put = rt.run(tx.send(std::move(late)));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "channel closed");
}

}  // namespace
}  // namespace nimbra::tunnel
