#include "tunnel/stream_table.h"
#include "tunnel/stream_task.h"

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

TEST(StreamTable, AReusedIdIsLeftToTheNewerEntryByTheOlderTask) {
    StreamTable table;
    auto [old_tx, old_rx] = async::make_channel<std::string>(http_body_channel_capacity);
    auto [new_tx, new_rx] = async::make_channel<WsMessage>(ws_message_channel_capacity);
    StreamEntryId older = table.insert(7, old_tx);
    StreamEntryId newer = table.insert(7, new_tx);
    ASSERT_NE(older, newer);

    table.remove_own(7, older);  // the older stream's task ending
    EXPECT_TRUE(table.contains(7));
    EXPECT_FALSE(table.copy_http_sender(7));  // kinds never cross
    EXPECT_TRUE(table.copy_ws_sender(7));

    table.remove_own(7, newer);
    EXPECT_FALSE(table.contains(7));
}

TEST(StreamTable, AbortRunsOnlyForTheRelaysStreamErrorAndForClear) {
    StreamTable table;
    int aborted_1 = 0, aborted_2 = 0, aborted_3 = 0;
    auto [tx1, rx1] = async::make_channel<std::string>(http_body_channel_capacity);
    auto [tx2, rx2] = async::make_channel<std::string>(http_body_channel_capacity);
    auto [tx3, rx3] = async::make_channel<WsMessage>(ws_message_channel_capacity);
    StreamEntryId id1 = table.insert(1, tx1);
    StreamEntryId id2 = table.insert(2, tx2);
    StreamEntryId id3 = table.insert(3, tx3);
    ASSERT_TRUE(table.set_abort(1, id1, [&] { ++aborted_1; }));
    ASSERT_TRUE(table.set_abort(2, id2, [&] { ++aborted_2; }));
    ASSERT_TRUE(table.set_abort(3, id3, [&] { ++aborted_3; }));
    EXPECT_FALSE(table.set_abort(3, id1, [] {}));  // another entry's identity

    table.remove(1);  // end of the request body: the stream goes on
    EXPECT_EQ(aborted_1, 0);
    table.abort(2);
    EXPECT_EQ(aborted_2, 1);
    table.clear();
    EXPECT_EQ(aborted_3, 1);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.set_abort(3, id3, [] {}));  // gone: the task aborts by itself
}

TEST(StreamTable, TheEndOfARequestBodyKeepsTheStreamAbortable) {
    StreamTable table;
    int aborted = 0;
    auto [http_tx, http_rx] = async::make_channel<std::string>(http_body_channel_capacity);
    auto [ws_tx, ws_rx] = async::make_channel<WsMessage>(ws_message_channel_capacity);
    StreamEntryId http = table.insert(1, http_tx);
    table.insert(2, ws_tx);
    http_tx = {};
    ws_tx = {};
    ASSERT_TRUE(table.set_abort(1, http, [&] { ++aborted; }));

    table.end_body(1);
    EXPECT_TRUE(http_rx.senders_gone());  // the body has ended
    EXPECT_TRUE(table.contains(1));
    EXPECT_FALSE(table.copy_http_sender(1));  // a late 0x12 finds no body
    table.abort(1);
    EXPECT_EQ(aborted, 1);

    table.end_body(2);  // not an HTTP stream: the entry goes
    EXPECT_FALSE(table.contains(2));
    EXPECT_TRUE(ws_rx.senders_gone());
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
         [](boost::asio::io_context& io) { return boost::asio::make_strand(any_io_executor(boost::asio::make_strand(io))); }},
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
