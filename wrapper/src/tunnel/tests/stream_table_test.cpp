#include "tunnel/stream_table.h"
#include "tunnel/stream_task.h"

#include "support/async_runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace nimbra::tunnel {
namespace {

TEST(StreamTable, AReusedIdAbortsTheOlderEntryAndIsLeftToTheNewer) {
    StreamTable table;
    int older_aborted = 0;
    auto [old_tx, old_rx] = async::make_channel<HttpBodyChunk>(http_body_channel_capacity);
    auto [new_tx, new_rx] = async::make_channel<WsMessage>(ws_message_channel_capacity);
    StreamEntryId older = table.insert(7, old_tx);
    ASSERT_TRUE(table.set_abort(7, older, [&] { ++older_aborted; }));
    StreamEntryId newer = table.insert(7, new_tx);
    ASSERT_NE(older, newer);
    EXPECT_EQ(older_aborted, 1) << "the relay can no longer name the older stream";

    table.remove_own(7, older);  // the older stream's task ending
    EXPECT_TRUE(table.contains(7));
    EXPECT_FALSE(table.copy_http_sender(7));  // kinds never cross
    EXPECT_TRUE(table.copy_ws_sender(7));

    table.remove_own(7, newer);
    EXPECT_FALSE(table.contains(7));
}

// Whatever the relay sends, a live stream leaves the table only by its task's end or by an
// abort, so that `clear` (the withdrawal of access) reaches every one.
TEST(StreamTable, EveryWayOutOfTheTableAbortsTheStreamOrWaitsForItsTask) {
    struct Row {
        const char* what;
        bool http;
        std::function<void(StreamTable&)> relay;
        bool aborted_at_once;  // else the entry stays, and `clear` aborts it
    };
    const std::vector<Row> rows = {
        {"0x14 on HTTP", true, [](StreamTable& t) { t.abort(1); }, true},
        {"0x14 on a WebSocket", false, [](StreamTable& t) { t.abort(1); }, true},
        {"0x13 on HTTP: the body ends, the response runs", true, [](StreamTable& t) { t.end_body(1); }, false},
        {"0x13 on a WebSocket", false, [](StreamTable& t) { t.end_body(1); }, true},
        {"0x24 on a WebSocket: the close answer is awaited", false, [](StreamTable& t) { (void)t.close_ws(1); }, false},
        {"0x24 on HTTP", true, [](StreamTable& t) { (void)t.close_ws(1); }, true},
        {"a new stream under the id", true,
         [](StreamTable& t) { t.insert(1, async::make_channel<WsMessage>(ws_message_channel_capacity).first); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StreamTable table;
        int aborted = 0;
        auto http = async::make_channel<HttpBodyChunk>(http_body_channel_capacity);
        auto ws = async::make_channel<WsMessage>(ws_message_channel_capacity);
        const StreamEntryId entry =
            row.http ? table.insert(1, std::move(http.first)) : table.insert(1, std::move(ws.first));
        ASSERT_TRUE(table.set_abort(1, entry, [&] { ++aborted; }));
        row.relay(table);
        EXPECT_EQ(aborted, row.aborted_at_once ? 1 : 0);
        EXPECT_TRUE(row.http ? http.second.senders_gone() : ws.second.senders_gone())
            << "nothing more of the relay's reaches the stream";
        table.clear();
        EXPECT_EQ(aborted, 1) << "the withdrawal reaches the stream, once";
        EXPECT_EQ(table.size(), 0u);
    }
}

TEST(StreamTable, TheRelaysCloseHandsOverTheSenderOnce) {
    StreamTable table;
    auto [tx, rx] = async::make_channel<WsMessage>(ws_message_channel_capacity);
    table.insert(3, std::move(tx));
    auto closing = table.close_ws(3);
    ASSERT_TRUE(closing);
    EXPECT_FALSE(rx.senders_gone()) << "the close message still has to go in";
    EXPECT_FALSE(table.copy_ws_sender(3)) << "a message after the close finds no stream";
    EXPECT_FALSE(table.close_ws(3)) << "a second close has nothing to close";
    EXPECT_TRUE(table.contains(3));
    closing.reset();
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_FALSE(table.close_ws(4)) << "no entry";
}

TEST(StreamTable, AbortRunsOnlyForTheRelaysStreamErrorAndForClear) {
    StreamTable table;
    int aborted_1 = 0, aborted_2 = 0, aborted_3 = 0;
    auto [tx1, rx1] = async::make_channel<HttpBodyChunk>(http_body_channel_capacity);
    auto [tx2, rx2] = async::make_channel<HttpBodyChunk>(http_body_channel_capacity);
    auto [tx3, rx3] = async::make_channel<WsMessage>(ws_message_channel_capacity);
    StreamEntryId id1 = table.insert(1, tx1);
    StreamEntryId id2 = table.insert(2, tx2);
    StreamEntryId id3 = table.insert(3, tx3);
    ASSERT_TRUE(table.set_abort(1, id1, [&] { ++aborted_1; }));
    ASSERT_TRUE(table.set_abort(2, id2, [&] { ++aborted_2; }));
    ASSERT_TRUE(table.set_abort(3, id3, [&] { ++aborted_3; }));
    EXPECT_FALSE(table.set_abort(3, id1, [] {}));  // another entry's identity

    table.end_body(1);  // end of the request body: the stream goes on
    EXPECT_EQ(aborted_1, 0);
    table.abort(2);
    EXPECT_EQ(aborted_2, 1);
    table.clear();
    EXPECT_EQ(aborted_1, 1);
    EXPECT_EQ(aborted_3, 1);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.set_abort(3, id3, [] {}));  // gone: the task aborts by itself
}

TEST(StreamTable, TheEndOfARequestBodyKeepsTheStreamAbortable) {
    StreamTable table;
    int aborted = 0;
    auto [http_tx, http_rx] = async::make_channel<HttpBodyChunk>(http_body_channel_capacity);
    StreamEntryId http = table.insert(1, http_tx);
    http_tx = {};
    ASSERT_TRUE(table.set_abort(1, http, [&] { ++aborted; }));

    table.end_body(1);
    EXPECT_TRUE(http_rx.senders_gone());  // the body has ended
    EXPECT_TRUE(table.contains(1));
    EXPECT_FALSE(table.copy_http_sender(1));  // a late 0x12 finds no body
    table.abort(1);
    EXPECT_EQ(aborted, 1);
}

// The abort action shuts the stream's frames out before it returns: a send that waits for
// room when the abort comes puts nothing once the room is there, and a later send fails at
// once. (The session relies on it: what it queues after clearing the table is the last the
// relay hears of the streams.)
TEST(StreamTask, AnAbortShutsTheStreamsFramesOutBeforeItReturns) {
    test_support::AsyncRuntime runtime;
    auto [frames, queue] = make_outgoing_queue();
    auto task = std::make_shared<StreamTask>(runtime.executor());
    auto frame = [](std::string text) { return TunnelFrame{TunnelFrameKind::WsText, 1, SharedBytes(std::move(text))}; };
    ASSERT_TRUE(runtime.run(task->send(frames, frame("before"))));
    for (std::size_t i = 1; i < outgoing_queue_capacity; ++i)
        ASSERT_EQ(frames.try_send(frame("filler")), async::TrySend::sent);
    auto waiting = runtime.spawn(task->send(frames, frame("waiting")));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "the queue is full";

    task->abort_action()();
    ASSERT_TRUE(queue.try_recv());  // room for one
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(runtime.run(task->send(frames, frame("after"))));
    std::size_t left = 0;
    while (auto f = queue.try_recv()) {
        EXPECT_EQ(f->payload.text(), "filler");
        ++left;
    }
    EXPECT_EQ(left, outgoing_queue_capacity - 1);
}

boost::asio::awaitable<void> mark_ran(std::promise<void>* ran) {
    ran->set_value();
    co_return;
}

// The session hands its streams the relay connection's strand, which may itself sit on the
// strand of whoever runs the tunnel (a strand on the io_context's own executor, or one on an
// executor of any kind). A stream must not queue behind those strands: while the
// connection's strand is busy (its writer in the middle of a message), the stream's task
// still runs on another thread.
TEST(StreamTask, RunsWhileTheConnectionsStrandIsBusy) {
    using boost::asio::any_io_executor;
    const std::vector<std::pair<const char*, std::function<any_io_executor(boost::asio::io_context&)>>> connections = {
        {"strand on the runtime",
         [](boost::asio::io_context& io) { return boost::asio::make_strand(any_io_executor(io.get_executor())); }},
        {"strand on an io_context strand",
         [](boost::asio::io_context& io) {
             return boost::asio::make_strand(any_io_executor(boost::asio::make_strand(io)));
         }},
        {"io_context strand",
         [](boost::asio::io_context& io) { return any_io_executor(boost::asio::make_strand(io)); }},
    };
    for (const auto& [name, make_connection] : connections) {
        SCOPED_TRACE(name);
        boost::asio::io_context io;
        const any_io_executor connection = make_connection(io);
        std::promise<void> ran;
        auto ran_seen = ran.get_future();
        std::promise<bool> waited;
        auto stream_ran_meanwhile = waited.get_future();
        boost::asio::post(connection, [&] {
            waited.set_value(ran_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
        });
        auto task = std::make_shared<StreamTask>(connection);
        task->start(mark_ran(&ran));
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
        EXPECT_TRUE(stream_ran_meanwhile.get());
        for (auto& t : threads) t.join();
    }
}

}  // namespace
}  // namespace nimbra::tunnel
