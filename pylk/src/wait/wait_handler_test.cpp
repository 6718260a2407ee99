// /wait served by the real listener on loopback, with the Hub's tracker marked by the test.
#include "wait/wait_handler.h"

#include "server/listener.h"
#include "support/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using pylk::DirtyRect;

namespace {

class WaitServer {
public:
    WaitServer() : hub_(pylk::new_hub().value()) {
        auto acceptor = pylk::http::bind_listener(io_, "127.0.0.1", 0);
        port_ = acceptor->local_endpoint().port();
        asio::co_spawn(io_, pylk::http::serve_plain(std::move(acceptor.value()), pylk::wait_routes(hub_).as_handler()),
                       asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~WaitServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    pylk::ChangeTracker& tracker() { return hub_->change_tracker; }
    unsigned short port() const { return port_; }
    void mark(DirtyRect r) { pylk::mark_damage(tracker(), std::vector<DirtyRect>{r}); }

    test_support::HttpReply get(const std::string& target) { return test_support::http_request(port_, "GET", target); }
    json wait(const std::string& target) {
        auto reply = get(target);
        EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
        return json::parse(reply.body);
    }
    // A request answered later; returns once its handler waits on the tracker.
    std::future<json> wait_async(const std::string& target) {
        auto before = tracker().seq_tx.receiver_count();
        auto f = std::async(std::launch::async, [this, target] { return wait(target); });
        while (tracker().seq_tx.receiver_count() == before) std::this_thread::sleep_for(1ms);
        return f;
    }

private:
    asio::io_context io_;
    std::shared_ptr<pylk::Hub> hub_;
    unsigned short port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace

TEST(WaitParameters, ReadersFollowTheirRules) {
    using std::chrono::milliseconds;
    pylk::QueryMap params{{"a", "250"},
                          {"b", "+7"},
                          {"c", "700000"},
                          {"d", "18446744073709551615"},
                          {"e", "18446744073709551616"},
                          {"f", ""},
                          {"g", "+"},
                          {"h", "-5"},
                          {"i", " 5"},
                          {"j", "1.5"}};
    EXPECT_EQ(pylk::query_millis(params, "a", 1ms), milliseconds(250));
    EXPECT_EQ(pylk::query_millis(params, "b", 1ms), milliseconds(7));
    EXPECT_EQ(pylk::query_millis(params, "c", 1ms), milliseconds(600000));  // capped
    EXPECT_EQ(pylk::query_millis(params, "d", 1ms), milliseconds(600000));
    EXPECT_EQ(pylk::query_millis(params, "missing", 9ms), milliseconds(9));
    for (auto bad : {"e", "f", "g", "h", "i", "j"}) EXPECT_FALSE(pylk::query_millis(params, bad, 1ms)) << bad;

    EXPECT_EQ(pylk::parse_region("1,2,3,4"), (pylk::Region{1, 2, 3, 4}));
    EXPECT_EQ(pylk::parse_region("1, 2 ,\t3,\xC2\xA0+4"), (pylk::Region{1, 2, 3, 4}));
    EXPECT_EQ(pylk::parse_region("0,0,4294967295,1"), (pylk::Region{0, 0, UINT32_MAX, 1}));
    for (auto bad : {"", "1,2,3", "1,2,3,4,5", "10,10,0,5", "1,2,3,0", "1,,3,4", "a,b,c,d", "-1,2,3,4",
                     "0,0,4294967296,1", "1,2,3,4,"}) {
        EXPECT_FALSE(pylk::parse_region(bad)) << bad;
    }
}

TEST(Wait, ParameterErrorsAreAnsweredInOrderBeforeAnyWait) {
    WaitServer server;
    pylk::reset_change_tracker(server.tracker(), 1920, 1080);
    const std::string idle = "idle must be a whole number of milliseconds";
    const std::string timeout = "timeout must be a whole number of milliseconds";
    const std::string form = "region must be x,y,w,h";
    const std::string off = "region is off screen";
    const std::string since = "since must be a seq from an earlier /wait or screenshot";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"idle=abc", idle},
        {"idle=", idle},
        {"idle=-5", idle},
        {"idle=1+", idle},  // "+" is a space after decoding
        {"idle=99999999999999999999", idle},
        {"idle=x&timeout=x&region=1&since=x", idle},
        {"timeout=1.5", timeout},
        {"timeout=&region=1&since=x", timeout},
        {"region=10,10,0,5", form},
        {"region=1,2,3", form},
        {"region=1,2,3&since=x", form},
        {"region=1920,0,5,5", off},
        {"region=0,1080,5,5", off},
        {"region=1920,0,5,5&since=x", off},
        {"since=abc", since},
        {"since=-1", since},
    };
    for (const auto& [query, text] : cases) {
        auto reply = server.get("/wait?" + query);
        EXPECT_EQ(reply.status, 400u) << query;
        EXPECT_EQ(reply.body, json({{"error", text}}).dump()) << query;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.header("cache-control"), "no-store");
    }
    // A repeated parameter keeps its last value.
    EXPECT_EQ(server.get("/wait?idle=abc&idle=0").status, 200u);
}

TEST(Wait, StillScreenAnswersAfterTheIdleTime) {
    WaitServer server;
    pylk::reset_change_tracker(server.tracker(), 1920, 1080);
    auto reply = server.get("/wait");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    auto j = json::parse(reply.body);
    EXPECT_EQ(reply.body.rfind("{\"changed\":false,\"seq\":1,\"timed_out\":false,\"waited_ms\":", 0), 0u) << reply.body;
    EXPECT_GE(j["waited_ms"].get<std::uint64_t>(), 300u);

    // The switches that answer at once.
    struct Case {
        std::string query;
        bool changed, timed_out;
    };
    for (const auto& c : std::vector<Case>{{"idle=0", false, false},
                                           {"timeout=0", false, true},
                                           {"change=1&timeout=0", false, true},
                                           {"change=1&since=0&timeout=0", true, false},
                                           {"since=0&idle=0", true, false},
                                           {"change=1&since=999&timeout=0", false, true}}) {
        auto r = server.wait("/wait?" + c.query);
        EXPECT_EQ(r["changed"], c.changed) << c.query;
        EXPECT_EQ(r["timed_out"], c.timed_out) << c.query;
        EXPECT_EQ(r["seq"], 1) << c.query;
    }
}

TEST(Wait, ChangeModeWords) {
    WaitServer server;
    pylk::reset_change_tracker(server.tracker(), 64, 64);
    // Off: idle mode answers after the idle time without timing out.
    for (auto off : {"change=false", "change=0"}) {
        auto r = server.wait(std::string("/wait?idle=20&timeout=5000&") + off);
        EXPECT_EQ(r["timed_out"], false) << off;
    }
    // On: nothing changes, so the wait times out.
    for (auto on : {"change=FALSE", "change=no", "change=", "change=1"}) {
        auto r = server.wait(std::string("/wait?timeout=20&") + on);
        EXPECT_EQ(r["timed_out"], true) << on;
        EXPECT_EQ(r["changed"], false) << on;
    }
}

TEST(Wait, ChangeModeWakesOnTheFirstChangeInsideTheRegion) {
    WaitServer server;
    pylk::reset_change_tracker(server.tracker(), 1920, 1080);
    auto first = server.wait("/wait?idle=0");
    const auto since = first["seq"].get<std::uint64_t>();

    auto pending = server.wait_async("/wait?change=1&region=0,0,100,100&timeout=60000&since=" + std::to_string(since));
    server.mark({500, 500, 600, 600});  // outside: wakes the handler, which goes back to sleep
    server.mark({10, 10, 20, 20});      // inside
    auto r = pending.get();
    EXPECT_EQ(r["changed"], true);
    EXPECT_EQ(r["timed_out"], false);
    EXPECT_EQ(r["seq"], since + 2);

    // Asked again with the same since: answered at once, the region changed since then.
    auto again = server.wait("/wait?change=1&region=0,0,100,100&since=" + std::to_string(since));
    EXPECT_EQ(again["changed"], true);
    EXPECT_EQ(again["timed_out"], false);

    // A change outside the region neither ends the wait nor counts.
    auto outside =
        server.wait_async("/wait?change=1&region=0,0,100,100&timeout=300&since=" + std::to_string(since + 2));
    server.mark({1000, 1000, 1001, 1001});
    auto o = outside.get();
    EXPECT_EQ(o["changed"], false);
    EXPECT_EQ(o["timed_out"], true);
    EXPECT_EQ(o["seq"], since + 3);
    EXPECT_GE(o["waited_ms"].get<std::uint64_t>(), 300u);
}

TEST(Wait, IdleModeCountsFromTheRegionsLatestChange) {
    WaitServer server;
    pylk::reset_change_tracker(server.tracker(), 1920, 1080);
    // A change outside the region does not restart the idle time. It comes halfway through
    // the idle time: had it restarted it, the answer would come at least 1.5 + 3 s after
    // the wait began, not 3 s.
    auto pending = server.wait_async("/wait?idle=3000&timeout=60000&region=0,0,16,16");
    std::this_thread::sleep_for(1500ms);
    ASSERT_NE(pending.wait_for(0s), std::future_status::ready) << "answered before the idle time";
    server.mark({100, 100, 200, 200});
    auto r = pending.get();
    EXPECT_EQ(r["changed"], false);
    EXPECT_EQ(r["timed_out"], false);
    EXPECT_GE(r["waited_ms"].get<std::uint64_t>(), 3000u);
    EXPECT_LT(r["waited_ms"].get<std::uint64_t>(), 4500u);

    // A change inside it does: the answer comes no sooner than the idle time after it.
    auto restarted = server.wait_async("/wait?idle=300&timeout=60000&region=0,0,16,16");
    std::this_thread::sleep_for(100ms);
    auto before_mark = std::chrono::steady_clock::now();
    server.mark({0, 0, 1, 1});
    auto b = restarted.get();
    EXPECT_GE(std::chrono::steady_clock::now() - before_mark, 300ms);
    EXPECT_EQ(b["changed"], true);
    EXPECT_EQ(b["timed_out"], false);
}

TEST(Wait, ARestartWithANewSizeIsAChangeEverywhere) {
    WaitServer server;
    pylk::reset_change_tracker(server.tracker(), 1920, 1080);
    auto pending = server.wait_async("/wait?change=1&region=1800,1000,100,50&timeout=60000");
    pylk::reset_change_tracker(server.tracker(), 1280, 720);  // the region now lies off the grid
    auto r = pending.get();
    EXPECT_EQ(r["changed"], true);
    EXPECT_EQ(r["timed_out"], false);
    EXPECT_EQ(r["seq"], 2);
    // A region that starts on the screen and runs past its edge is clipped.
    auto clipped = server.wait("/wait?idle=0&region=1270,710,100,100&since=1");
    EXPECT_EQ(clipped["changed"], true);
}

TEST(Wait, AClientThatHangsUpEndsItsWait) {
    WaitServer server;
    pylk::reset_change_tracker(server.tracker(), 64, 64);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    std::string request = "GET /wait?change=1&timeout=600000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    while (server.tracker().seq_tx.receiver_count() == 0) std::this_thread::sleep_for(1ms);
    socket.close();
    // The handler and its receiver go with the connection, long before the timeout.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (server.tracker().seq_tx.receiver_count() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server.tracker().seq_tx.receiver_count(), 0u);
    // The server serves on.
    EXPECT_EQ(server.get("/wait?idle=0").status, 200u);
}
