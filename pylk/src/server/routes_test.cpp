#include "server/routes.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

TEST(Stats, CountersAndClients) {
    boost::asio::io_context io;  // outlives the queues that wait on it
    auto hub = pylk::new_hub().value();
    auto empty = nlohmann::json::parse(pylk::stats_json(*hub));
    EXPECT_EQ(empty["clients"], nlohmann::json::array());
    EXPECT_EQ(empty.size(), 15u);

    auto [tx, rx] = pylk::make_out_queue(io.get_executor());
    auto s = hub->subscribe(std::move(tx));
    hub->counters.captured = 7;
    hub->target_kbps = 1234;
    s->video = true;
    s->min_rtt_ms = 3;
    s->rate.lock()->rate_bps = 2'500'999;
    s->delay.lock()->queue_ms = 12.9;
    s->in_flight.lock()->push_back({pylk::Clock::now() - 40ms, 10, 1});

    auto text = pylk::stats_json(*hub);
    // Keys in byte order, compact.
    EXPECT_EQ(text.find("{\"bytes\":0,\"captured\":7,\"clients\":[{\"delivered_kbps\":2500,\"id\":1,\"inflight\":1,"),
              0u)
        << text;
    auto j = nlohmann::json::parse(text);
    auto client = j["clients"][0];
    EXPECT_GE(client["oldest_ms"].get<std::uint64_t>(), 40u);
    EXPECT_EQ(client["queue_ms"], 12);
    EXPECT_EQ(client["video"], true);
    EXPECT_EQ(client["min_rtt_ms"], 3);
    EXPECT_EQ(j["target_kbps"], 1234);

    s->rate.lock()->rate_bps = std::numeric_limits<double>::quiet_NaN();
    s->in_flight.lock()->clear();
    auto j2 = nlohmann::json::parse(pylk::stats_json(*hub));
    EXPECT_EQ(j2["clients"][0]["delivered_kbps"], 0);
    EXPECT_EQ(j2["clients"][0]["oldest_ms"], 0);
}
