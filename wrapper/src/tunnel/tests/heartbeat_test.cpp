// The heartbeat on the manual clock: its schedule, the values it carries, a full queue.
#include "tunnel/heartbeat.h"

#include "tunnel/control_json.h"
#include "support/async_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <string>

namespace nimbra::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using async::ManualClock;
using async::ManualClocks;
using async::stamp_ms;
using test_support::AsyncRuntime;
using test_support::eventually;

// 2023-11-14 22:13:20 UTC.
constexpr std::uint64_t start_ms = 1'700'000'000'000;

DisplayState displays(std::size_t count, std::uint64_t selected) {
    DisplayState state;
    for (std::size_t i = 0; i < count; ++i) {
        DisplayInfo d;
        d.id = std::uint32_t(100 + i);
        d.index = i;
        d.name = "Display " + std::to_string(i + 1);
        d.width = 1920;
        d.height = 1080;
        d.x = std::int32_t(1920 * i);
        d.is_primary = i == 0;
        state.displays.push_back(d);
    }
    state.selected_display = selected;
    return state;
}

struct Values {
    bool read_only;
    DisplayState displays;
    QualityPreset quality;
};

// A heartbeat task over watches the test changes, its queue read by the test.
class HeartbeatRun {
public:
    explicit HeartbeatRun(Values initial) {
        ManualClock::reset(std::chrono::system_clock::time_point(std::chrono::milliseconds(start_ms)));
        set(initial);
        task_ = rt_.spawn(run_heartbeat<ManualClocks>(read_only_.second, displays_.second, quality_.second, tx_));
    }
    ~HeartbeatRun() {
        queue_.close();  // the heartbeat ends at its next put
        ManualClock::advance(1h);
        (void)task_.wait_for(60s);
    }

    void set(const Values& v) {
        read_only_.first.send_replace(v.read_only);
        displays_.first.send_replace(v.displays);
        quality_.first.send_replace(v.quality);
    }

    // The next frame in the queue, waiting for it as long as a loaded machine may need.
    TunnelFrame next() {
        auto got = rt_.run(queue_.recv());
        if (!got) throw std::runtime_error("the queue ended");
        return std::move(*got);
    }
    // Whether a frame arrives within a short (real) time; used to show that none does.
    bool arrives_soon() {
        return rt_.run([](OutgoingReceiver& q) -> asio::awaitable<bool> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
            auto which = co_await (q.recv() || timer.async_wait(asio::use_awaitable));
            co_return which.index() == 0;
        }(queue_));
    }
    control::Heartbeat next_heartbeat() {
        TunnelFrame frame = next();
        EXPECT_EQ(frame.kind, TunnelFrameKind::Control);
        EXPECT_EQ(frame.stream_id, 0u);
        auto message = parse_tunnel_payload<ControlMsg>(frame);
        if (!message) throw std::runtime_error(message.error());
        auto* beat = std::get_if<control::Heartbeat>(&*message);
        if (!beat) throw std::runtime_error("not a heartbeat: " + std::string(frame.payload.text()));
        return *beat;
    }
    // Blocks until the heartbeat has taken `count` time stamps in all.
    void wait_for_stamps(std::uint64_t count) {
        ASSERT_TRUE(eventually([&] { return ManualClock::system_read_count() >= count; }));
        EXPECT_EQ(ManualClock::system_read_count(), count);
    }

    OutgoingSender& sender() { return tx_; }

private:
    AsyncRuntime rt_{3};
    std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> read_only_ = async::make_watch<bool>(false);
    std::pair<DisplaySender, DisplayReceiver> displays_ = async::make_watch<DisplayState>({});
    std::pair<async::WatchSender<QualityPreset>, async::WatchReceiver<QualityPreset>> quality_ =
        async::make_watch<QualityPreset>(QualityPreset::sharp);
    std::pair<OutgoingSender, OutgoingReceiver> queue_pair_ = make_outgoing_queue();
    OutgoingSender& tx_ = queue_pair_.first;
    OutgoingReceiver& queue_ = queue_pair_.second;
    std::future<void> task_;
};

void expect_values(const control::Heartbeat& beat, std::uint64_t at_ms, const Values& v) {
    EXPECT_EQ(beat.ts_ms, start_ms + at_ms);
    EXPECT_EQ(beat.read_only, std::optional<bool>(v.read_only));
    EXPECT_EQ(beat.displays, std::optional(v.displays.displays));
    EXPECT_EQ(beat.selected_display, std::optional(v.displays.selected_display));
    EXPECT_EQ(beat.quality_preset, std::optional(v.quality));
}

TEST(Heartbeat, FirstAtOnceThenEveryFifteenSecondsWithTheValuesOfItsTick) {
    const Values v0{false, displays(1, 0), QualityPreset::sharp};
    HeartbeatRun run(v0);
    expect_values(run.next_heartbeat(), 0, v0);

    const Values v1{true, displays(2, 1), QualityPreset::low_bandwidth};
    run.set(v1);  // a change causes no heartbeat of its own
    ManualClock::advance_to(14999ms);
    EXPECT_FALSE(run.arrives_soon());
    ManualClock::advance_to(15s);
    expect_values(run.next_heartbeat(), 15000, v1);
    ManualClock::advance_to(30s);
    expect_values(run.next_heartbeat(), 30000, v1);

    // The whole frame as the relay reads it: every member present, none null.
    const Values v2{false, displays(0, 0), QualityPreset::balanced};
    run.set(v2);
    ManualClock::advance_to(45s);
    TunnelFrame frame = run.next();
    EXPECT_EQ(frame.payload.text(),
              R"({"type":"heartbeat","ts_ms":1700000045000,"read_only":false,"displays":[],"selected_display":0,)"
              R"("quality_preset":"balanced"})");
}

// The queue is full from second 1 to second 40: the heartbeat built at second 15 waits with
// its own time and values, the one due at second 30 is handled at once when room comes at
// second 40 (with the time and values of second 40), and the next comes at second 45.
TEST(Heartbeat, AQueueFullFromSecondOneToFortyDelaysNoTickAndSkipsNone) {
    const Values v0{false, displays(1, 0), QualityPreset::sharp};
    HeartbeatRun run(v0);
    expect_values(run.next_heartbeat(), 0, v0);
    run.wait_for_stamps(1);

    ManualClock::advance_to(1s);
    for (std::size_t i = 0; i < outgoing_queue_capacity; ++i)
        ASSERT_EQ(run.sender().try_send(TunnelFrame{TunnelFrameKind::HttpBody, 1, SharedBytes("x")}),
                  async::TrySend::sent);

    const Values v10{true, displays(2, 1), QualityPreset::balanced};
    ManualClock::advance_to(10s);
    run.set(v10);
    ManualClock::advance_to(15s);
    run.wait_for_stamps(2);  // built, now waiting for room

    ManualClock::advance_to(20s);
    run.set(Values{false, displays(3, 2), QualityPreset::low_bandwidth});
    ManualClock::advance_to(30s);
    ManualClock::advance_to(35s);
    run.set(Values{true, displays(1, 0), QualityPreset::sharp});
    ManualClock::advance_to(40s);
    const Values v40{false, displays(2, 0), QualityPreset::low_bandwidth};
    run.set(v40);
    EXPECT_EQ(ManualClock::system_read_count(), 2u);  // nothing handled while the queue was full

    for (std::size_t i = 0; i < outgoing_queue_capacity; ++i) {
        TunnelFrame filler = run.next();
        ASSERT_EQ(filler.kind, TunnelFrameKind::HttpBody) << i;
    }
    expect_values(run.next_heartbeat(), 15000, v10);
    expect_values(run.next_heartbeat(), 40000, v40);
    run.wait_for_stamps(3);

    ManualClock::advance_to(44999ms);
    EXPECT_FALSE(run.arrives_soon());
    ManualClock::advance_to(45s);
    expect_values(run.next_heartbeat(), 45000, v40);
}

TEST(Heartbeat, MissedTicksComeInABurstEachWithItsOwnStamp) {
    const Values v0{false, displays(1, 0), QualityPreset::sharp};
    HeartbeatRun run(v0);
    expect_values(run.next_heartbeat(), 0, v0);
    // The runtime was held up for a minute: the four due ticks come at once, none skipped,
    // and the schedule stays on multiples of 15 s from the start.
    ManualClock::advance_to(61s);
    for (int i = 0; i < 4; ++i) expect_values(run.next_heartbeat(), 61000, v0);
    ManualClock::advance_to(75s);
    expect_values(run.next_heartbeat(), 75000, v0);
}

TEST(Heartbeat, EndsWhenTheQueueIsClosed) {
    AsyncRuntime rt;
    ManualClock::reset(std::chrono::system_clock::time_point(std::chrono::milliseconds(start_ms)));
    auto read_only = async::make_watch<bool>(false);
    auto shown = async::make_watch<DisplayState>(displays(1, 0));
    auto quality = async::make_watch<QualityPreset>(QualityPreset::sharp);
    auto [tx, rx] = make_outgoing_queue();
    rx.close();
    // Its first heartbeat finds the queue closed, so it ends without any further tick.
    rt.run(run_heartbeat<ManualClocks>(read_only.second, shown.second, quality.second, std::move(tx)));
    EXPECT_EQ(ManualClock::system_read_count(), 1u);
}

TEST(Heartbeat, StampsBefore1970AreZero) {
    using std::chrono::system_clock;
    EXPECT_EQ(stamp_ms(system_clock::time_point(std::chrono::milliseconds(-1))), 0u);
    EXPECT_EQ(stamp_ms(system_clock::time_point(std::chrono::seconds(-86400))), 0u);
    EXPECT_EQ(stamp_ms(system_clock::time_point(std::chrono::microseconds(1999))), 1u);
    EXPECT_EQ(stamp_ms(system_clock::time_point(std::chrono::milliseconds(start_ms))), start_ms);
}

}  // namespace
}  // namespace nimbra::tunnel
