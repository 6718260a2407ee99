#include "hub/hub.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using pylk::Clock;

namespace {

struct HubFixture : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<pylk::Hub> hub = pylk::new_hub().value();

    std::pair<std::shared_ptr<pylk::Subscriber>, pylk::OutReceiver> viewer() {
        auto [tx, rx] = pylk::make_out_queue(io.get_executor());
        return {hub->subscribe(std::move(tx)), std::move(rx)};
    }
};

TEST_F(HubFixture, ClientIdsStartAtOneAndAreNeverReused) {
    auto [a, ra] = viewer();
    auto [b, rb] = viewer();
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(b->id, 2u);
    hub->unsubscribe(a->id);
    auto [c, rc] = viewer();
    EXPECT_EQ(c->id, 3u);
    ASSERT_EQ(hub->subscribers.size(), 2u);
    EXPECT_EQ(hub->subscribers[0]->id, 2u);
    EXPECT_EQ(hub->subscribers[1]->id, 3u);
}

TEST_F(HubFixture, UnsubscribeUnknownIdStillWakes) {
    auto [a, ra] = viewer();
    hub->wake_event->reset();
    hub->unsubscribe(99);
    EXPECT_EQ(hub->subscribers.size(), 1u);
    EXPECT_TRUE(hub->wake_event->is_set());
}

TEST_F(HubFixture, HelloBeforeThePipelineAndExtrasThatCollide) {
    EXPECT_EQ(hub->hello_json(), R"({"h":0,"stripes":[],"t":"hello","w":0})");
    hub->hello_extras.with([](auto& extras) {
        extras["t"] = "evil";
        extras["w"] = 5;
        extras["stripes"] = "x";
        extras["audio"] = true;
        extras["files"] = {{"upload", true}, {"dir", "Downloads"}, {"download", false}, {"drop", false}};
    });
    hub->width = 1920;
    hub->height = 1080;
    *hub->stripes.lock() = {{0, 544}, {544, 536}};
    EXPECT_EQ(hub->hello_json(),
              R"({"audio":true,"files":{"dir":"Downloads","download":false,"drop":false,"upload":true},)"
              R"("h":1080,"stripes":[[0,544],[544,536]],"t":"hello","w":1920})");
}

TEST_F(HubFixture, BroadcastHelloResetsEveryViewer) {
    hub->broadcast_hello();  // no viewers: nothing to do
    auto [a, ra] = viewer();
    a->synced = true;
    a->want_keyframe = false;
    a->in_flight.lock()->push_back({Clock::now(), 100, 1});
    hub->broadcast_hello();
    EXPECT_FALSE(a->synced);
    EXPECT_TRUE(a->want_keyframe);
    EXPECT_TRUE(a->in_flight.lock()->empty());
    EXPECT_EQ(ra.size(), 1u);
}

TEST_F(HubFixture, VideoSubscribersAreASnapshotInOrder) {
    auto [a, ra] = viewer();
    auto [b, rb] = viewer();
    auto [c, rc] = viewer();
    a->video = true;
    c->video = true;
    auto list = hub->video_subscribers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->id, a->id);
    EXPECT_EQ(list[1]->id, c->id);
}

TEST_F(HubFixture, SendInputWithoutAnInputThreadDropsTheEvent) {
    hub->send_input(pylk::input::Move{1, 2});  // nothing registered: no effect, no crash
    auto [tx, rx] = common::make_channel<pylk::InputEvent>();
    *hub->input_tx.lock() = tx;
    hub->send_input(pylk::input::Key{0x61, true});
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<pylk::input::Key>(*got).code, 0x61u);
}

// record_ack: in-flight bookkeeping, delay and rate measurement.
struct AckFixture : HubFixture {
    std::shared_ptr<pylk::Subscriber> s;
    pylk::OutReceiver rx = viewer_rx();
    Clock::time_point t0 = Clock::now();

    pylk::OutReceiver viewer_rx() {
        auto [sub, r] = viewer();
        s = sub;
        return std::move(r);
    }
    void send(std::uint32_t frame, std::uint64_t bytes, Clock::time_point at) {
        s->in_flight.lock()->push_back({at, bytes, frame});
    }
};

TEST_F(AckFixture, AckRemovesUpToTheFrameAndMeasuresItsDelay) {
    send(1, 1000, t0);
    send(2, 2000, t0 + 10ms);
    send(3, 3000, t0 + 20ms);
    pylk::record_ack(*s, 2, t0 + 50ms);
    EXPECT_EQ(s->in_flight.lock()->size(), 1u);
    auto delay = s->delay.copy();
    EXPECT_NEAR(delay.min_delay_ms, 40.0, 1e-6);
    EXPECT_NEAR(delay.queue_ms, 0.0, 1e-6);
    EXPECT_EQ(s->rate.copy().acked_bytes, 3000u);
}

TEST_F(AckFixture, AckLaterThanEverythingEmptiesWithoutMeasuring) {
    send(5, 100, t0);
    send(6, 200, t0);
    pylk::record_ack(*s, 9, t0 + 10ms);
    EXPECT_TRUE(s->in_flight.lock()->empty());
    EXPECT_EQ(s->delay.copy().min_delay_ms, std::numeric_limits<double>::max());
    EXPECT_EQ(s->delay.copy().queue_ms, 0.0);
    EXPECT_EQ(s->rate.copy().acked_bytes, 300u);
}

TEST_F(AckFixture, OldAckRemovesNothingButClosesTheWindow) {
    send(10, 100, t0);
    pylk::record_ack(*s, 9, s->rate.copy().rate_since + 600ms);
    EXPECT_EQ(s->in_flight.lock()->size(), 1u);
    auto rate = s->rate.copy();
    EXPECT_EQ(rate.rate_bps, 0.0);  // nothing acknowledged in the window
    EXPECT_EQ(rate.acked_bytes, 0u);
}

TEST_F(AckFixture, FrameNumbersWrap) {
    send(0xFFFFFFFEu, 1, t0);
    send(0xFFFFFFFFu, 1, t0);
    send(0u, 1, t0);
    send(1u, 1, t0);
    pylk::record_ack(*s, 0u, t0 + 5ms);
    auto frames = s->in_flight.copy();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.front().frame, 1u);
}

TEST_F(AckFixture, FirstWindowTakesTheRateThenBlends) {
    auto since = s->rate.copy().rate_since;
    send(1, 62500, t0);                      // 500,000 bits
    pylk::record_ack(*s, 1, since + 500ms);  // 1 Mbit/s
    EXPECT_NEAR(s->rate.copy().rate_bps, 1e6, 1);
    send(2, 125000, t0);                      // 1,000,000 bits
    pylk::record_ack(*s, 2, since + 1000ms);  // 2 Mbit/s → 0.4*2 + 0.6*1
    EXPECT_NEAR(s->rate.copy().rate_bps, 1.4e6, 1);
}

TEST_F(AckFixture, StaleMinimumIsReplacedEvenByAHigherDelay) {
    auto min_since = s->delay.copy().min_since;
    send(1, 1, min_since);
    pylk::record_ack(*s, 1, min_since + 20ms);
    EXPECT_NEAR(s->delay.copy().min_delay_ms, 20, 1e-6);
    send(2, 1, min_since + 11s);
    pylk::record_ack(*s, 2, min_since + 11s + 80ms);  // minimum is 11 s old
    auto d = s->delay.copy();
    EXPECT_NEAR(d.min_delay_ms, 80, 1e-6);
    EXPECT_NEAR(d.queue_ms, 0, 1e-6);
    send(3, 1, min_since + 12s);
    pylk::record_ack(*s, 3, min_since + 12s + 180ms);  // 100 ms above the minimum
    EXPECT_NEAR(s->delay.copy().queue_ms, 30, 1e-6);
}

}  // namespace
