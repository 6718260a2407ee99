// The session's life against a socket the test drives: what it sends first, what its
// commands do, and that nothing of it outlives the reader's end.
#include "server/ws_session.h"

#include "support/event_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pylk::http::WsMessage;
using error_code = boost::system::error_code;

namespace {

// Both ends of the test's socket: what the viewer sends (nothing = the socket ends)
// and what the session wrote ("bin:" and hex for binary messages).
struct Pipes {
    explicit Pipes(asio::any_io_executor ex) : incoming(ex, 64), outgoing(ex, 4096) {}
    asio::experimental::channel<void(error_code, std::optional<WsMessage>)> incoming;
    asio::experimental::channel<void(error_code, std::string)> outgoing;
    enum class Writes { Work, Fail, Hang } writes = Writes::Work;
    bool hanging = false;  // a write is stuck

    void send_text(std::string_view text) {
        incoming.try_send(error_code{}, WsMessage{false, {text.begin(), text.end()}});
    }
    void end() { incoming.try_send(error_code{}, std::nullopt); }
    asio::awaitable<std::string> written() {
        auto [ec, text] = co_await outgoing.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ec ? std::string("(closed)") : text;
    }
};

class TestSocket final : public pylk::http::WsSocket {
public:
    explicit TestSocket(std::shared_ptr<Pipes> pipes) : pipes_(std::move(pipes)) {}

    asio::awaitable<std::optional<WsMessage>> read() override {
        auto [ec, message] = co_await pipes_->incoming.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return message;
    }
    asio::awaitable<bool> write(bool binary, asio::const_buffer data) override {
        if (pipes_->writes == Pipes::Writes::Fail) co_return false;
        if (pipes_->writes == Pipes::Writes::Hang) {
            // A viewer that stopped reading: only cancellation ends this write.
            pipes_->hanging = true;
            asio::steady_timer never(co_await asio::this_coro::executor, pylk::Clock::time_point::max());
            co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return false;
        }
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        std::vector<std::uint8_t> bytes(p, p + data.size());
        pipes_->outgoing.try_send(error_code{},
                                  binary ? "bin:" + test_support::hex(bytes) : std::string(bytes.begin(), bytes.end()));
        co_return true;
    }
    asio::awaitable<void> close() override { co_return; }
    asio::any_io_executor get_executor() override { return pipes_->incoming.get_executor(); }

private:
    std::shared_ptr<Pipes> pipes_;
};

struct SessionTest : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<pylk::Hub> hub = pylk::new_hub().value();
    test_support::DesktopSinks sinks{*hub};
    std::shared_ptr<Pipes> pipes = std::make_shared<Pipes>(io.get_executor());
    pylk::AppState state;
    bool session_ended = false;

    SessionTest() {
        state.hub = hub;
        state.started = pylk::Clock::now();
        state.mic_tx = sinks.mic_tx;
    }
    // Runs the session and the test's side of the socket until both have ended and the
    // io_context has no work left: a task or timer left behind would keep it running.
    void run(std::function<asio::awaitable<void>()> viewer) {
        asio::co_spawn(io, pylk::ws_session(std::make_unique<TestSocket>(pipes), state), [this](std::exception_ptr e) {
            EXPECT_FALSE(e);
            session_ended = true;
        });
        asio::co_spawn(io, viewer(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
        io.run();
        EXPECT_TRUE(session_ended);
    }
    std::vector<std::string> events() { return sinks.events(); }
};

}  // namespace

TEST(WsPing, StampIsMicrosecondsSinceStart) {
    auto started = pylk::Clock::now();
    EXPECT_EQ(pylk::ping_text(started, started + 1500ms + 7us), R"({"t":"ping","s":1500007})");
    EXPECT_EQ(pylk::ping_text(started, started), R"({"t":"ping","s":0})");
}

TEST_F(SessionTest, HelloAndCursorFirstThenPingsAndCommandsUntilTheSocketEnds) {
    *hub->cursor.lock() = pylk::make_shared_bytes({3, 0, 0, 1});
    hub->hello_extras.with([](nlohmann::json& extras) { extras["os"] = "test"; });
    std::vector<std::string> seen;
    std::vector<std::shared_ptr<pylk::Subscriber>> during;
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) seen.push_back(co_await pipes->written());  // hello, cursor, two pings
        during = hub->subscribers;
        pipes->send_text("m,1,2");
        pipes->send_text("v,1");
        pipes->send_text("mi,1");
        pipes->incoming.try_send(error_code{}, WsMessage{true, {18, 7}});
        pipes->end();
    });
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], R"({"h":0,"os":"test","stripes":[],"t":"hello","w":0})");
    EXPECT_EQ(seen[1], "bin:03000001");
    EXPECT_EQ(seen[2].rfind(R"({"t":"ping","s":)", 0), 0u);
    EXPECT_EQ(seen[3].rfind(R"({"t":"ping","s":)", 0), 0u);

    ASSERT_EQ(during.size(), 1u);
    auto viewer = during[0];
    EXPECT_EQ(viewer->id, 1u);
    EXPECT_TRUE(viewer->video);
    // Ended: input and microphone released, left the Hub, its queue closed.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"move 1 2", "release-all", "mic-on 1", "mic-opus 1 07", "mic-off 1"}));
    EXPECT_TRUE(hub->subscribers.empty());
    EXPECT_FALSE(viewer->tx.push(pylk::OutMessage::make_text("late")));
}

TEST_F(SessionTest, AStuckSendDoesNotOutliveTheSession) {
    pipes->writes = Pipes::Writes::Hang;
    std::shared_ptr<pylk::Subscriber> viewer;
    run([&]() -> asio::awaitable<void> {
        // Let the sender get stuck on its first write, then end the socket.
        asio::steady_timer step(co_await asio::this_coro::executor);
        while (!pipes->hanging) {
            step.expires_after(1ms);
            co_await step.async_wait(asio::use_awaitable);
        }
        viewer = hub->subscribers.at(0);
        pipes->end();
    });
    // io.run() returned, so the stuck write and the pinger's timer were cancelled.
    EXPECT_TRUE(hub->subscribers.empty());
    EXPECT_FALSE(viewer->tx.push(pylk::OutMessage::make_text("late")));
    EXPECT_EQ(events(), (std::vector<std::string>{"release-all", "mic-off 1"}));
}

TEST_F(SessionTest, AFailedSendLeavesTheSessionReading) {
    pipes->writes = Pipes::Writes::Fail;
    std::shared_ptr<pylk::Subscriber> viewer;
    run([&]() -> asio::awaitable<void> {
        viewer = hub->subscribers.at(0);
        asio::steady_timer step(co_await asio::this_coro::executor);
        // The sender gives up at its first message; pushes fail once its queue is gone.
        while (viewer->tx.push(pylk::OutMessage::make_text("x"))) {
            step.expires_after(1ms);
            co_await step.async_wait(asio::use_awaitable);
        }
        pipes->send_text("k,65,1");
        pipes->end();
    });
    EXPECT_EQ(events(), (std::vector<std::string>{"key 65 down", "release-all", "mic-off 1"}));
    EXPECT_TRUE(hub->subscribers.empty());
}

TEST(WsHandler, OnlyAnUpgradeStartsASession) {
    auto hub = pylk::new_hub().value();
    pylk::AppState state;
    state.hub = hub;
    auto handler = pylk::ws_handler(state);
    asio::io_context io;
    pylk::http::Request plain, upgrade;
    upgrade.websocket_upgrade = true;
    pylk::http::Response refused, accepted;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            refused = co_await handler(plain);
            accepted = co_await handler(upgrade);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(refused.status, 426u);
    EXPECT_FALSE(refused.upgrade);
    EXPECT_EQ(refused.headers["sec-websocket-version"], "13");
    EXPECT_TRUE(accepted.upgrade);
    EXPECT_TRUE(hub->subscribers.empty());  // no session before the connection switches over
}
