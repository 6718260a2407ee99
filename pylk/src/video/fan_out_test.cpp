#include "video/fan_out.h"

#include "video/test_viewers.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using pylk::Clock;
using pylk::EncodedFrame;
using pylk::OutMessage;
using pylk::testing::add_viewer;

namespace {

struct FanOut : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<pylk::Hub> hub = pylk::new_hub().value();

    static EncodedFrame frame(std::uint32_t number, bool full_keyframe, std::size_t parts = 2) {
        EncodedFrame f;
        for (std::size_t i = 0; i < parts; ++i)
            f.parts.push_back(pylk::make_shared_bytes(std::vector<std::uint8_t>(20 + i, static_cast<std::uint8_t>(i))));
        f.number = number;
        f.bytes = 41;
        f.full_keyframe = full_keyframe;
        return f;
    }
};

}  // namespace

TEST_F(FanOut, ANewViewerWaitsForAFullKeyframeWhichStartsItsInFlightListAfresh) {
    auto viewer = add_viewer(*hub, io);
    viewer.subscriber->in_flight.lock()->push_back({Clock::now(), 999, 77});  // left over from before
    const auto t = Clock::now();

    pylk::fan_out(hub->video_subscribers(), frame(1, false), t);
    EXPECT_TRUE(viewer.take().empty());
    EXPECT_FALSE(viewer.subscriber->synced);
    EXPECT_EQ(viewer.subscriber->in_flight.lock()->size(), 1u);

    pylk::fan_out(hub->video_subscribers(), frame(2, true), t);
    EXPECT_TRUE(viewer.subscriber->synced);
    {
        auto in_flight = viewer.subscriber->in_flight.lock();
        ASSERT_EQ(in_flight->size(), 1u);
        EXPECT_EQ(in_flight->front().frame, 2u);
        EXPECT_EQ(in_flight->front().bytes, 41u);
        EXPECT_EQ(in_flight->front().sent, t);
    }
    auto got = viewer.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, OutMessage::Kind::Binary);
    EXPECT_EQ(got[0].binary->size(), 20u);  // top stripe first
    EXPECT_EQ(got[1].binary->size(), 21u);

    pylk::fan_out(hub->video_subscribers(), frame(3, false), t);  // synced: deltas flow
    EXPECT_EQ(viewer.take().size(), 2u);
    EXPECT_EQ(viewer.subscriber->in_flight.lock()->size(), 2u);
}

TEST_F(FanOut, EveryViewerGetsTheSameBuffersWithoutCopies) {
    auto a = add_viewer(*hub, io);
    auto b = add_viewer(*hub, io);
    auto f = frame(1, true);
    pylk::fan_out(hub->video_subscribers(), f, Clock::now());
    auto got_a = a.take(), got_b = b.take();
    ASSERT_EQ(got_a.size(), 2u);
    ASSERT_EQ(got_b.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got_a[i].binary.get(), f.parts[i].get());
        EXPECT_EQ(got_b[i].binary.get(), f.parts[i].get());
    }
}

TEST_F(FanOut, AViewerSentMoreThanSixHundredFramesSinceItsLastAcknowledgementIsClosed) {
    for (bool asks_for_keyframes : {false, true}) {
        SCOPED_TRACE(asks_for_keyframes ? "asking for a keyframe now and then" : "silent");
        auto viewer = add_viewer(*hub, io);
        auto other = add_viewer(*hub, io);
        std::uint32_t n = 1;
        pylk::fan_out(hub->video_subscribers(), frame(n++, true), Clock::now());
        pylk::record_ack(*viewer.subscriber, 1);  // it read once
        viewer.take();
        other.take();
        for (int i = 0; i < 600; ++i) {
            if (asks_for_keyframes && i % 100 == 50) {
                // As "kf" does; the next frame is full and empties the in-flight list,
                // but the viewer has still acknowledged nothing.
                viewer.subscriber->synced = false;
                pylk::fan_out(hub->video_subscribers(), frame(n++, true), Clock::now());
            } else {
                pylk::fan_out(hub->video_subscribers(), frame(n++, false), Clock::now());
            }
            pylk::record_ack(*other.subscriber, n - 1);
        }
        pylk::fan_out(hub->video_subscribers(), frame(n++, false), Clock::now());  // the 601st: still sent
        EXPECT_FALSE(viewer.subscriber->tx.has_ended());
        auto before = viewer.take();
        EXPECT_EQ(before.size(), 2u * 601);
        EXPECT_EQ(before.back().kind, OutMessage::Kind::Binary);

        pylk::fan_out(hub->video_subscribers(), frame(n++, false), Clock::now());  // the 602nd: closed
        EXPECT_TRUE(viewer.subscriber->tx.has_ended());
        auto got = viewer.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, R"({"t":"close"})");
        pylk::fan_out(hub->video_subscribers(), frame(n++, false), Clock::now());
        EXPECT_TRUE(viewer.take().empty());
        // The viewer that reads is not affected.
        EXPECT_EQ(other.take().size(), 2u * 603);
        EXPECT_FALSE(other.subscriber->tx.has_ended());
        hub->unsubscribe(viewer.subscriber->id);
        hub->unsubscribe(other.subscriber->id);
    }
}

TEST_F(FanOut, AnAcknowledgementStartsTheCountAfresh) {
    auto viewer = add_viewer(*hub, io);
    viewer.subscriber->synced = true;
    for (std::uint32_t n = 1; n <= 1500; ++n) {
        pylk::fan_out(hub->video_subscribers(), frame(n, false), Clock::now());
        if (n % 500 == 0) pylk::record_ack(*viewer.subscriber, n - 100);  // behind, but reading
        viewer.take();
    }
    EXPECT_FALSE(viewer.subscriber->tx.has_ended());
    EXPECT_EQ(viewer.subscriber->unacked.lock()->frames, 0u);
}

TEST_F(FanOut, AQueuePastItsBoundEndsWhileTheOthersGoOn) {
    auto silent = add_viewer(*hub, io);
    auto reading = add_viewer(*hub, io);
    // A bound of three frames of 41 bytes.
    for (std::uint32_t n = 1; n <= 3; ++n) {
        pylk::fan_out(hub->video_subscribers(), frame(n, n == 1), Clock::now(), 123);
        reading.take();
        pylk::record_ack(*reading.subscriber, n);
    }
    EXPECT_FALSE(silent.subscriber->tx.has_ended());
    pylk::fan_out(hub->video_subscribers(), frame(4, false), Clock::now(), 123);
    EXPECT_TRUE(silent.subscriber->tx.has_ended());
    auto got = silent.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, R"({"t":"close"})");
    EXPECT_EQ(reading.take().size(), 2u);
    EXPECT_FALSE(reading.subscriber->tx.has_ended());
}

TEST_F(FanOut, AViewerWhoseSessionEndedLosesTheFrameQuietly) {
    auto gone = add_viewer(*hub, io);
    auto present = add_viewer(*hub, io);
    { auto closed = std::move(gone.queue); }
    pylk::fan_out(hub->video_subscribers(), frame(1, true), Clock::now());
    EXPECT_EQ(present.take().size(), 2u);
}

TEST_F(FanOut, ViewersWithVideoOffAreNotInTheSnapshot) {
    auto off = add_viewer(*hub, io, false);
    pylk::fan_out(hub->video_subscribers(), frame(1, true), Clock::now());
    EXPECT_TRUE(off.take().empty());
    EXPECT_FALSE(off.subscriber->synced);
}
