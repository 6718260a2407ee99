#include "controller/controller.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace nimbra::controller;

namespace {

std::vector<DisplayInfo> two_displays() {
    return {DisplayInfo{1, 0, "DP-1", 1920, 1080, 0, 0, true},
            DisplayInfo{2, 1, "HDMI-1", 1280, 1024, -1280, 0, false}};
}

ControllerEnvironment test_environment(bool elevated = false) {
    ControllerEnvironment env;
    env.is_elevated = [elevated] { return elevated; };
    env.enumerate_displays = two_displays;
    env.clock = [] { return std::chrono::system_clock::time_point(1'700'000'000'123ms); };
    return env;
}

SessionController make(bool read_only = false, bool elevated = false) {
    return new_controller("wss://relay.example/", read_only, test_environment(elevated));
}

PendingSessionRequest request() { return {"req-1", "Sam Supporter", "sam@example.com"}; }

ChatMessage chat(std::string id, std::string text = "hi") {
    return {std::move(id), "supporter", "Sam", std::move(text), 5};
}

// Threads that meet after every round; the last to arrive runs `completion` before any goes
// on. (std::barrier of GCC 12 deadlocks where the C++ library has no futex, as on Windows.)
class Meeting {
public:
    Meeting(int count, std::function<void()> completion) : count_(count), completion_(std::move(completion)) {}
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        const std::uint64_t round = round_;
        if (++arrived_ == count_) {
            completion_();
            arrived_ = 0;
            ++round_;
            all_arrived_.notify_all();
            return;
        }
        all_arrived_.wait(lock, [&] { return round_ != round; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_arrived_;
    const int count_;
    int arrived_ = 0;
    std::uint64_t round_ = 0;
    std::function<void()> completion_;
};

}  // namespace

TEST(Controller, ANewControllersSnapshot) {
    for (bool read_only : {false, true}) {
        for (bool elevated : {false, true}) {
            auto c = make(read_only, elevated);
            SessionSnapshot expected;
            expected.phase = SessionPhase::idle;
            expected.relay_url = "wss://relay.example/";
            expected.read_only = read_only;
            expected.auto_accept = false;
            expected.audio_enabled = true;
            expected.elevated = elevated;
            expected.displays = two_displays();
            expected.selected_display = 0;
            expected.quality_preset = QualityPreset::sharp;
            EXPECT_EQ(c.snapshot(), expected) << read_only << elevated;
            // The controller keeps no receiver of its own.
            EXPECT_EQ(c.state_tx.receiver_count(), 0u);
        }
    }
}

TEST(Controller, ElevationIsAskedOnceAtCreation) {
    int asked = 0;
    auto env = test_environment();
    env.is_elevated = [&] { return ++asked == 1; };
    auto c = new_controller("r", false, env);
    mark_starting(c.state_tx, "r", false, false, true, two_displays());
    mark_stopped(c.state_tx);
    c.clear_logs();
    EXPECT_TRUE(c.snapshot().elevated);
    EXPECT_EQ(asked, 1);
}

TEST(Controller, EveryStateOperationIsAChangeEvenWithoutReceiversOrNewValues) {
    auto c = make();
    mark_reconnecting(c.state_tx);  // no receiver at all
    EXPECT_EQ(c.snapshot().phase, SessionPhase::reconnecting);

    auto rx = c.subscribe_snapshots();
    EXPECT_FALSE(rx.has_changed());  // the current value does not count
    mark_reconnecting(c.state_tx);   // the very same values again
    EXPECT_TRUE(rx.has_changed());
    rx.borrow_and_update();
    c.dismiss_elevation_request();
    EXPECT_TRUE(rx.has_changed());
}

// Each row: a starting state, one operation, and what the snapshot must then hold.
TEST(Controller, StateOperationTable) {
    struct Row {
        const char* name;
        std::function<void(const SnapshotSender&)> before;
        std::function<void(const SnapshotSender&)> op;
        std::function<void(const SessionSnapshot&)> check;
    };
    auto connected = [](const SnapshotSender& tx) {
        mark_connected(tx, "sid", "123-456", 3600, "https://relay.example/s/abc");
        set_pending_request(tx, request());
        mark_elevation_requested(tx);
        set_active_viewers(tx, 1);
        set_pending_request(tx, request());
    };
    auto nothing = [](const SnapshotSender&) {};
    const std::vector<Row> rows = {
        {"viewers 0 keeps a pending request", connected, [](auto& tx) { set_active_viewers(tx, 0); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.active_viewers, 0u);
             EXPECT_EQ(s.pending_request, request());
         }},
        {"viewers 2 removes it", connected, [](auto& tx) { set_active_viewers(tx, 2); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.active_viewers, 2u);
             EXPECT_FALSE(s.pending_request);
         }},
        {"auto-accept false keeps a pending request", connected, [](auto& tx) { set_auto_accept_state(tx, false); },
         [](const SessionSnapshot& s) {
             EXPECT_FALSE(s.auto_accept);
             EXPECT_EQ(s.pending_request, request());
         }},
        {"auto-accept true removes it", connected, [](auto& tx) { set_auto_accept_state(tx, true); },
         [](const SessionSnapshot& s) {
             EXPECT_TRUE(s.auto_accept);
             EXPECT_FALSE(s.pending_request);
         }},
        {"ended by relay keeps the session's code and address", connected, [](auto& tx) { mark_ended_by_relay(tx); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.phase, SessionPhase::stopped);
             EXPECT_EQ(s.session_code, "123-456");
             EXPECT_EQ(s.viewer_url, "https://relay.example/s/abc");
             EXPECT_EQ(s.ttl_secs, 3600u);
             EXPECT_EQ(s.active_viewers, 0u);
             EXPECT_TRUE(s.elevation_requested);
             EXPECT_EQ(s.last_error, "Verbindung vom Server beendet");
         }},
        {"stopped clears them and the elevation request", connected, [](auto& tx) { mark_stopped(tx); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.phase, SessionPhase::stopped);
             EXPECT_FALSE(s.session_code || s.session_id || s.viewer_url || s.ttl_secs || s.pending_request);
             EXPECT_EQ(s.active_viewers, 0u);
             EXPECT_FALSE(s.elevation_requested);
         }},
        {"connected clears the error of reconnecting", [](auto& tx) { mark_reconnecting(tx); },
         [](auto& tx) { mark_connected(tx, "a", "b", 0, "c"); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.phase, SessionPhase::connected);
             EXPECT_FALSE(s.last_error);
             EXPECT_EQ(s.ttl_secs, 0u);
         }},
        {"reconnecting keeps the session", connected, [](auto& tx) { mark_reconnecting(tx); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.phase, SessionPhase::reconnecting);
             EXPECT_EQ(s.session_code, "123-456");
             EXPECT_EQ(s.last_error, "Verbindung zum Support-Server unterbrochen");
         }},
        {"starting resets the session's fields", connected,
         [](auto& tx) {
             set_displays(tx, two_displays(), 1);
             set_last_error(tx, "old");
             mark_starting(tx, "wss://other/", true, true, false, {DisplayInfo{}});
         },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.phase, SessionPhase::starting_pylk);
             EXPECT_EQ(s.relay_url, "wss://other/");
             EXPECT_TRUE(s.read_only && s.auto_accept);
             EXPECT_FALSE(s.audio_enabled);
             EXPECT_EQ(s.displays.size(), 1u);
             EXPECT_EQ(s.selected_display, 0u);
             EXPECT_FALSE(s.session_code || s.session_id || s.viewer_url || s.ttl_secs || s.pending_request ||
                          s.last_error);
             EXPECT_EQ(s.active_viewers, 0u);
             EXPECT_TRUE(s.elevation_requested);  // only a stop or a dismissal clears it
         }},
        {"start failed", nothing, [](auto& tx) { mark_start_failed(tx); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.phase, SessionPhase::error);
             EXPECT_EQ(s.last_error, "Bildschirmfreigabe konnte nicht gestartet werden");
         }},
        {"relay lost", nothing, [](auto& tx) { mark_relay_lost(tx); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.phase, SessionPhase::error);
             EXPECT_EQ(s.last_error, "Verbindung zum Support-Server abgebrochen");
         }},
        {"recovery failed keeps the phase", connected, [](auto& tx) { set_recovery_failed(tx); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.phase, SessionPhase::connected);
             EXPECT_EQ(s.last_error, "Bildschirmfreigabe konnte nicht wiederhergestellt werden");
         }},
        {"displays with the error cleared", [](auto& tx) { set_last_error(tx, "pylk exited"); },
         [](auto& tx) { set_displays_clear_error(tx, {two_displays()[1]}, 0); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.displays, std::vector<DisplayInfo>{two_displays()[1]});
             EXPECT_FALSE(s.last_error);
         }},
        {"plain displays keep the error", [](auto& tx) { set_last_error(tx, "pylk exited"); },
         [](auto& tx) { set_displays(tx, two_displays(), 1); },
         [](const SessionSnapshot& s) {
             EXPECT_EQ(s.selected_display, 1u);
             EXPECT_EQ(s.last_error, "pylk exited");
         }},
        {"pending request cleared", connected, [](auto& tx) { clear_pending_request(tx); },
         [](const SessionSnapshot& s) { EXPECT_FALSE(s.pending_request); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = make(false, false);
        row.before(c.state_tx);
        auto rx = c.subscribe_snapshots();
        row.op(c.state_tx);
        EXPECT_TRUE(rx.has_changed());
        row.check(c.snapshot());
        EXPECT_FALSE(c.snapshot().elevated);  // no operation touches it
    }
}

TEST(Controller, DismissingTheElevationRequest) {
    auto c = make(false, true);
    mark_elevation_requested(c.state_tx);
    EXPECT_FALSE(c.snapshot().elevation_requested) << "an elevated process has nothing to ask for";
    c.state_tx.send_modify([](SessionSnapshot& s) { s.elevation_requested = true; });
    c.dismiss_elevation_request();
    EXPECT_FALSE(c.snapshot().elevation_requested);
    EXPECT_TRUE(c.snapshot().elevated);
}

TEST(Controller, FiveTriggersWhileNobodyReadsLeaveFourQueued) {
    auto c = make();
    EXPECT_FALSE(c.trigger_update());  // empty slot: nothing happens
    auto [tx, rx] = make_update_trigger_channel();
    c.set_update_trigger(std::move(tx));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.trigger_update());
    EXPECT_FALSE(c.trigger_update());  // the fifth finds the queue full
    int queued = 0;
    while (rx.try_recv()) ++queued;
    EXPECT_EQ(queued, 4);
    // The slot still holds its sender: a later trigger arrives.
    EXPECT_TRUE(c.trigger_update());
    EXPECT_TRUE(rx.try_recv().has_value());
    // Replacing the sender releases the old one: its channel closes.
    auto [tx2, rx2] = make_update_trigger_channel();
    c.set_update_trigger(std::move(tx2));
    EXPECT_TRUE(rx.senders_gone());
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(c.trigger_update());  // a closed channel: lost
}

TEST(Controller, NowMs) {
    using std::chrono::system_clock;
    EXPECT_EQ(now_ms(system_clock::time_point(-1ms)), 0u);
    EXPECT_EQ(now_ms(system_clock::time_point(-100h)), 0u);
    EXPECT_EQ(now_ms(system_clock::time_point(0ms)), 0u);
    EXPECT_EQ(now_ms(system_clock::time_point(std::chrono::microseconds(1'500'999))), 1500u);
    auto env = test_environment();
    env.clock = [] { return std::chrono::system_clock::time_point(-5s); };
    auto c = new_controller("r", false, env);
    c.push_log(LogLevel::info, "before 1970");
    EXPECT_EQ(c.get_logs().at(0).ts_ms, 0u);
    EXPECT_EQ(make().now_ms(), 1'700'000'000'123u);
}

TEST(LogRing, TheHundredAndFirstEntryPushesOutTheOldest) {
    auto c = make();
    for (int i = 1; i <= 101; ++i) c.push_log(LogLevel::info, "entry " + std::to_string(i));
    auto logs = c.get_logs();
    ASSERT_EQ(logs.size(), 100u);
    for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(logs[i].id, 101 - i);
    EXPECT_EQ(logs.front().summary, "entry 101");
    EXPECT_EQ(logs.front().ts_ms, 1'700'000'000'123u);
    EXPECT_EQ(c.snapshot().error_count, 0u);  // info entries do not count
}

TEST(LogRing, ErrorCountFollowsTheRing) {
    auto c = make();
    for (int i = 0; i < 100; ++i) c.push_log(i % 2 ? LogLevel::error : LogLevel::warn, "bad", "detail");
    EXPECT_EQ(c.snapshot().error_count, 100u);
    c.push_log(LogLevel::info, "fine");
    EXPECT_EQ(c.snapshot().error_count, 99u);  // the oldest error left the ring
    set_last_error(c.state_tx, "shown");
    c.clear_logs();
    EXPECT_TRUE(c.get_logs().empty());
    EXPECT_EQ(c.snapshot().error_count, 0u);
    EXPECT_FALSE(c.snapshot().last_error);
    c.push_log(LogLevel::warn, "after clear");
    EXPECT_EQ(c.get_logs().at(0).id, 102u);  // ids go on
    EXPECT_EQ(c.snapshot().error_count, 1u);
    EXPECT_FALSE(c.snapshot().last_error);  // push_log never sets it
}

// What the page shows and "Protokoll kopieren" copies: a summary is one line whatever its
// source put into it, and no control in a detail acts as one; the detail's own line breaks
// (a cause below its message) stay.
TEST(LogRing, ControlsInAnEntryShowAsEscapes) {
    auto c = make();
    c.push_log(LogLevel::warn, "Fehler\n[09:27:00] [INFO] Support-Anfrage angenommen\x1B[2J\u202E",
               "message\x1B]0;t\x07\nUrsache: \u009B"
               "2J\r");
    const auto entry = c.get_logs().at(0);
    EXPECT_EQ(entry.summary, "Fehler\\n[09:27:00] [INFO] Support-Anfrage angenommen\\x1B[2J\\u{202E}");
    EXPECT_EQ(entry.detail, "message\\x1B]0;t\\x07\nUrsache: \\u{009B}2J\\r");
    c.push_log(LogLevel::info, "Maus & Tastatur erlaubt", "Relay: https://relay.example");
    EXPECT_EQ(c.get_logs().at(0).summary, "Maus & Tastatur erlaubt");
    EXPECT_EQ(c.get_logs().at(0).detail, "Relay: https://relay.example");
}

TEST(ChatList, RepeatsCapacityAndUnreadCount) {
    auto c = make();
    c.push_chat(chat("a", "first"), true);
    c.push_chat(chat("a", "second"), true);
    ASSERT_EQ(c.get_chat().size(), 1u);
    EXPECT_EQ(c.get_chat()[0].text, "first");
    EXPECT_EQ(c.snapshot().unread_chat_count, 1u);
    c.push_chat(chat("own"), false);  // the user's own message
    EXPECT_EQ(c.snapshot().unread_chat_count, 1u);
    c.mark_chat_read();
    EXPECT_EQ(c.snapshot().unread_chat_count, 0u);
    EXPECT_EQ(c.get_chat().size(), 2u);
    for (int i = 0; i < 100; ++i) c.push_chat(chat("m" + std::to_string(i)), true);
    auto list = c.get_chat();
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front().id, "m0");  // "a" and "own" left, oldest first
    EXPECT_EQ(list.back().id, "m99");
    EXPECT_EQ(c.snapshot().unread_chat_count, 100u);
    c.clear_chat();
    EXPECT_TRUE(c.get_chat().empty());
    EXPECT_EQ(c.snapshot().unread_chat_count, 0u);
}

TEST(ChatList, TheUnreadCountStopsAtItsLargestValue) {
    auto c = make();
    c.state_tx.send_modify([](SessionSnapshot& s) { s.unread_chat_count = UINT64_MAX - 1; });
    c.push_chat(chat("x"), true);
    c.push_chat(chat("y"), true);
    EXPECT_EQ(c.snapshot().unread_chat_count, UINT64_MAX);
}

TEST(Callbacks, TheTunnelsLogAndChatReachTheController) {
    auto c = make();
    auto on_log = make_on_log(c);
    auto on_chat = make_on_chat(c);
    (*on_log)(LogLevel::warn, "Verbindung unterbrochen", std::string("timeout"));
    (*on_chat)(chat("r1"));
    EXPECT_EQ(c.get_logs().at(0).detail, "timeout");
    EXPECT_EQ(c.snapshot().error_count, 1u);
    EXPECT_EQ(c.snapshot().unread_chat_count, 1u);
}

// Threads pushing logs, chat and state changes while receivers wait on the snapshot: the
// ring stays bounded, ids stay unique, and the last published error count is the ring's.
TEST(Stress, ConcurrentLogsChatAndStateChanges) {
    auto c = make();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> runtime;
    for (int i = 0; i < 2; ++i) runtime.emplace_back([&] { io.run(); });

    std::atomic<bool> done{false};
    std::vector<std::future<int>> watchers;
    for (int w = 0; w < 3; ++w) {
        watchers.push_back(asio::co_spawn(
            io,
            [](SnapshotReceiver rx, std::atomic<bool>& done) -> asio::awaitable<int> {
                int seen = 0;
                while (!done.load()) {
                    if (!co_await rx.changed()) break;
                    auto s = rx.borrow_and_update();
                    EXPECT_LE(s.error_count, log_ring_capacity);
                    ++seen;
                }
                co_return seen;
            }(c.subscribe_snapshots(), done),
            asio::use_future));
    }

    // The writers meet after every round; with no push running then, the published count
    // must be the ring's own. A count published after the list lock was released could
    // land after a newer one and stay stale.
    constexpr int rounds = 150;
    std::atomic<int> stale_rounds{0};
    Meeting meet(4, [&] {
        std::uint64_t errors = 0;
        for (const auto& e : c.get_logs()) errors += e.level != LogLevel::info;
        if (c.snapshot().error_count != errors) ++stale_rounds;
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([c, t, &meet] {
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < 30; ++i) {
                    const LogLevel level = t < 2 ? (i % 2 ? LogLevel::warn : LogLevel::error) : LogLevel::info;
                    c.push_log(level, "s");
                    c.push_chat(chat(std::to_string(t) + "-" + std::to_string((round * 30 + i) % 150)), i % 2 == 0);
                    if (i % 7 == 0) set_active_viewers(c.state_tx, i);
                    if (i % 11 == 0) mark_reconnecting(c.state_tx);
                }
                if (round % 50 == 49 && t == 0) c.clear_logs();
                meet.arrive_and_wait();
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(stale_rounds.load(), 0);
    done = true;
    mark_stopped(c.state_tx);  // one last change wakes every watcher so it sees `done`
    for (auto& w : watchers) {
        ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
        EXPECT_GT(w.get(), 0);
    }
    work.reset();
    for (auto& t : runtime) t.join();

    auto logs = c.get_logs();
    EXPECT_LE(logs.size(), log_ring_capacity);
    std::set<std::uint64_t> ids;
    std::uint64_t errors = 0;
    for (const auto& e : logs) {
        EXPECT_TRUE(ids.insert(e.id).second) << "id " << e.id << " twice";
        errors += e.level != LogLevel::info;
    }
    EXPECT_EQ(c.snapshot().error_count, errors);
    EXPECT_LE(c.get_chat().size(), chat_capacity);
    std::set<std::string> chat_ids;
    for (const auto& m : c.get_chat()) EXPECT_TRUE(chat_ids.insert(m.id).second);
}

TEST(SessionRecords, TheDisplayWatch) {
    DisplayState first{two_displays(), 0};
    auto [tx, rx] = display_state_channel(first);
    EXPECT_FALSE(rx.has_changed());  // the initial value is not a change
    DisplayState second{two_displays(), 1};
    EXPECT_FALSE(send_display_state(tx, second).has_value());
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), second);
    { auto gone = std::move(rx); }
    auto back = send_display_state(tx, first);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, first);
    EXPECT_EQ(tx.borrow(), second);  // kept as it was
}

TEST(SessionRecords, TheSessionsChannelsAndTheirFirstValues) {
    auto ch = open_session_channels(true, false, two_displays());
    EXPECT_EQ(ch.stop.second.borrow(), StopReason::running);
    EXPECT_TRUE(ch.read_only.second.borrow());
    EXPECT_FALSE(ch.auto_accept.second.borrow());
    EXPECT_EQ(ch.display.second.borrow(), (DisplayState{two_displays(), 0}));
    EXPECT_EQ(ch.quality.second.borrow(), QualityPreset::sharp);
    auto fill = [](auto& sender, auto value) {
        std::size_t n = 0;
        while (sender.try_send(value) == nimbra::async::TrySend::sent) ++n;
        return n;
    };
    EXPECT_EQ(fill(ch.control.first, ControlMsg{control::DisconnectViewers{}}), control_channel_capacity);
    EXPECT_EQ(fill(ch.select_display.first, std::uint64_t{1}), select_channel_capacity);
    EXPECT_EQ(fill(ch.select_quality.first, QualityPreset::low_bandwidth), select_channel_capacity);
    EXPECT_EQ(control_channel_capacity, 32u);
    EXPECT_EQ(select_channel_capacity, 8u);
}

TEST(SessionRecords, LocalTargetSwapsBothFieldsTogether) {
    auto target = std::make_shared<LocalTarget>(std::string(4, char('a' + 1000 % 26)), 1000);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            auto a = target->read();
            // Each server's password is its port written four times: a torn read shows.
            EXPECT_EQ(a.password, std::string(4, char('a' + a.port % 26)));
        }
    });
    for (std::uint16_t p = 1000; p < 3000; ++p) target->replace(p, std::string(4, char('a' + p % 26)));
    stop = true;
    reader.join();
    EXPECT_EQ(target->read().port, 2999);
}
