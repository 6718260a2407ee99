// Session start, stop, supervision and controls against the scripted pylk stand-in and the
// scripted test tunnel.
#include "controller/session.h"
#include "pylk_proc/tests/run_async.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_tunnel.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace nimbra::controller {
namespace {

using namespace std::chrono_literals;
using test::AsyncRunner;
using test::process_gone;
using test::wait_gone;

template <class F>
bool eventually(F&& condition, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> command_line(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, '\0');) parts.push_back(part);
    return parts;
}

bool has_arg(long pid, const std::string& arg) {
    auto args = command_line(pid);
    return std::find(args.begin(), args.end(), arg) != args.end();
}

DisplayInfo display(std::size_t index, std::uint32_t width, std::uint32_t height) {
    return DisplayInfo{static_cast<std::uint32_t>(index + 1),
                       index,
                       "screen-" + std::to_string(index),
                       width,
                       height,
                       static_cast<std::int32_t>(index * 1000),
                       0,
                       index == 0};
}

class SessionTest : public testing::Test {
protected:
    SessionTest() {
        // A pylk that refuses to start while the flag file exists.
        std::ofstream(script_) << "#!/bin/sh\nif [ -e '" << flag_.string()
                               << "' ]; then echo 'start refused' >&2; exit 7; fi\n"
                               << "exec '" << PYLK_STAND_IN << "' \"$@\"\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        ControllerEnvironment environment;
        environment.is_elevated = [] { return false; };
        environment.enumerate_displays = [this] { return displays(); };
        controller_ = new_controller("ws://relay.invalid", false, environment);
        auto& hooks = *controller_.hooks;
        hooks.time_scale = 0.05;
        hooks.readiness_timeout = 60s;
        hooks.is_local_system = [] { return false; };
        hooks.host_name = [] { return std::optional<std::string>("pc-7"); };
        hooks.device_id = [] { return std::string("dev-42"); };
        hooks.user_name = [] { return std::string(); };
        hooks.run_tunnel = tunnel_.hook();
    }
    ~SessionTest() override { runner_.run(stop_session(controller_, StopReason::final_stop)); }

    std::vector<DisplayInfo> displays() {
        std::lock_guard lock(displays_mutex_);
        return displays_;
    }
    void set_displays_list(std::vector<DisplayInfo> list) {
        std::lock_guard lock(displays_mutex_);
        displays_ = std::move(list);
    }
    void refuse_starts(bool refuse) {
        if (refuse) std::ofstream(flag_) << "x";
        else std::filesystem::remove(flag_);
    }

    SessionStartOptions options() {
        SessionStartOptions o;
        o.relay_url = "ws://relay.invalid/x";
        o.pylk_bin = script_;
        return o;
    }
    common::Result<SessionSnapshot> start(SessionStartOptions o) { return runner_.run(start_session(controller_, o)); }
    common::Result<SessionSnapshot> start() { return start(options()); }

    // The running server's pid and port, read under the slot lock.
    struct Current {
        long pid = 0;
        std::uint16_t port = 0;
        std::uint64_t server_id = 0;
    };
    std::optional<Current> current() {
        return runner_.run([](SessionController c) -> boost::asio::awaitable<std::optional<Current>> {
            auto guard = co_await c.session->lock();
            if (!guard->has_value() || !(*guard)->server.pid) co_return std::nullopt;
            co_return Current{static_cast<long>(*(*guard)->server.pid), (*guard)->server.port,
                              (*guard)->server.server_id};
        }(controller_));
    }
    bool slot_empty() { return !current().has_value() && runner_.run(slot_has_session(controller_)) == false; }
    static boost::asio::awaitable<bool> slot_has_session(SessionController c) {
        auto guard = co_await c.session->lock();
        co_return guard->has_value();
    }
    bool logged(const std::string& summary, std::optional<std::string> detail = std::nullopt) {
        for (auto& entry : controller_.get_logs())
            if (entry.summary == summary && (!detail || entry.detail == detail)) return true;
        return false;
    }
    int count_logged(const std::string& summary) {
        int n = 0;
        for (auto& entry : controller_.get_logs()) n += entry.summary == summary;
        return n;
    }

    test_support::TempDir dir_;
    std::filesystem::path script_ = dir_ / "pylk.sh";
    std::filesystem::path flag_ = dir_ / "refuse";
    std::mutex displays_mutex_;
    std::vector<DisplayInfo> displays_{display(0, 1920, 1080)};
    test_support::TestTunnel tunnel_;
    AsyncRunner runner_;
    SessionController controller_;
};

TEST_F(SessionTest, StartRunsPylkHandsTheTunnelItsConfigurationAndStopTakesItAllDown) {
    controller_.push_chat(ChatMessage{"old", "supporter", "S", "hi", 1}, true);
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->phase, SessionPhase::starting_pylk);
    EXPECT_EQ(started->relay_url, "ws://relay.invalid/x");
    EXPECT_EQ(started->selected_display, 0u);
    EXPECT_EQ(started->quality_preset, QualityPreset::sharp);
    EXPECT_TRUE(controller_.get_chat().empty());
    EXPECT_TRUE(logged("Support-Dienst gestartet", "Relay: ws://relay.invalid/x"));

    auto server = current();
    ASSERT_TRUE(server);
    EXPECT_TRUE(has_arg(server->pid, "--quality=sharp") || has_arg(server->pid, "--display=0"));
    EXPECT_TRUE(has_arg(server->pid, "--display=0"));
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    auto target = tunnel_.local_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->port, server->port);
    EXPECT_EQ(test_support::http_request(target->port, "GET", "/healthz").status, 200u);
    auto seen = tunnel_.seen();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->relay_url, "ws://relay.invalid/x");
    EXPECT_EQ(seen->run_mode, "user");
    EXPECT_EQ(seen->hostname, "pc-7");
    EXPECT_EQ(seen->device_id, "dev-42");
    EXPECT_FALSE(seen->had_elevation_tx);
    EXPECT_FALSE(seen->had_update_trigger);
    EXPECT_FALSE(seen->console);

    runner_.run(stop_session_final(controller_));
    EXPECT_TRUE(wait_gone(server->pid));
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(controller_.snapshot().phase, SessionPhase::stopped);
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
    auto messages = tunnel_.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::holds_alternative<control::CloseSession>(messages.back()));
    EXPECT_TRUE(eventually([&] { return !tunnel_.running(); }));

    // A second stop finds the slot empty and only marks the snapshot.
    runner_.run(stop_session(controller_, StopReason::final_stop));
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
    EXPECT_EQ(controller_.snapshot().phase, SessionPhase::stopped);
}

TEST_F(SessionTest, RunModeFollowsTheProcessRights) {
    EXPECT_EQ(run_mode_for(true, true), "service");
    EXPECT_EQ(run_mode_for(false, true), "admin");
    EXPECT_EQ(run_mode_for(false, false), "user");
    controller_.hooks->is_local_system = [] { return true; };
    controller_.hooks->is_elevated = [] { return true; };
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    EXPECT_EQ(tunnel_.seen()->run_mode, "service");
    EXPECT_TRUE(tunnel_.seen()->elevated);
}

TEST_F(SessionTest, HandOverKeepsTheChatAndSendsNothingToTheRelay) {
    ASSERT_TRUE(start().ok());
    auto server = current();
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    controller_.push_chat(ChatMessage{"m1", "supporter", "S", "hallo", 1}, true);
    runner_.run(stop_session(controller_, StopReason::hand_over));
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{2});
    EXPECT_TRUE(tunnel_.messages().empty());
    EXPECT_EQ(controller_.get_chat().size(), 1u);
    EXPECT_TRUE(wait_gone(server->pid));
}

TEST_F(SessionTest, StartDuringASessionStopsTheOldOneFinallyAndClearsTheChat) {
    ASSERT_TRUE(start().ok());
    auto first = current();
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    controller_.push_chat(ChatMessage{"m1", "supporter", "S", "hallo", 1}, true);
    auto o = options();
    o.read_only = true;
    ASSERT_TRUE(start(o).ok());
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
    EXPECT_TRUE(wait_gone(first->pid));
    EXPECT_TRUE(controller_.get_chat().empty());
    auto second = current();
    ASSERT_TRUE(second);
    EXPECT_TRUE(has_arg(second->pid, "--read-only"));
    EXPECT_TRUE(eventually([&] { return tunnel_.sessions() == 2 && tunnel_.running(); }));
}

TEST_F(SessionTest, OverlappingStartsLeaveOneSessionAndNoOrphan) {
    std::vector<common::Result<SessionSnapshot>> results;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            auto r = runner_.run(start_session(controller_, options()));
            std::lock_guard lock(m);
            results.push_back(std::move(r));
        });
    for (auto& t : threads) t.join();
    for (auto& r : results) EXPECT_TRUE(r.ok()) << r.error();
    // Every session but the last was stopped with the full sequence.
    EXPECT_EQ(tunnel_.stop_reasons(), (std::vector<int>{1, 1}));
    ASSERT_TRUE(current());
    EXPECT_TRUE(eventually([&] { return tunnel_.running(); }));
}

TEST_F(SessionTest, AFailedStartLeavesPhaseErrorOneEntryAndNoSession) {
    refuse_starts(true);
    auto started = start();
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().find("(7)"), std::string::npos) << started.error();
    auto snapshot = controller_.snapshot();
    EXPECT_EQ(snapshot.phase, SessionPhase::error);
    EXPECT_EQ(snapshot.last_error, "Bildschirmfreigabe konnte nicht gestartet werden");
    EXPECT_EQ(count_logged("Bildschirmfreigabe konnte nicht gestartet werden"), 1);
    EXPECT_EQ(snapshot.error_count, 1u);
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(tunnel_.sessions(), 0);
    refuse_starts(false);
    ASSERT_TRUE(start().ok());
}

TEST_F(SessionTest, AKilledPylkIsReplacedAndTheOldOneReaped) {
    controller_.hooks->time_scale = 1;  // 3 s in which last_error shows the exit
    ASSERT_TRUE(start().ok());
    auto first = current();
    ASSERT_TRUE(first);
    ::kill(static_cast<pid_t>(first->pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return controller_.snapshot().last_error.has_value(); }));
    EXPECT_EQ(controller_.snapshot().last_error, "Bildschirmfreigabe unterbrochen \u2013 starte neu\u2026");
    ASSERT_TRUE(eventually(
        [&] { return logged("Bildschirmfreigabe automatisch wiederhergestellt", "Erfolgreich nach Versuch 1"); }));
    auto second = current();
    ASSERT_TRUE(second);
    EXPECT_NE(second->pid, first->pid);
    EXPECT_NE(second->server_id, first->server_id);
    EXPECT_EQ(test_support::http_request(second->port, "GET", "/healthz").status, 200u);
    EXPECT_EQ(tunnel_.local_target()->port, second->port);
    EXPECT_FALSE(controller_.snapshot().last_error.has_value());
    EXPECT_TRUE(wait_gone(first->pid));  // reaped, not a zombie
    bool described = false;
    for (auto& entry : controller_.get_logs())
        described |= entry.summary == "Bildschirmfreigabe unterbrochen \u2013 starte neu\u2026" &&
                     entry.level == LogLevel::error && entry.detail && entry.detail->find("Prozess beendet") == 0;
    EXPECT_TRUE(described);
}

TEST_F(SessionTest, TwentyFailedRecoveryAttemptsLeaveOneErrorAndThePhase) {
    ASSERT_TRUE(start().ok());
    auto first = current();
    const auto phase = controller_.snapshot().phase;
    refuse_starts(true);
    ::kill(static_cast<pid_t>(first->pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return logged("Bildschirmfreigabe konnte nicht wiederhergestellt werden"); }, 180s));
    EXPECT_EQ(count_logged("Bildschirmfreigabe konnte nicht wiederhergestellt werden"), 1);
    EXPECT_EQ(controller_.snapshot().last_error, "Bildschirmfreigabe konnte nicht wiederhergestellt werden");
    EXPECT_EQ(controller_.snapshot().phase, phase);
    // The session stays, without a server; a later restart works in the usual way.
    refuse_starts(false);
    ASSERT_TRUE(tunnel_.select_quality(QualityPreset::balanced));
    ASSERT_TRUE(eventually([&] { return tunnel_.quality() == QualityPreset::balanced; }));
    EXPECT_EQ(count_logged("Bildschirmfreigabe konnte nicht wiederhergestellt werden"), 1);
}

TEST_F(SessionTest, AReplacementDyingAtItsStartFailsTheSwitchAndTriggersNoRecovery) {
    ASSERT_TRUE(start().ok());
    auto first = current();
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    refuse_starts(true);
    ASSERT_TRUE(tunnel_.select_quality(QualityPreset::low_bandwidth));
    ASSERT_TRUE(eventually([&] { return logged("Qualitätswechsel auf Sparsam fehlgeschlagen"); }));
    refuse_starts(false);
    // Long enough for several recovery waits and display ticks at this time scale.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(current()->pid, first->pid);
    }
    EXPECT_FALSE(logged("Bildschirmfreigabe automatisch wiederhergestellt"));
    EXPECT_EQ(test_support::http_request(first->port, "GET", "/healthz").status, 200u);
    EXPECT_EQ(tunnel_.quality(), QualityPreset::sharp);
    EXPECT_EQ(controller_.snapshot().quality_preset, QualityPreset::sharp);
}

TEST_F(SessionTest, AStopDuringARecoveryWaitEndsEverything) {
    controller_.hooks->time_scale = 20;  // the first recovery wait lasts a minute
    ASSERT_TRUE(start().ok());
    auto first = current();
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    ::kill(static_cast<pid_t>(first->pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return controller_.snapshot().last_error.has_value(); }));
    runner_.run(stop_session_final(controller_));
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(controller_.snapshot().phase, SessionPhase::stopped);
    EXPECT_TRUE(wait_gone(first->pid));
}

TEST_F(SessionTest, TheTunnelEndingTakesTheSessionDown) {
    struct Case {
        std::optional<std::string> error;
        SessionPhase phase;
    };
    for (const Case& c :
         {Case{std::nullopt, SessionPhase::stopped}, Case{"unsupported relay scheme: ftp", SessionPhase::error}}) {
        ASSERT_TRUE(start().ok());
        auto server = current();
        ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
        tunnel_.end(c.error);
        EXPECT_TRUE(eventually([&] { return slot_empty(); }));
        EXPECT_TRUE(wait_gone(server->pid));
        EXPECT_EQ(controller_.snapshot().phase, c.phase);
        EXPECT_EQ(logged("Verbindung zum Support-Server abgebrochen", c.error), c.error.has_value());
    }
}

TEST_F(SessionTest, WithoutATunnelTheSessionRunsUntilStopped) {
    controller_.hooks->run_tunnel = nullptr;
    ASSERT_TRUE(start().ok());
    auto server = current();
    EXPECT_EQ(controller_.snapshot().phase, SessionPhase::starting_pylk);
    // Nothing pretends that a message reached a relay.
    auto chat = runner_.run(send_chat(controller_, "hallo"));
    ASSERT_FALSE(chat.ok());
    EXPECT_EQ(chat.error(), "channel closed");
    auto before = std::chrono::steady_clock::now();
    runner_.run(stop_session_final(controller_));
    // The written reason ends the supervisor, so the stop need not wait out its grace.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_TRUE(wait_gone(server->pid));
    EXPECT_EQ(controller_.snapshot().phase, SessionPhase::stopped);
}

TEST_F(SessionTest, ReadOnlyAndAudioRestartPylkOnlyWhenTheyChange) {
    ASSERT_TRUE(start().ok());
    auto first = current();
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));

    auto same = runner_.run(set_read_only(controller_, false));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(current()->pid, first->pid);
    EXPECT_EQ(count_logged("Maus & Tastatur erlaubt"), 0);

    auto switched = runner_.run(set_read_only(controller_, true));
    ASSERT_TRUE(switched.ok()) << switched.error();
    EXPECT_TRUE(switched->read_only);
    EXPECT_EQ(count_logged("Nur Ansicht – keine Eingaben erlaubt"), 1);
    auto second = current();
    EXPECT_NE(second->pid, first->pid);
    EXPECT_TRUE(has_arg(second->pid, "--read-only"));
    EXPECT_TRUE(process_gone(first->pid));
    EXPECT_EQ(tunnel_.read_only(), true);
    EXPECT_EQ(tunnel_.local_target()->port, second->port);

    refuse_starts(true);
    auto failing = runner_.run(set_audio_enabled(controller_, false));
    EXPECT_FALSE(failing.ok());
    EXPECT_EQ(current()->pid, second->pid);
    EXPECT_TRUE(controller_.snapshot().audio_enabled);
    EXPECT_EQ(tunnel_.local_target()->port, second->port);
    refuse_starts(false);

    auto audio = runner_.run(set_audio_enabled(controller_, false));
    ASSERT_TRUE(audio.ok()) << audio.error();
    EXPECT_FALSE(audio->audio_enabled);
    EXPECT_TRUE(has_arg(current()->pid, "--audio-enabled=false"));
    EXPECT_TRUE(has_arg(current()->pid, "--read-only"));
}

// The user's log tells each change of what the supporter may do, and only a change: a
// switch that fails to restart pylk, or one to the mode already set, leaves no entry.
TEST_F(SessionTest, EachChangeOfControlIsLogged) {
    ASSERT_TRUE(runner_.run(set_read_only(controller_, true)).ok());
    ASSERT_TRUE(runner_.run(set_read_only(controller_, true)).ok());
    ASSERT_TRUE(runner_.run(set_read_only(controller_, false)).ok());
    EXPECT_EQ(count_logged("Nur Ansicht – keine Eingaben erlaubt"), 1);
    EXPECT_EQ(count_logged("Maus & Tastatur erlaubt"), 1);

    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    refuse_starts(true);
    EXPECT_FALSE(runner_.run(set_read_only(controller_, true)).ok());
    refuse_starts(false);
    EXPECT_EQ(count_logged("Nur Ansicht – keine Eingaben erlaubt"), 1);
    ASSERT_TRUE(runner_.run(set_read_only(controller_, true)).ok());
    EXPECT_EQ(count_logged("Nur Ansicht – keine Eingaben erlaubt"), 2);
    const auto newest = controller_.get_logs().front();
    EXPECT_EQ(newest.level, LogLevel::info);
    EXPECT_FALSE(newest.detail.has_value());
}

TEST_F(SessionTest, QualityRequestsFromTheRelay) {
    ASSERT_TRUE(start().ok());
    auto first = current();
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    ASSERT_TRUE(tunnel_.select_quality(QualityPreset::low_bandwidth));
    ASSERT_TRUE(eventually([&] { return tunnel_.quality() == QualityPreset::low_bandwidth; }));
    auto second = current();
    EXPECT_NE(second->pid, first->pid);
    std::vector<std::string> expected;
    pylk_proc::quality_args(QualityPreset::low_bandwidth, expected);
    ASSERT_EQ(expected.size(), 4u);
    for (auto& arg : expected) EXPECT_TRUE(has_arg(second->pid, arg)) << arg;
    EXPECT_EQ(controller_.snapshot().quality_preset, QualityPreset::low_bandwidth);
    EXPECT_TRUE(wait_gone(first->pid));

    ASSERT_TRUE(tunnel_.select_quality(QualityPreset::low_bandwidth));
    ASSERT_TRUE(tunnel_.select_quality(QualityPreset::balanced));
    ASSERT_TRUE(eventually([&] { return tunnel_.quality() == QualityPreset::balanced; }));
    // The repeated preset restarted nothing: exactly one more server replaced the second.
    auto third = current();
    EXPECT_NE(third->pid, second->pid);
    EXPECT_TRUE(wait_gone(second->pid));
}

TEST_F(SessionTest, DisplaysFollowTheListAndTheRelaysRequests) {
    set_displays_list({display(0, 1920, 1080), display(1, 1280, 720)});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));

    ASSERT_TRUE(tunnel_.select_display(1));
    ASSERT_TRUE(eventually([&] { return tunnel_.display_state() && tunnel_.display_state()->selected_display == 1; }));
    auto second = current();
    EXPECT_TRUE(has_arg(second->pid, "--display=1"));
    EXPECT_EQ(controller_.snapshot().selected_display, 1u);

    // The current display with an unchanged list: no restart, no change of the watch.
    auto version_before = tunnel_.display_state();
    auto same = runner_.run(switch_display(controller_, 1));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(current()->pid, second->pid);
    EXPECT_EQ(tunnel_.display_state(), version_before);

    // A monitor added shows up on a tick without a restart.
    set_displays_list({display(0, 1920, 1080), display(1, 1280, 720), display(2, 800, 600)});
    ASSERT_TRUE(eventually([&] { return tunnel_.display_state()->displays.size() == 3; }));
    EXPECT_EQ(current()->pid, second->pid);
    EXPECT_EQ(controller_.snapshot().displays.size(), 3u);

    // The streamed one removed: back to display 0.
    set_displays_list({display(0, 1920, 1080)});
    ASSERT_TRUE(eventually([&] { return tunnel_.display_state()->selected_display == 0; }));
    ASSERT_TRUE(eventually([&] { return has_arg(current()->pid, "--display=0"); }));

    // An index beyond the list gives display 0.
    set_displays_list({display(0, 1920, 1080), display(1, 1280, 720)});
    auto beyond = runner_.run(switch_display(controller_, 5));
    ASSERT_TRUE(beyond.ok());
    EXPECT_EQ(beyond->selected_display, 0u);

    refuse_starts(true);
    ASSERT_TRUE(tunnel_.select_display(1));
    ASSERT_TRUE(eventually([&] { return logged("Monitorwechsel auf Monitor 2 fehlgeschlagen"); }));
}

TEST(SanitizeChat, Table) {
    struct Case {
        std::string in, out;
    };
    const std::string letters(1500, 'a');
    for (const Case& c : std::vector<Case>{
             {"  word\r\n", "word"},
             {"a\tb", "ab"},
             {"a\nb", "a\nb"},
             {letters, std::string(1000, 'a')},
             {"\x01\n\x02", "\n"},
             {"  \x01\x7f \t", ""},
             {"\xC2\xA0x\xC2\x85y\xE3\x80\x80", "xy"},
             {std::string(999, 'a') + "\xC3\xA4\xC3\xB6", std::string(999, 'a') + "\xC3\xA4"},
             {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
         })
        EXPECT_EQ(sanitize_chat_text(c.in), c.out) << c.in;
}

TEST_F(SessionTest, ChatAndRelayMessagesWithAndWithoutASession) {
    auto empty = runner_.run(send_chat(controller_, " \x01 "));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "Nachricht darf nicht leer sein.");
    auto none = runner_.run(send_chat(controller_, "hallo"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Keine aktive Verbindung zum Support-Server.");

    set_pending_request(controller_.state_tx, PendingSessionRequest{"r1", "S", "s@x"});
    auto snapshot = runner_.run(set_auto_accept(controller_, true));
    EXPECT_FALSE(snapshot.pending_request.has_value());
    EXPECT_TRUE(snapshot.auto_accept);

    set_pending_request(controller_.state_tx, PendingSessionRequest{"r2", "S", "s@x"});
    snapshot = runner_.run(respond_session_request(controller_, "r2", true));
    EXPECT_FALSE(snapshot.pending_request.has_value());
    EXPECT_TRUE(logged("Antwort auf die Support-Anfrage konnte nicht zugestellt werden"));
    EXPECT_FALSE(logged("Support-Anfrage angenommen"));

    controller_.push_chat(ChatMessage{"m", "supporter", "S", "x", 1}, true);
    snapshot = runner_.run(disconnect_viewers(controller_));
    EXPECT_TRUE(controller_.get_chat().empty());
    EXPECT_EQ(snapshot.unread_chat_count, 0u);
    EXPECT_TRUE(logged("Aktive Support-Verbindung getrennt"));

    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(eventually([&] { return tunnel_.running(); }));
    auto sent = runner_.run(send_chat(controller_, "  hallo\r\n"));
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent->text, "hallo");
    EXPECT_EQ(sent->sender_role, "customer");
    EXPECT_EQ(sent->sender_name, "pc-7");
    EXPECT_EQ(sent->id.size(), 16u);
    EXPECT_EQ(controller_.get_chat().size(), 1u);
    controller_.hooks->host_name = [] { return std::optional<std::string>(); };
    EXPECT_EQ(runner_.run(send_chat(controller_, "x"))->sender_name, "Anwender");
    controller_.hooks->user_name = [] { return std::string("Erika"); };
    EXPECT_EQ(runner_.run(send_chat(controller_, "y"))->sender_name, "Erika");

    // An answer to an older request leaves the newer one pending.
    set_pending_request(controller_.state_tx, PendingSessionRequest{"new", "S", "s@x"});
    snapshot = runner_.run(respond_session_request(controller_, "old", false));
    ASSERT_TRUE(snapshot.pending_request.has_value());
    EXPECT_EQ(snapshot.pending_request->request_id, "new");
    EXPECT_TRUE(logged("Support-Anfrage abgelehnt"));
    snapshot = runner_.run(respond_session_request(controller_, "new", true));
    EXPECT_FALSE(snapshot.pending_request.has_value());
    EXPECT_TRUE(logged("Support-Anfrage angenommen"));
    runner_.run(set_auto_accept(controller_, false));
    runner_.run(disconnect_viewers(controller_));

    ASSERT_TRUE(eventually([&] { return tunnel_.messages().size() == 6; }));
    auto messages = tunnel_.messages();
    EXPECT_EQ(std::get<control::Chat>(messages[0]).message, *sent);
    EXPECT_EQ(std::get<control::SessionDecision>(messages[3]), (control::SessionDecision{"old", false}));
    EXPECT_EQ(std::get<control::SessionDecision>(messages[4]), (control::SessionDecision{"new", true}));
    EXPECT_TRUE(std::holds_alternative<control::DisconnectViewers>(messages[5]));
}

TEST_F(SessionTest, BlockOnStopRefusesARuntimeThread) {
    ASSERT_TRUE(start().ok());
    auto server = current();
    auto refused = runner_.run(
        [](SessionController c, boost::asio::io_context& ctx) -> boost::asio::awaitable<common::Result<void>> {
            co_return block_on_stop_session(c, ctx);
        }(controller_, runner_.context()));
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(current());
    auto done = block_on_stop_session(controller_, runner_.context());
    EXPECT_TRUE(done.ok());
    EXPECT_TRUE(wait_gone(server->pid));
    EXPECT_EQ(controller_.snapshot().phase, SessionPhase::stopped);
}

}  // namespace
}  // namespace nimbra::controller
