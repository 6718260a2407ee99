#include "video/rate_control.h"

#include "common/log.h"
#include "video/test_viewers.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <deque>
#include <functional>
#include <regex>

using namespace std::chrono_literals;
using pylk::Clock;
using pylk::Flow;
using pylk::RateControl;
using pylk::testing::add_viewer;
using pylk::testing::TestViewer;

namespace {

constexpr double period_60 = 1000.0 / 60;
const Clock::time_point T0 = Clock::time_point{} + 24h;

Clock::time_point at(double ms) {
    return T0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

pylk::VideoConfig limits(std::uint32_t min_kbps, std::uint32_t max_kbps) {
    pylk::VideoConfig c;
    c.min_kbps = min_kbps;
    c.max_kbps = max_kbps;
    return c;
}

struct RateFixture : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<pylk::Hub> hub = pylk::new_hub().value();

    // A synced viewer in the given state at time `now`.
    TestViewer viewer(double queue_ms, double delivered_kbps, std::uint32_t rtt_ms = 0, std::size_t frames = 0,
                      double oldest_age_ms = 0, Clock::time_point now = T0, bool synced = true) {
        TestViewer v = add_viewer(*hub, io);
        v.subscriber->synced = synced;
        v.subscriber->delay.lock()->queue_ms = queue_ms;
        v.subscriber->rate.lock()->rate_bps = delivered_kbps * 1000;
        v.subscriber->min_rtt_ms = rtt_ms;
        auto in_flight = v.subscriber->in_flight.lock();
        for (std::size_t i = 0; i < frames; ++i) {
            auto age = std::chrono::duration<double, std::milli>(i == 0 ? oldest_age_ms : 0);
            in_flight->push_back(
                {now - std::chrono::duration_cast<Clock::duration>(age), 1000, static_cast<std::uint32_t>(i + 1)});
        }
        return v;
    }
};

}  // namespace

// --- Tables of single decisions ----------------------------------------------------

TEST_F(RateFixture, FirstTargetIsCappedAt8000AndPublished) {
    RateControl rc;
    rc.reset(limits(2000, 30000), *hub, T0);
    EXPECT_EQ(rc.target(), 8000);
    EXPECT_EQ(hub->target_kbps.load(), 8000u);
    rc.reset(limits(2000, 5000), *hub, T0);
    EXPECT_EQ(hub->target_kbps.load(), 5000u);
    rc.reset(limits(10000, 30000), *hub, T0);  // the floor only bounds cuts
    EXPECT_EQ(hub->target_kbps.load(), 8000u);
    rc.reset(limits(0, 4294967295u), *hub, T0);
    EXPECT_EQ(hub->target_kbps.load(), 8000u);
}

TEST_F(RateFixture, CutsAreBoundedByTheFloorAndRecordOnlyRatesNearTheTarget) {
    struct Case {
        const char* what;
        std::uint32_t min_kbps;
        double queue_ms, delivered, oldest_age;
        double target_after, congestion_after;
    };
    constexpr double none = std::numeric_limits<double>::max();
    const Case cases[] = {
        {"queue above 30 ms, delivering 6000 of 8000", 2000, 31, 6000, 0, 5100, 6000},
        {"queue exactly 30 ms is no congestion", 2000, 30, 6000, 0, 8000, none},
        {"delivering under half the target", 2000, 31, 3000, 0, 6800, none},
        {"nothing delivered yet", 2000, 31, 0, 0, 6800, none},
        {"oldest frame older than rtt + 80", 2000, 0, 7000, 121, 5950, 7000},
        {"oldest frame exactly rtt + 80", 2000, 0, 7000, 120, 8000, none},
        {"the floor", 10000, 31, 6000, 0, 10000, 6000},
    };
    for (const auto& c : cases) {
        auto v = viewer(c.queue_ms, c.delivered, 40, c.oldest_age > 0 ? 1 : 0, c.oldest_age, T0);
        RateControl rc;
        rc.reset(limits(c.min_kbps, 30000), *hub, T0 - 1s);
        v.subscriber->synced = true;
        // A viewer that is not quite all clear (16 ms) so that no raise hides the case.
        auto other = viewer(16, 0);
        rc.tick(hub->video_subscribers(), *hub, T0);
        EXPECT_DOUBLE_EQ(rc.target(), c.target_after) << c.what;
        EXPECT_DOUBLE_EQ(rc.congestion_kbps(), c.congestion_after) << c.what;
        EXPECT_EQ(hub->target_kbps.load(), static_cast<std::uint32_t>(c.target_after)) << c.what;
        hub->unsubscribe(v.subscriber->id);
        hub->unsubscribe(other.subscriber->id);
    }
}

TEST_F(RateFixture, CutsComeAtMostEvery300MsAndEndSlowStart) {
    auto v = viewer(40, 0);
    RateControl rc;
    rc.reset(limits(2000, 30000), *hub, T0 - 1s);
    rc.tick(hub->video_subscribers(), *hub, T0);
    EXPECT_EQ(rc.target(), 6800);
    EXPECT_FALSE(rc.slow_start());
    rc.tick(hub->video_subscribers(), *hub, at(50));  // within 100 ms: not evaluated
    rc.tick(hub->video_subscribers(), *hub, at(200));
    EXPECT_EQ(rc.target(), 6800);
    rc.tick(hub->video_subscribers(), *hub, at(300));
    EXPECT_EQ(rc.target(), 5780);
}

TEST_F(RateFixture, ViewersNotSyncedAreIgnoredAndAnEmptyTickOnlyPublishes) {
    auto waiting = viewer(500, 100, 40, 5, 3000, T0, false);
    RateControl rc;
    rc.reset(limits(2000, 30000), *hub, T0 - 1s);
    hub->target_kbps = 1;
    rc.tick(hub->video_subscribers(), *hub, T0);
    EXPECT_EQ(rc.target(), 8000);
    EXPECT_TRUE(rc.slow_start());
    EXPECT_EQ(hub->target_kbps.load(), 8000u);
}

TEST_F(RateFixture, SlowStartNeedsAllClearAndHalfTheTargetDelivered) {
    struct Case {
        double queue_ms, delivered, target_after;
    };
    for (Case c : {Case{15, 4000, 12000}, Case{15, 3999, 8000}, Case{16, 8000, 8000}}) {
        auto v = viewer(c.queue_ms, c.delivered);
        RateControl rc;
        rc.reset(limits(2000, 30000), *hub, T0 - 1s);
        rc.tick(hub->video_subscribers(), *hub, T0);
        EXPECT_EQ(rc.target(), c.target_after) << c.queue_ms << " ms, " << c.delivered << " kbps";
        hub->unsubscribe(v.subscriber->id);
    }
}

TEST_F(RateFixture, ProbingApproachesNinetyPercentOfTheCongestionPointThenCreeps) {
    auto v = viewer(31, 10000);
    RateControl rc;
    rc.reset(limits(2000, 30000), *hub, T0 - 20s);
    // Slow start to 12000, then the cut at 10000 delivered.
    v.subscriber->delay.lock()->queue_ms = 0;
    rc.tick(hub->video_subscribers(), *hub, at(0));
    ASSERT_EQ(rc.target(), 12000);
    v.subscriber->delay.lock()->queue_ms = 31;
    rc.tick(hub->video_subscribers(), *hub, at(300));
    ASSERT_EQ(rc.target(), 8500);
    ASSERT_EQ(rc.congestion_kbps(), 10000);
    v.subscriber->delay.lock()->queue_ms = 0;
    std::vector<std::pair<double, double>> raises;  // (ms, target)
    double last = rc.target();
    for (double ms = 400; ms <= 18000; ms += 100) {
        rc.tick(hub->video_subscribers(), *hub, at(ms));
        if (rc.target() != last) raises.emplace_back(ms, last = rc.target());
    }
    ASSERT_GE(raises.size(), 4u);
    // Nothing within 1 s of the cut; then 6 % + 100 every 200 ms, capped at 9000.
    EXPECT_EQ(raises[0], std::pair(1300.0, 9000.0));
    // Beyond 90 %: 2 % once a second.
    EXPECT_EQ(raises[1].first, 2300.0);
    EXPECT_DOUBLE_EQ(raises[1].second, 9180.0);
    EXPECT_EQ(raises[2].first, 3300.0);
    // 15 s after the congestion was recorded it is forgotten: fast probing again.
    auto fast = std::find_if(raises.begin(), raises.end(), [](auto& r) { return r.first >= 15300; });
    ASSERT_NE(fast, raises.end());
    EXPECT_EQ(fast->first, 15300.0);
    EXPECT_EQ((fast + 1)->first, 15500.0);
    EXPECT_DOUBLE_EQ((fast + 1)->second, fast->second * 1.06 + 100);
}

TEST(InFlightLimit, FollowsTheRoundTripAtTheFrameRate) {
    struct Case {
        double rtt, period, limit;
    };
    for (Case c : {Case{40, period_60, 7}, Case{200, period_60, 17}, Case{577, period_60, 40}, Case{576, period_60, 39},
                   Case{0, period_60, 5}, Case{10000, period_60, 40}, Case{40, 1000, 3}})
        EXPECT_EQ(pylk::in_flight_limit(c.rtt, c.period), c.limit) << c.rtt << " ms at " << c.period;
}

TEST_F(RateFixture, FlowHoldsFramesForAViewerWithTooMuchInFlight) {
    struct Case {
        const char* what;
        std::uint32_t rtt;
        std::size_t frames;
        double oldest_age;
        Flow flow;
    };
    const Case cases[] = {
        {"7 frames, no rtt measured", 0, 7, 0, Flow::blocked}, {"6 frames", 0, 6, 0, Flow::clear},
        {"6 frames, oldest 160 ms", 0, 6, 160, Flow::clear},   {"6 frames, oldest 161 ms", 0, 6, 161, Flow::blocked},
        {"16 frames at rtt 200", 200, 16, 300, Flow::clear},   {"17 frames at rtt 200", 200, 17, 0, Flow::blocked},
        {"nothing in flight", 0, 0, 0, Flow::clear},
    };
    for (const auto& c : cases) {
        auto v = viewer(0, 0, c.rtt, c.frames, c.oldest_age);
        EXPECT_EQ(pylk::flow_check(hub->video_subscribers(), period_60, T0), c.flow) << c.what;
        hub->unsubscribe(v.subscriber->id);
    }
    // Viewers that are not synced are held too.
    auto waiting = viewer(0, 0, 0, 7, 0, T0, false);
    EXPECT_EQ(pylk::flow_check(hub->video_subscribers(), period_60, T0), Flow::blocked);
}

TEST_F(RateFixture, AStalledViewerIsResynchronisedAndTheOthersStillCount) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    auto log = common::log::get("pylk::video");
    log->sinks().push_back(sink);
    auto stalled = viewer(0, 0, 40, 3, 4001);
    auto fine = viewer(0, 0, 40, 2, 10);
    stalled.subscriber->want_keyframe = false;
    EXPECT_EQ(pylk::flow_check(hub->video_subscribers(), period_60, T0), Flow::clear);
    EXPECT_TRUE(stalled.subscriber->in_flight.lock()->empty());
    EXPECT_TRUE(stalled.subscriber->want_keyframe);
    EXPECT_FALSE(stalled.subscriber->synced);
    EXPECT_EQ(fine.subscriber->in_flight.lock()->size(), 2u);
    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("client 1 stalled (3 frames, 4001 ms); resyncing"), std::string::npos) << lines[0];
    log->sinks().pop_back();
}

// --- Scripted timelines ----------------------------------------------------------
//
// One viewer behind a bottleneck link: each frame is sized to the published target,
// queues at the link, and its acknowledgement comes back one round trip after it has
// crossed. The real record_ack, tick and flow check run against a fake clock, as the
// frame loop would drive them at 60 frames per second.

namespace {

struct Link {
    std::function<double(double ms)> capacity_kbps;  // 0: the link is down, frames are lost
    double rtt_ms = 40;
};

struct Sample {
    double ms;
    double target;
    double queue_ms;
    double delivered_kbps;
    std::size_t in_flight;
    bool synced;
};

struct Timeline : RateFixture {
    std::vector<Sample> run(const Link& link, double until_ms, pylk::VideoConfig config = limits(2000, 30000)) {
        TestViewer v = add_viewer(*hub, io);
        v.subscriber->min_rtt_ms = static_cast<std::uint32_t>(link.rtt_ms);
        RateControl rc;
        rc.reset(config, *hub, at(0));
        std::deque<std::pair<double, std::uint32_t>> acks;  // arrival ms, frame
        double link_free = 0;
        std::uint32_t number = 0;
        std::vector<Sample> samples;
        for (double ms = 0; ms <= until_ms; ms += period_60) {
            while (!acks.empty() && acks.front().first <= ms) {
                pylk::record_ack(*v.subscriber, acks.front().second, at(acks.front().first));
                acks.pop_front();
            }
            auto viewers = hub->video_subscribers();
            rc.tick(viewers, *hub, at(ms));
            bool key = v.subscriber->want_keyframe.exchange(false);
            if (key || pylk::flow_check(hub->video_subscribers(), period_60, at(ms)) == Flow::clear) {
                double bytes = hub->target_kbps.load() * 1000.0 / 8 / 60;
                ++number;
                if (key && !v.subscriber->synced) {  // the encode thread's first full keyframe
                    v.subscriber->synced = true;
                    v.subscriber->in_flight.lock()->clear();
                }
                v.subscriber->in_flight.lock()->push_back({at(ms), static_cast<std::uint64_t>(bytes), number});
                double capacity = link.capacity_kbps(ms);
                if (capacity > 0) {
                    link_free = std::max(link_free, ms) + bytes * 8 / capacity;
                    acks.emplace_back(link_free + link.rtt_ms, number);
                }
            }
            samples.push_back({ms, rc.target(), v.subscriber->delay.lock()->queue_ms,
                               v.subscriber->rate.lock()->rate_bps / 1000, v.subscriber->in_flight.lock()->size(),
                               v.subscriber->synced.load()});
        }
        return samples;
    }
};

std::vector<Sample> between(const std::vector<Sample>& s, double from, double to) {
    std::vector<Sample> out;
    for (const auto& x : s)
        if (x.ms >= from && x.ms < to) out.push_back(x);
    return out;
}

}  // namespace

TEST_F(Timeline, SlowStartClimbsToTheCeilingOnACleanLink) {
    auto s = run({[](double) { return 100000.0; }, 40}, 5000);
    std::vector<std::pair<double, double>> steps;  // (ms, target) at each change
    for (const auto& x : s)
        if (steps.empty() || steps.back().second != x.target) steps.emplace_back(x.ms, x.target);
    std::vector<double> targets;
    for (auto& [ms, t] : steps) targets.push_back(t);
    EXPECT_EQ(targets, (std::vector<double>{8000, 12000, 18000, 27000, 30000}));
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first - steps[i - 1].first, 250);
    EXPECT_LT(steps.back().first, 3000);
    EXPECT_EQ(s.back().target, 30000);
    for (const auto& x : s) EXPECT_LT(x.queue_ms, 15);
}

TEST_F(Timeline, ACongestedLinkIsCutAndTheTargetSettlesAroundItsCapacity) {
    auto s = run({[](double) { return 10000.0; }, 40}, 30000);
    // Cuts come at least 300 ms apart.
    double last_cut = -1e9;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i].target < s[i - 1].target) {
            EXPECT_GE(s[i].ms - last_cut, 300 - 1e-6);
            last_cut = s[i].ms;
        }
    auto settled = between(s, 5000, 30000);
    double sum_delivered = 0, worst_queue = 0, lowest = 1e9, highest = 0;
    for (const auto& x : settled) {
        sum_delivered += x.delivered_kbps;
        worst_queue = std::max(worst_queue, x.queue_ms);
        lowest = std::min(lowest, x.target);
        highest = std::max(highest, x.target);
    }
    // The delivered rate is a smoothed measurement that lags, so the congestion point
    // it records lies below the capacity and probing creeps on from there.
    EXPECT_GT(sum_delivered / settled.size(), 7000);  // the link is used
    EXPECT_LT(highest, 11500);                        // but not flooded
    EXPECT_GT(lowest, 5000);
    EXPECT_LT(worst_queue, 200);
}

TEST_F(Timeline, AfterALowSpellTheTargetProbesBackUp) {
    auto s = run({[](double ms) { return ms >= 8000 && ms < 13000 ? 4000.0 : 25000.0; }, 40}, 45000);
    auto low = between(s, 11000, 13000);
    for (const auto& x : low) EXPECT_LT(x.target, 5000) << x.ms;
    // While the congestion point is remembered the target creeps; once it is
    // forgotten, probing is fast again and finds the restored capacity.
    auto recovered = between(s, 40000, 45000);
    for (const auto& x : recovered) EXPECT_GT(x.target, 18000) << x.ms;
    double first_high = 0;
    for (const auto& x : between(s, 13000, 45000))
        if (x.target > 15000) {
            first_high = x.ms;
            break;
        }
    EXPECT_GT(first_high, 13000 + 5000);  // no jump straight back after one congestion
    EXPECT_LT(first_high, 13000 + 25000);
}

TEST_F(Timeline, AStalledViewerIsResyncedAfterFourSecondsAndRecovers) {
    auto s = run({[](double ms) { return ms >= 3000 && ms < 9000 ? 0.0 : 20000.0; }, 40}, 15000);
    // Held by the flow check while nothing comes back, then resynchronised once the
    // oldest frame is 4 s old: the last frame sent before the stall is at most one
    // in-flight window after 3000 ms.
    double resync = 0;
    for (const auto& x : between(s, 3000, 9000))
        if (!x.synced) {
            resync = x.ms;
            break;
        }
    EXPECT_GT(resync, 3000 + 4000);
    EXPECT_LT(resync, 3000 + 4000 + 200);
    for (const auto& x : between(s, 3000, 9000)) EXPECT_LE(x.in_flight, 7u);
    // After the link returns the viewer is synced again and the stream flows.
    auto after = between(s, 12000, 15000);
    for (const auto& x : after) EXPECT_TRUE(x.synced);
    EXPECT_GT(after.back().delivered_kbps, 1000);
}

TEST_F(Timeline, InFlightStaysWithinTheLimitAtBothRoundTrips) {
    struct Case {
        double rtt;
        std::size_t limit;
    };
    for (Case c : {Case{40, 7}, Case{200, 17}}) {
        // A slow link keeps frames queued so that the limit is what holds them.
        auto s = run({[](double) { return 3000.0; }, c.rtt}, 10000, limits(8000, 30000));
        std::size_t most = 0;
        for (const auto& x : s) most = std::max(most, x.in_flight);
        EXPECT_EQ(most, c.limit) << c.rtt;
        hub->subscribers.clear();
    }
}

// --- A viewer that acknowledges nothing ------------------------------------------

TEST_F(RateFixture, AViewerThatAcknowledgesNothingFor4sHoldsNothingBackUntilItDoes) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto log = common::log::get("pylk::video");
    log->sinks().push_back(sink);
    // The silent viewer has frames in flight since a frame was queued 4 s ago and says
    // nothing; its list was emptied by a keyframe request on the way, which must not
    // set its clock back.
    auto silent = viewer(0, 0, 40, 7, 100);
    auto fine = viewer(0, 8000, 40);
    silent.subscriber->unacked.lock()->since = T0 - 4000ms;
    silent.subscriber->unacked.lock()->frames = 240;
    EXPECT_EQ(pylk::flow_check(hub->video_subscribers(), period_60, T0), Flow::blocked) << "4 s exactly";

    const auto later = T0 + 1ms;
    EXPECT_EQ(pylk::flow_check(hub->video_subscribers(), period_60, later), Flow::clear);
    EXPECT_EQ(pylk::flow_check(hub->video_subscribers(), period_60, later), Flow::clear);
    EXPECT_EQ(silent.subscriber->in_flight.lock()->size(), 7u);  // not resynchronised: it just does not count
    EXPECT_TRUE(silent.subscriber->synced);
    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);  // one warning, not one per check
    EXPECT_NE(lines[0].find("client 1 is not acknowledging (4001 ms); no longer holding the stream"), std::string::npos)
        << lines[0];

    // Nor does it count in the rate control: its queue of 100 ms would cut the target.
    silent.subscriber->delay.lock()->queue_ms = 100;
    RateControl rc;
    rc.reset(limits(2000, 30000), *hub, later - 1s);
    rc.tick(hub->video_subscribers(), *hub, later + 2s);
    EXPECT_GE(rc.target(), 8000);

    // An acknowledgement makes it count again.
    pylk::record_ack(*silent.subscriber, 1, later + 2s);
    EXPECT_EQ(pylk::flow_check(hub->video_subscribers(), period_60, later + 2s), Flow::blocked);
    RateControl again;
    again.reset(limits(2000, 30000), *hub, later);
    again.tick(hub->video_subscribers(), *hub, later + 3s);
    EXPECT_LT(again.target(), 8000);
    log->sinks().pop_back();
}

TEST_F(RateFixture, ASlowViewerThatAcknowledgesStillHoldsTheStream) {
    // Acknowledging every 3.9 s keeps it counting, however far behind it is.
    auto slow = viewer(0, 0, 40, 7, 100);
    auto start = T0 - 20s;
    for (int i = 0; i < 5; ++i) {
        auto t = start + i * 3900ms;
        slow.subscriber->unacked.lock()->since = t;
        pylk::record_ack(*slow.subscriber, 0, t + 3900ms);
        slow.subscriber->unacked.lock()->since = t + 3900ms;
        EXPECT_EQ(pylk::flow_check(hub->video_subscribers(), period_60, t + 3900ms + 3899ms), Flow::blocked) << i;
    }
    EXPECT_TRUE(slow.subscriber->unacked.lock()->holding);
}
