// The reconnect loop on the manual clock with scripted connections: the relay URLs, the
// back-off, what each outcome shows, stops before, between and during attempts; and a
// controller whose session runs the loop.
#include "tunnel/reconnect.h"

#include "common/log.h"
#include "controller/session.h"
#include "pylk_proc/tests/run_async.h"
#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/hostile_texts.h"
#include "support/temp_dir.h"
#include "tunnel/tests/session_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <regex>

namespace nimbra::tunnel {
namespace {

namespace asio = boost::asio;
using async::ManualClock;
using async::ManualClocks;
using async::RealClocks;
using namespace std::chrono_literals;
using controller::SessionPhase;
using controller::SessionSnapshot;
using test_support::AsyncRuntime;
using test_support::eventually;

TEST(TunnelUrl, RelayUrlsGiveTheTunnelAndTheHttpBase) {
    struct Case {
        std::string relay;
        std::string tunnel;  // empty: an error is expected
        std::string http_base_or_error;
    };
    const Case cases[] = {
        // Paths.
        {"ws://relay.example/", "ws://relay.example/tunnel", "http://relay.example/"},
        {"ws://relay.example/base", "ws://relay.example/base/tunnel", "http://relay.example/base"},
        {"ws://relay.example/base/", "ws://relay.example/base/tunnel", "http://relay.example/base/"},
        {"ws://relay.example/base//", "ws://relay.example/base/tunnel", "http://relay.example/base//"},
        {"ws://relay.example/tunnel", "ws://relay.example/tunnel", "http://relay.example/"},
        {"ws://relay.example/base/tunnel", "ws://relay.example/base/tunnel", "http://relay.example/base"},
        {"ws://relay.example/base/tunnel/tunnel", "ws://relay.example/base/tunnel/tunnel", "http://relay.example/base"},
        {"ws://relay.example/tunnel/", "ws://relay.example/tunnel/tunnel", "http://relay.example/tunnel/"},
        // Schemes, ports, and what else the URL carries.
        {"http://relay.example:8080/x", "ws://relay.example:8080/x/tunnel", "http://relay.example:8080/x"},
        {"https://relay.example:443", "wss://relay.example/tunnel", "https://relay.example/"},
        {"wss://relay.example:8443/", "wss://relay.example:8443/tunnel", "https://relay.example:8443/"},
        {"http://127.0.0.1:80/", "ws://127.0.0.1/tunnel", "http://127.0.0.1/"},
        {"wss://op:pw@relay.example/base?x=1#top", "wss://op:pw@relay.example/base/tunnel?x=1#top",
         "https://op:pw@relay.example/base?x=1#top"},
        {"WSS://Relay.Example/", "wss://relay.example/tunnel", "https://relay.example/"},
        // Unusable.
        {"ftp://relay.example/", "", "unsupported relay scheme: ftp"},
        {"relay.example", "", "invalid --relay url: relay.example"},
        {"relay.example:8080", "", "unsupported relay scheme: relay.example"},
        {"ws://op:secret@relay example/", "", "invalid --relay url: ws://***:***@relay example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay);
        auto urls = tunnel_url(c.relay);
        if (c.tunnel.empty()) {
            ASSERT_FALSE(urls);
            EXPECT_EQ(urls.error(), c.http_base_or_error);
            continue;
        }
        ASSERT_TRUE(urls) << urls.error();
        EXPECT_EQ(urls->tunnel_url, c.tunnel);
        EXPECT_EQ(urls->relay_http_base, c.http_base_or_error);
    }
    // The parser's reason stays with the error, under its message.
    auto bare = tunnel_url("relay.example");
    ASSERT_FALSE(bare);
    EXPECT_FALSE(bare.cause().empty());
}

TEST(TunnelUrl, CredentialsNeverShowInItsTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"wss://op:secret@relay.example/tunnel", "wss://***:***@relay.example/tunnel"},
        {"wss://op@relay.example/", "wss://***@relay.example/"},
        {"wss://relay.example/", "wss://relay.example/"},
        {"ws://op:se cret@relay example", "ws://***:***@relay example"},
        {"ws://op:p@ss@relay example", "ws://***:***@relay example"},
        {"no url at all", "no url at all"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(relay_url_for_display(text), shown) << text;
}

// What a scripted connection saw when the loop called it.
struct Call {
    ManualClock::time_point at;
    SessionPhase phase;
    ReconnectIdentity identity;
    std::string tunnel_url, relay_http_base;
};

using Step = std::function<asio::awaitable<common::Result<SessionEnd>>(TunnelAttempt&)>;

Step fails(std::string message, std::string cause = "connection refused") {
    return [message, cause](TunnelAttempt&) -> asio::awaitable<common::Result<SessionEnd>> {
        co_return common::make_error(message, cause);
    };
}
Step ends(SessionEnd end) {
    return [end](TunnelAttempt&) -> asio::awaitable<common::Result<SessionEnd>> { co_return end; };
}
// Registers (the relay handed out an identity), then fails.
Step registers_then_fails(std::string message, std::string cause = "connection refused") {
    return [message, cause](TunnelAttempt& a) -> asio::awaitable<common::Result<SessionEnd>> {
        a.identity = ReconnectIdentity{"S", "T"};
        co_return common::make_error(message, cause);
    };
}

// One run of the loop on the manual clock, with watches, a user log and events the test reads.
class LoopRun {
public:
    explicit LoopRun(std::string relay_url = "ws://relay.example", bool console = false) {
        ManualClock::reset(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
        config_.relay_url = std::move(relay_url);
        config_.console = console;
        config_.on_log =
            std::make_shared<const std::function<void(controller::LogLevel, std::string, std::optional<std::string>)>>(
                [this](controller::LogLevel level, std::string summary, std::optional<std::string> detail) {
                    std::lock_guard lock(mutex_);
                    user_log_.push_back({level, std::move(summary), std::move(detail)});
                });
    }
    ~LoopRun() {
        if (stop_tx_) stop_tx_->send_replace(StopReason::final_stop);
        ManualClock::advance(1h);
        if (result_.valid()) result_.wait_for(60s);
    }

    void script(std::vector<Step> steps) { steps_ = std::deque<Step>(steps.begin(), steps.end()); }

    void start() {
        RunTunnelAttempt attempt = [this](TunnelAttempt a) -> asio::awaitable<common::Result<SessionEnd>> {
            Step step;
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(
                    {ManualClock::now(), snapshot_tx_.borrow().phase, a.identity, a.tunnel_url, a.relay_http_base});
                if (steps_.empty()) throw std::runtime_error("more attempts than the script holds");
                step = std::move(steps_.front());
                steps_.pop_front();
            }
            co_return co_await step(a);
        };
        result_ = rt_.spawn(run_tunnel_with<ManualClocks>(attempt, config_, stop_.second,
                                                          controller::snapshot_listener(snapshot_tx_), std::nullopt));
    }

    // The run's result, once it has ended.
    common::Result<void> result() {
        if (result_.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the run did not end");
        return result_.get();
    }
    bool ended() { return result_.wait_for(0s) == std::future_status::ready; }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t call_count() { return calls().size(); }

    // Warn and info events of the tunnel, in order.
    std::vector<std::string> events() { return events_.lines(); }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& line : events())
            if (line.starts_with("warning ")) out.push_back(line.substr(8));
        return out;
    }

    struct UserLogEntry {
        controller::LogLevel level;
        std::string summary;
        std::optional<std::string> detail;
        bool operator==(const UserLogEntry&) const = default;
    };
    std::vector<UserLogEntry> user_log() {
        std::lock_guard lock(mutex_);
        return user_log_;
    }

    // Takes the run through the wait after attempt `index` (from 0), which must last
    // `expected`: the next attempt comes exactly then, never a millisecond earlier.
    void pass_wait(std::size_t index, std::chrono::seconds expected) {
        ASSERT_TRUE(eventually([&] { return warnings().size() > index; })) << "no outcome acted on";
        const auto from = calls().at(index).at.time_since_epoch();
        ManualClock::advance_to(from + expected - 1ms);
        ManualClock::advance_to(from + expected);
        ASSERT_TRUE(eventually([&] { return call_count() > index + 1; })) << "no next attempt";
        EXPECT_EQ(calls().at(index + 1).at.time_since_epoch(), from + expected) << "wait after attempt " << index;
    }

    AsyncRuntime rt_;
    std::pair<async::WatchSender<StopReason>, async::WatchReceiver<StopReason>> stop_ =
        async::make_watch(StopReason::running);
    std::optional<async::WatchSender<StopReason>> stop_tx_ = stop_.first;
    std::pair<controller::SnapshotSender, controller::SnapshotReceiver> snapshot_ =
        async::make_watch(SessionSnapshot{});
    controller::SnapshotSender snapshot_tx_ = snapshot_.first;
    controller::SnapshotReceiver snapshot_rx_ = snapshot_.second;
    controller::SessionChannels channels_ = controller::open_session_channels(false, false, {});
    TunnelConfig config_ = testing::config_over(channels_);

private:
    testing::EventCapture events_;
    std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<Call> calls_;
    std::vector<UserLogEntry> user_log_;
    std::future<common::Result<void>> result_;
};

// The stop value's sender goes away at the end of the test, not with `stop_` (a copy).
void drop_stop_sender(LoopRun& run) {
    run.stop_tx_.reset();
    run.stop_.first = {};
}

TEST(RunTunnel, BackOffFollowsTheOutcomes) {
    struct Case {
        std::string name;
        std::vector<Step> steps;  // the last one ends the run
        std::vector<std::chrono::seconds> waits;
        std::vector<std::string> warnings;
    };
    auto error = [](int retry) {
        return "tunnel error; reconnecting err=relay unreachable retry_secs=" + std::to_string(retry);
    };
    const std::string closed = "tunnel connection closed; attempting reconnect";
    const std::vector<Case> cases = {
        {"failures in a row",
         {fails("relay unreachable"), fails("relay unreachable"), fails("relay unreachable"),
          fails("relay unreachable"), fails("relay unreachable"), fails("relay unreachable"), ends(SessionStopped{})},
         {1s, 2s, 4s, 8s, 15s, 15s},
         {error(1), error(2), error(4), error(8), error(15), error(15)}},
        {"a closed connection starts again at 1 s",
         {fails("relay unreachable"), fails("relay unreachable"), fails("relay unreachable"), ends(SessionClosed{}),
          fails("relay unreachable"), ends(SessionClosed{}), ends(SessionClosed{}), ends(SessionStopped{})},
         {1s, 2s, 4s, 1s, 2s, 1s, 1s},
         {error(1), error(2), error(4), closed, error(2), closed, closed}},
        {"a registration does not reset it",
         {fails("relay unreachable"), fails("relay unreachable"), registers_then_fails("relay unreachable"),
          ends(SessionStopped{})},
         {1s, 2s, 4s},
         {error(1), error(2), error(4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun run;
        run.script(c.steps);
        run.start();
        for (std::size_t i = 0; i < c.waits.size(); ++i) run.pass_wait(i, c.waits[i]);
        auto result = run.result();
        EXPECT_TRUE(result) << result.error();
        EXPECT_EQ(run.call_count(), c.steps.size());
        EXPECT_EQ(run.warnings(), c.warnings);
        // One user log entry per failure: the outermost message, and below it why.
        std::size_t failures = 0;
        for (auto& w : c.warnings) failures += w.starts_with("tunnel error");
        const LoopRun::UserLogEntry entry{controller::LogLevel::warn, "Verbindung zum Support-Server unterbrochen",
                                          "relay unreachable\nUrsache: connection refused"};
        EXPECT_EQ(run.user_log(), std::vector<LoopRun::UserLogEntry>(failures, entry));
    }
}

TEST(RunTunnel, PhaseIsConnectingUntilARegistrationThenReconnecting) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<SessionPhase> phases;
        std::vector<ReconnectIdentity> identities;
    };
    const ReconnectIdentity none, registered{"S", "T"};
    const std::vector<Case> cases = {
        {"registered, then failures",
         {registers_then_fails("gone"), fails("refused"), ends(SessionStopped{})},
         {SessionPhase::connecting, SessionPhase::reconnecting, SessionPhase::reconnecting},
         {none, registered, registered}},
        {"failures before any registration",
         {fails("refused"), fails("refused"), ends(SessionStopped{})},
         {SessionPhase::connecting, SessionPhase::connecting, SessionPhase::connecting},
         {none, none, none}},
        {"a closed connection after registering",
         {[](TunnelAttempt& a) -> asio::awaitable<common::Result<SessionEnd>> {
              a.identity = ReconnectIdentity{"S", "T"};
              a.listener->mark_connected("S", "123456", 3600, "http://relay.example/s/123456/");
              co_return SessionEnd{SessionClosed{}};
          },
          ends(SessionStopped{})},
         {SessionPhase::connecting, SessionPhase::reconnecting},
         {none, registered}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun run("https://relay.example/base");
        run.script(c.steps);
        run.start();
        for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) run.pass_wait(i, std::chrono::seconds(1 << i));
        ASSERT_TRUE(run.result());
        auto calls = run.calls();
        ASSERT_EQ(calls.size(), c.phases.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].phase, c.phases[i]) << "attempt " << i;
            EXPECT_EQ(calls[i].identity, c.identities[i]) << "attempt " << i;
            EXPECT_EQ(calls[i].tunnel_url, "wss://relay.example/base/tunnel");
            EXPECT_EQ(calls[i].relay_http_base, "https://relay.example/base");
        }
        // A `Stopped` outcome: phase stopped, no viewers; nothing in the user log for it.
        const auto last = run.snapshot_tx_.borrow();
        EXPECT_EQ(last.phase, SessionPhase::stopped);
        EXPECT_EQ(last.active_viewers, 0u);
    }
}

TEST(RunTunnel, OutcomesShowInTheSnapshotAndTheUserLog) {
    LoopRun run;
    run.snapshot_tx_.send_modify([](SessionSnapshot& s) { s.active_viewers = 3; });
    run.script({fails("relay unreachable", "os error 111"), ends(SessionClosed{}), ends(SessionStopped{})});
    run.start();
    // Each warning is logged just before the snapshot shows the outcome: wait for both.
    ASSERT_TRUE(eventually(
        [&] { return run.warnings().size() == 1 && run.snapshot_tx_.borrow().phase == SessionPhase::reconnecting; }));
    auto after_error = run.snapshot_tx_.borrow();
    EXPECT_EQ(after_error.phase, SessionPhase::reconnecting);
    EXPECT_EQ(after_error.last_error, "Verbindung zum Support-Server unterbrochen");
    EXPECT_EQ(after_error.active_viewers, 3u);  // an error keeps the rest
    run.pass_wait(0, 1s);
    ASSERT_TRUE(
        eventually([&] { return run.warnings().size() == 2 && run.snapshot_tx_.borrow().active_viewers == 0; }));
    auto after_close = run.snapshot_tx_.borrow();
    EXPECT_EQ(after_close.phase, SessionPhase::reconnecting);
    EXPECT_EQ(after_close.active_viewers, 0u);
    EXPECT_EQ(after_close.last_error, "Verbindung zum Support-Server unterbrochen");
    run.pass_wait(1, 1s);
    ASSERT_TRUE(run.result());
    EXPECT_EQ(run.user_log().size(), 1u);  // a closed connection and a stop log nothing
    // Each attempt is announced with the tunnel URL.
    std::size_t announced = 0;
    for (auto& line : run.events())
        announced += line == "info connecting outbound tunnel to relay relay=ws://relay.example/tunnel";
    EXPECT_EQ(announced, 3u);
}

TEST(RunTunnel, TerminatedByTheRelayEndsTheRun) {
    for (const bool console : {false, true}) {
        SCOPED_TRACE(console ? "console" : "no console");
        LoopRun run("ws://relay.example", console);
        run.snapshot_tx_.send_modify([](SessionSnapshot& s) { s.active_viewers = 2; });
        run.script({ends(SessionTerminated{"Sitzung abgelaufen"})});
        ::testing::internal::CaptureStdout();
        run.start();
        auto result = run.result();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result);
        EXPECT_EQ(run.call_count(), 1u);
        auto s = run.snapshot_tx_.borrow();
        EXPECT_EQ(s.phase, SessionPhase::stopped);
        EXPECT_EQ(s.active_viewers, 0u);
        EXPECT_EQ(s.last_error, "Verbindung vom Server beendet");
        EXPECT_EQ(run.user_log(),
                  (std::vector<LoopRun::UserLogEntry>{
                      {controller::LogLevel::warn, "Verbindung vom Server beendet", "Sitzung abgelaufen"}}));
        EXPECT_TRUE(run.warnings().empty());
        EXPECT_EQ(out, console ? "\nSession wurde vom Relay beendet: Sitzung abgelaufen\n" : "");
    }
}

// The relay's words in the user's log and on the console: a refused registration and the
// reason of a terminate, each with every hostile text. Each stays on the line it was given
// (no line of ours can be forged below it) and shows its controls as escapes.
TEST(RunTunnel, RelayTextsStayOnTheirOwnLine) {
    const auto one_line = [](const std::string& text) {
        for (char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        return text.find("\u202E") == std::string::npos && text.find("\xC2\x9B") == std::string::npos;
    };
    for (const auto& row : test_support::hostile_texts()) {
        SCOPED_TRACE(row.what);
        LoopRun run("ws://relay.example", true);
        run.script({fails("relay rejected registration: " + row.text, "Der Server hat die Anmeldung abgelehnt"),
                    ends(SessionTerminated{row.text})});
        ::testing::internal::CaptureStdout();
        run.start();
        run.pass_wait(0, 1s);
        auto result = run.result();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result);
        const auto log = run.user_log();
        ASSERT_EQ(log.size(), 2u);
        const std::string refused = log[0].detail.value_or("");
        const auto cause = refused.find("\nUrsache: ");
        ASSERT_NE(cause, std::string::npos) << refused;
        EXPECT_TRUE(refused.starts_with("relay rejected registration: ")) << refused;
        EXPECT_TRUE(one_line(refused.substr(0, cause))) << refused;
        EXPECT_EQ(refused.substr(cause), "\nUrsache: Der Server hat die Anmeldung abgelehnt");
        EXPECT_TRUE(one_line(log[1].detail.value_or(""))) << log[1].detail.value_or("");
        ASSERT_TRUE(out.starts_with("\nSession wurde vom Relay beendet: ") && out.ends_with("\n")) << out;
        EXPECT_TRUE(one_line(out.substr(1, out.size() - 2))) << out;
    }
}

// How a test ends the stop watch's part: a reason written, or the sender dropped at 0.
enum class StopBy { final_stop, hand_over, sender_gone };

void stop(LoopRun& run, StopBy by) {
    switch (by) {
        case StopBy::final_stop:
            run.stop_tx_->send(StopReason::final_stop);
            break;
        case StopBy::hand_over:
            run.stop_tx_->send(StopReason::hand_over);
            break;
        case StopBy::sender_gone:
            drop_stop_sender(run);
            break;
    }
}

TEST(RunTunnel, AStopBeforeTheFirstAttemptMakesNone) {
    for (auto by : {StopBy::final_stop, StopBy::hand_over, StopBy::sender_gone}) {
        SCOPED_TRACE(static_cast<int>(by));
        LoopRun run;
        stop(run, by);
        run.start();
        auto result = run.result();
        EXPECT_TRUE(result);
        EXPECT_EQ(run.call_count(), 0u);
        EXPECT_FALSE(run.snapshot_rx_.has_changed());
        EXPECT_TRUE(run.events().empty());
        EXPECT_TRUE(run.user_log().empty());
    }
}

TEST(RunTunnel, AStopDuringAWaitEndsItAtOnceAndLeavesTheSnapshot) {
    for (auto by : {StopBy::final_stop, StopBy::hand_over, StopBy::sender_gone}) {
        SCOPED_TRACE(static_cast<int>(by));
        LoopRun run;
        run.script({fails("relay unreachable")});
        run.start();
        // The warning is logged just before the snapshot says "reconnecting": wait for both.
        ASSERT_TRUE(eventually([&] {
            return run.warnings().size() == 1 && run.snapshot_tx_.borrow().phase == SessionPhase::reconnecting;
        }));
        const auto before = run.snapshot_tx_.borrow();
        (void)run.snapshot_rx_.borrow_and_update();
        stop(run, by);  // the clock stands still: only the stop can end the wait
        auto result = run.result();
        EXPECT_TRUE(result);
        EXPECT_EQ(run.call_count(), 1u);
        // The controller's stop path sets the final phase, not the loop.
        EXPECT_FALSE(run.snapshot_rx_.has_changed());
        EXPECT_EQ(run.snapshot_tx_.borrow(), before);
        EXPECT_EQ(before.phase, SessionPhase::reconnecting);
    }
}

TEST(RunTunnel, AChangeThatLeavesTheStopValueAtZeroCutsTheWaitShort) {
    LoopRun run;
    run.script({fails("relay unreachable"), fails("relay unreachable"), ends(SessionStopped{})});
    run.start();
    ASSERT_TRUE(eventually([&] { return run.warnings().size() == 1; }));
    run.stop_tx_->send(StopReason::running);
    ASSERT_TRUE(eventually([&] { return run.call_count() == 2; }));
    EXPECT_EQ(run.calls()[1].at, run.calls()[0].at);  // at once, without the clock moving
    run.pass_wait(1, 2s);                             // and the back-off doubled all the same
    ASSERT_TRUE(run.result());
    EXPECT_EQ(run.warnings()[1], "tunnel error; reconnecting err=relay unreachable retry_secs=2");
}

TEST(RunTunnel, AnUnusableRelayUrlIsTheOnlyError) {
    for (const std::string relay : {"ftp://relay.example/", "relay.example"}) {
        SCOPED_TRACE(relay);
        LoopRun run(relay);
        run.start();
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), tunnel_url(relay).error());
        EXPECT_EQ(run.call_count(), 0u);
        EXPECT_FALSE(run.snapshot_rx_.has_changed());
        EXPECT_TRUE(run.events().empty());
        EXPECT_TRUE(run.user_log().empty());
    }
}

// --- through the controller ---

class SessionTunnel : public ::testing::Test {
protected:
    SessionTunnel() {
        controller::ControllerEnvironment environment;
        environment.is_elevated = [] { return false; };
        environment.enumerate_displays = [] { return std::vector<controller::DisplayInfo>{}; };
        controller_ = controller::new_controller("ws://relay.invalid", false, environment);
        auto& hooks = *controller_.hooks;
        hooks.readiness_timeout = 60s;
        hooks.is_local_system = [] { return false; };
        hooks.host_name = [] { return std::optional<std::string>("pc-7"); };
        hooks.device_id = [] { return std::string("dev-42"); };
        hooks.user_name = [] { return std::string("anna"); };
    }
    ~SessionTunnel() override { runner_.run(controller::stop_session(controller_, StopReason::final_stop)); }

    controller::SessionStartOptions options(std::string relay) {
        controller::SessionStartOptions o;
        o.relay_url = std::move(relay);
        o.pylk_bin = std::filesystem::path(PYLK_STAND_IN);
        return o;
    }

    test::AsyncRunner runner_;
    controller::SessionController controller_;
};

// A connection that registers as the relay would answer, then holds until the stop watch
// carries a reason, which it reports.
struct HeldConnection {
    std::shared_ptr<std::atomic<int>> stop_seen = std::make_shared<std::atomic<int>>(-1);

    RunTunnelAttempt attempt() {
        auto seen = stop_seen;
        return [seen](TunnelAttempt a) -> asio::awaitable<common::Result<SessionEnd>> {
            a.identity = ReconnectIdentity{"sess-1", "tok-1"};
            a.listener->mark_connected("sess-1", "123456", 3600, a.relay_http_base + "s/123456/");
            for (;;) {
                const auto reason = a.stop_rx.borrow_and_update();
                if (reason != StopReason::running) {
                    seen->store(static_cast<int>(reason));
                    co_return SessionEnd{SessionStopped{}};
                }
                const bool alive = co_await a.stop_rx.changed();
                if (!alive) co_return SessionEnd{SessionStopped{}};
            }
        };
    }
};

controller::RunTunnel loop_with(RunTunnelAttempt attempt) {
    return [attempt](TunnelConfig config, async::WatchReceiver<StopReason> stop_rx,
                     std::optional<controller::SnapshotSender> snapshot_tx,
                     std::optional<async::Receiver<controller::ControlMsg>> control_rx) {
        return run_tunnel_with<RealClocks>(
            attempt, std::move(config), std::move(stop_rx),
            snapshot_tx ? controller::snapshot_listener(std::move(*snapshot_tx)) : nullptr, std::move(control_rx));
    };
}

TEST_F(SessionTunnel, ASessionShowsTheConnectionAndItsStopReachesTheConnection) {
    for (auto reason : {StopReason::final_stop, StopReason::hand_over}) {
        SCOPED_TRACE(static_cast<int>(reason));
        HeldConnection connection;
        controller_.hooks->run_tunnel = loop_with(connection.attempt());
        auto started = runner_.run(controller::start_session(controller_, options("https://relay.example/")));
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(eventually([&] { return controller_.snapshot().phase == SessionPhase::connected; }));
        auto s = controller_.snapshot();
        EXPECT_EQ(s.session_code, "123456");
        EXPECT_EQ(s.viewer_url, "https://relay.example/s/123456/");
        EXPECT_EQ(s.ttl_secs, 3600u);

        runner_.run(controller::stop_session(controller_, reason));
        EXPECT_EQ(connection.stop_seen->load(), static_cast<int>(reason));
        auto after = controller_.snapshot();
        EXPECT_EQ(after.phase, SessionPhase::stopped);
        EXPECT_EQ(after.session_code, std::nullopt);
    }
}

TEST_F(SessionTunnel, AStopDuringTheBackOffLeavesTheFinalPhaseToTheStopPath) {
    auto attempts = std::make_shared<std::atomic<int>>(0);
    controller_.hooks->run_tunnel = loop_with([attempts](TunnelAttempt) -> asio::awaitable<common::Result<SessionEnd>> {
        attempts->fetch_add(1);
        co_return common::make_error("relay unreachable");
    });
    ASSERT_TRUE(runner_.run(controller::start_session(controller_, options("ws://relay.example/"))));
    ASSERT_TRUE(eventually([&] { return controller_.snapshot().phase == SessionPhase::reconnecting; }));
    runner_.run(controller::stop_session(controller_, StopReason::final_stop));
    auto s = controller_.snapshot();
    EXPECT_EQ(s.phase, SessionPhase::stopped);
    bool logged = false;
    for (auto& e : controller_.get_logs())
        logged |= e.summary == "Verbindung zum Support-Server unterbrochen" && e.detail == "relay unreachable";
    EXPECT_TRUE(logged);
    EXPECT_GE(attempts->load(), 1);
}

// The controller's own tunnel, as every start path gets it.
TEST_F(SessionTunnel, TheSessionRunsTheRealTunnel) {
    struct Case {
        std::string relay;
        SessionPhase phase;
        std::string summary, detail;  // the detail's beginning
    };
    // The detail keeps the failure's own message and says below it, in German, why.
    const Case cases[] = {
        {"ftp://relay.example/", SessionPhase::error, "Verbindung zum Support-Server abgebrochen",
         "unsupported relay scheme: ftp\nUrsache: Adresse wird nicht unterstützt: ftp: – möglich sind http, https, ws "
         "und wss"},
        {"ws://127.0.0.1:9/", SessionPhase::reconnecting, "Verbindung zum Support-Server unterbrochen",
         "failed to connect to relay ws://127.0.0.1:9/tunnel\nUrsache: Verbindung abgelehnt – unter dieser Adresse "
         "antwortet kein Server ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay);
        ASSERT_TRUE(runner_.run(controller::start_session(controller_, options(c.relay))));
        auto logged = [&] {
            for (auto& e : controller_.get_logs())
                if (e.summary == c.summary && e.detail && e.detail->starts_with(c.detail)) return true;
            return false;
        };
        ASSERT_TRUE(eventually(logged));
        ASSERT_TRUE(eventually([&] { return controller_.snapshot().phase == c.phase; }));
        runner_.run(controller::stop_session(controller_, StopReason::final_stop));
        EXPECT_EQ(controller_.snapshot().phase, SessionPhase::stopped);
        controller_.clear_logs();
    }
}

}  // namespace
}  // namespace nimbra::tunnel
