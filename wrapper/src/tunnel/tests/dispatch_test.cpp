// The relay's control messages carried into a real controller: its snapshot watch, its
// channels, its log and chat lists; the Ctrl+Alt+Del request through a counting fake.
#include "tunnel/dispatch.h"

#include "support/async_runtime.h"
#include "support/hostile_texts.h"
#include "common/text.h"
#include "controller/controller.h"
#include "win_service/secure_attention.h"
#include "win_service/service_env.h"
#include "tunnel/control_json.h"
#include "tunnel/tests/session_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace nimbra::tunnel {
namespace {

using controller::LogLevel;
using ::testing::ElementsAre;

struct DispatchRig {
    explicit DispatchRig(bool elevated = false)
        : ctl(controller::new_controller("ws://127.0.0.1:9/tunnel", false, environment(elevated))),
          channels(controller::open_session_channels(false, false, {})),
          update(controller::make_update_trigger_channel()),
          config(testing::config_over(channels)) {
        config.select_display_tx = channels.select_display.first;
        config.select_quality_tx = channels.select_quality.first;
        config.update_trigger_tx = update.first;
        config.on_log = controller::make_on_log(ctl);
        config.on_chat = controller::make_on_chat(ctl);
        listener = controller::snapshot_listener(ctl.state_tx);
    }
    static controller::ControllerEnvironment environment(bool elevated) {
        controller::ControllerEnvironment env;
        env.is_elevated = [elevated] { return elevated; };
        env.enumerate_displays = [] { return std::vector<controller::DisplayInfo>{}; };
        return env;
    }

    std::optional<SessionTerminated> send(const ControlMsg& message) {
        auto frame = control_frame(message);
        EXPECT_TRUE(frame) << frame.error();
        return dispatch(*frame);
    }
    std::optional<SessionTerminated> send_payload(std::string payload) {
        return dispatch(TunnelFrame{TunnelFrameKind::Control, 0, SharedBytes(std::move(payload))});
    }
    std::optional<SessionTerminated> dispatch(const TunnelFrame& frame) {
        ViewerTally viewers(listener);
        ControlDispatch with{config,
                             listener,
                             config.read_only_rx,
                             config.auto_accept_rx,
                             gate,
                             viewers,
                             [this]() -> common::Result<void> {
                                 ++sas_calls;
                                 std::lock_guard lock(mutex);
                                 return sas_answer;
                             },
                             pool};
        return dispatch_control(frame, with);
    }
    // The user accepted a supporter.
    void admit() { (void)gate.decision_sent(true); }
    std::uint64_t snapshot_changes() {
        const bool changed = watcher.has_changed();
        (void)watcher.borrow_and_update();
        return changed;
    }

    controller::SessionController ctl;
    controller::SessionChannels channels;
    std::pair<controller::UpdateTriggerSender, async::Receiver<controller::Unit>> update;
    controller::TunnelConfig config;
    std::shared_ptr<TunnelListener> listener;
    controller::SnapshotReceiver watcher = ctl.subscribe_snapshots();
    std::atomic<int> sas_calls{0};
    int sas_counted = 0;
    std::mutex mutex;
    common::Result<void> sas_answer;
    std::shared_ptr<common::BlockingPool> pool = std::make_shared<common::BlockingPool>(1);
    AccessGate gate;
    testing::EventCapture events;
};

TEST(DispatchControl, ViewerCountsAndAccessRequestsReachTheSnapshot) {
    DispatchRig rig;
    rig.config.console = true;
    ::testing::internal::CaptureStdout();
    rig.send(control::SessionRequest{"r1", "Ada", "ada@example.org"});
    rig.send(control::ViewerCount{0});
    const auto after_zero = rig.ctl.snapshot();
    rig.send(control::SessionRequest{"r2", "Bob", ""});
    const auto after_second = rig.ctl.snapshot();
    rig.send(control::ViewerCount{2});
    const std::string printed = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(after_zero.pending_request);
    EXPECT_EQ(after_zero.pending_request->request_id, "r1") << "a count of 0 leaves the request";
    EXPECT_EQ(after_zero.pending_request->supporter_email, "ada@example.org");
    ASSERT_TRUE(after_second.pending_request);
    EXPECT_EQ(after_second.pending_request->request_id, "r2") << "the second request replaces the first";
    const auto last = rig.ctl.snapshot();
    EXPECT_EQ(last.active_viewers, 2u);
    EXPECT_FALSE(last.pending_request) << "a supporter connected: the request is answered";

    const std::string zero_line = "[Status] Kein Supporter aktiv \xE2\x80\x93 warte auf Verbindung...\n";
    EXPECT_EQ(zero_line.size(), 58u);
    EXPECT_EQ(printed, zero_line + "[Status] Supporter verbunden (2 aktiv)\n");
    EXPECT_THAT(rig.events.lines(),
                ElementsAre("info incoming supporter access request supporter_name=Ada request_id=r1",
                            "info supporter viewer count changed active_viewers=0",
                            "info incoming supporter access request supporter_name=Bob request_id=r2",
                            "info supporter viewer count changed active_viewers=2"));
}

// The name the user decides by, with each hostile text: what reaches the snapshot shows
// every control as an escape, so nothing in it reorders or breaks the dialog's sentence;
// the id the answer goes back with is the relay's own; an ordinary name is left alone.
TEST(DispatchControl, AnAccessRequestsNameShowsItsControls) {
    DispatchRig rig;
    int n = 0;
    for (const auto& row : test_support::hostile_texts()) {
        if (!common::is_valid_utf8(row.text)) continue;  // JSON carries none such
        const std::string id = "r\n\x1B" + std::to_string(++n);
        rig.send(control::SessionRequest{id, "Support " + row.text, row.text + "@example.org"});
        const auto pending = rig.ctl.snapshot().pending_request;
        ASSERT_TRUE(pending) << row.what;
        EXPECT_EQ(pending->request_id, id) << row.what;
        EXPECT_EQ(pending->supporter_name, "Support " + common::escape_controls(row.text)) << row.what;
        EXPECT_EQ(pending->supporter_email, common::escape_controls(row.text) + "@example.org") << row.what;
        for (const auto* field : {&pending->supporter_name, &pending->supporter_email})
            for (char c : *field) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << row.what;
        EXPECT_EQ(pending->supporter_name.find("\u202E"), std::string::npos) << row.what;
    }
    rig.send(control::SessionRequest{"r2", "Ana-Lena M\u00FCller \u05E9\u05E8\u05D4", "ana@example.org"});
    EXPECT_EQ(rig.ctl.snapshot().pending_request->supporter_name, "Ana-Lena M\u00FCller \u05E9\u05E8\u05D4");
}

TEST(DispatchControl, WithoutConsoleNothingIsPrinted) {
    DispatchRig rig;
    ::testing::internal::CaptureStdout();
    rig.send(control::ViewerCount{1});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(DispatchControl, RequestsAreOfferedNeverWaitedFor) {
    DispatchRig rig;
    rig.admit();
    for (std::uint64_t i = 0; i < 9; ++i) rig.send(control::SelectDisplay{i});
    rig.send(control::SelectQuality{QualityPreset::low_bandwidth});
    for (int i = 0; i < 5; ++i) rig.send(control::TriggerUpdate{});

    std::vector<std::uint64_t> displays;
    while (auto index = rig.channels.select_display.second.try_recv()) displays.push_back(*index);
    EXPECT_EQ(displays, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7})) << "the ninth found no room";
    EXPECT_EQ(rig.channels.select_quality.second.try_recv(), QualityPreset::low_bandwidth);
    int triggers = 0;
    while (rig.update.second.try_recv()) ++triggers;
    EXPECT_EQ(triggers, 4);

    const auto lines = rig.events.lines();
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[8], "info supporter requested display switch index=8");
    EXPECT_EQ(lines[9], "info supporter requested quality switch preset=low_bandwidth");
    EXPECT_EQ(lines[10], "info supporter triggered remote client update");

    // A closed channel and an absent one drop the request as well.
    rig.channels.select_quality.second.close();
    rig.config.select_display_tx.reset();
    rig.send(control::SelectQuality{QualityPreset::sharp});
    rig.send(control::SelectDisplay{1});
}

TEST(DispatchControl, ElevationRequestWakesTheSnapshotEvenWhenElevated) {
    struct Case {
        bool elevated;
        bool requested;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.elevated);
        DispatchRig rig(c.elevated);
        rig.admit();
        auto elevation = async::make_channel<controller::Unit>(1);
        rig.config.elevation_tx = elevation.first;
        rig.send(control::RequestElevation{});
        EXPECT_TRUE(rig.snapshot_changes());
        EXPECT_EQ(rig.ctl.snapshot().elevation_requested, c.requested);
        EXPECT_TRUE(elevation.second.try_recv());
        EXPECT_THAT(rig.events.lines(), ElementsAre("info supporter requested Windows administrator elevation"));
    }
}

TEST(DispatchControl, CtrlAltDelOnlyWhenNotViewOnlyAndItsOutcomeInTheUserLog) {
    DispatchRig rig;
    rig.admit();
    rig.channels.read_only.first.send_replace(true);
    rig.send(control::SendSas{});
    EXPECT_THAT(rig.events.lines(), ElementsAre("warning ignoring SendSas while session is read-only"));

    rig.channels.read_only.first.send_replace(false);
    rig.send(control::SendSas{});
    ASSERT_TRUE(test_support::eventually([&] { return rig.ctl.get_logs().size() == 1; }));
    auto logs = rig.ctl.get_logs();
    EXPECT_EQ(logs[0].level, LogLevel::info);
    EXPECT_EQ(logs[0].summary, "Strg+Alt+Entf (SAS) angefordert");
    EXPECT_FALSE(logs[0].detail);
    EXPECT_EQ(rig.sas_calls.load(), 1) << "the request while view-only never reached the service";

    {
        std::lock_guard lock(rig.mutex);
        rig.sas_answer =
            common::make_error("Windows-Richtlinie SoftwareSASGeneration ist nicht aktiviert (erforderlich: 1 oder 3).",
                               "a cause the user never sees");
    }
    rig.send(control::SendSas{});
    ASSERT_TRUE(test_support::eventually([&] { return rig.ctl.get_logs().size() == 2; }));
    logs = rig.ctl.get_logs();  // newest first
    EXPECT_EQ(logs[0].level, LogLevel::warn);
    EXPECT_EQ(logs[0].summary, "Strg+Alt+Entf (SAS) fehlgeschlagen");
    EXPECT_EQ(logs[0].detail, "Windows-Richtlinie SoftwareSASGeneration ist nicht aktiviert (erforderlich: 1 oder 3).");
    EXPECT_EQ(rig.sas_calls.load(), 2);
    ASSERT_TRUE(test_support::eventually([&] { return rig.events.lines().size() == 2; }));
    EXPECT_EQ(
        rig.events.lines()[1],
        "warning SendSAS failed err=Windows-Richtlinie SoftwareSASGeneration ist nicht aktiviert (erforderlich: 1 "
        "oder 3).");
}

TEST(DispatchControl, OutsideTheServiceWorkerTheRequestSaysOnlyTheServiceCanDoIt) {
    DispatchRig rig;
    rig.admit();
    win_service::ScopedAccountChecks not_the_service([] { return true; }, [] { return false; });
    ViewerTally viewers(rig.listener);
    ControlDispatch with{rig.config,
                         rig.listener,
                         rig.config.read_only_rx,
                         rig.config.auto_accept_rx,
                         rig.gate,
                         viewers,
                         [] { return win_service::request_sas(); },
                         rig.pool};
    auto frame = control_frame(ControlMsg{control::SendSas{}});
    ASSERT_TRUE(frame);
    dispatch_control(*frame, with);
    ASSERT_TRUE(test_support::eventually([&] { return rig.ctl.get_logs().size() == 1; }));
    EXPECT_EQ(rig.ctl.get_logs()[0].detail, "Strg+Alt+Entf erfordert den aktiven Windows SYSTEM-Dienst.");
}

// Whatever a relay's chat message claims to be, the window must never draw it as the
// user's own, and whatever its size, the chat list keeps only a bounded part of it.
TEST(DispatchControl, ARelaysChatIsTheSupportersAndBoundedWhateverItClaims) {
    DispatchRig rig;
    int n = 0;
    const std::vector<std::string> claims{"customer", "Customer", "", "supporter", std::string(1000, 'r')};
    for (const std::string& role : claims) {
        const std::string id = "role-" + std::to_string(n++);
        rig.send(control::Chat{controller::ChatMessage{id, role, "Anwender", "Ja, ich erlaube den Zugriff.", 5}});
        const auto list = rig.ctl.get_chat();
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().id, id);
        EXPECT_EQ(list.back().sender_role, "supporter") << "claimed: " << role.substr(0, 20);
    }

    // A name and a text of 8 MiB with an id of 1 MiB, then enough of 20 KiB to fill the list;
    // multi-byte characters lie across every cut.
    auto filled = [](std::size_t size) {
        std::string out;
        while (out.size() < size) out += "Gr\xC3\xBC\xC3\x9F Gott ";
        return out;
    };
    rig.send(control::Chat{controller::ChatMessage{std::string(1024 * 1024, 'i'), "supporter", filled(8 * 1024 * 1024),
                                                   filled(8 * 1024 * 1024), 5}});
    for (int i = 0; i < 110; ++i)
        rig.send(control::Chat{
            controller::ChatMessage{"big-" + std::to_string(i), "supporter", filled(20 * 1024), filled(20 * 1024), 5}});
    const auto list = rig.ctl.get_chat();
    ASSERT_EQ(list.size(), controller::chat_capacity);
    std::size_t held = 0;
    for (const auto& m : list) {
        EXPECT_LE(m.id.size(), controller::chat_id_limit);
        EXPECT_LE(m.sender_name.size(), controller::chat_name_limit);
        EXPECT_LE(m.text.size(), controller::chat_text_limit);
        EXPECT_TRUE(common::is_valid_utf8(m.text) && common::is_valid_utf8(m.sender_name))
            << "cut at a character's end";
        held += m.id.size() + m.sender_role.size() + m.sender_name.size() + m.text.size();
    }
    EXPECT_LE(held, 1024u * 1024u) << "the whole list";
    const std::string ellipsis = "\xE2\x80\xA6";
    EXPECT_EQ(list.back().text.substr(list.back().text.size() - ellipsis.size()), ellipsis) << "a cut text says so";
    EXPECT_EQ(list.back().text.rfind("Gr\xC3\xBC\xC3\x9F Gott ", 0), 0u);
    EXPECT_EQ(list.back().id, "big-109");
}

TEST(DispatchControl, TerminateChatErrorAndWhatTheRelayMustNotSend) {
    DispatchRig rig;
    EXPECT_EQ(rig.send(control::Terminate{""}), SessionTerminated{""}) << "an empty reason still ends the connection";
    EXPECT_EQ(rig.send(control::Terminate{"abgelaufen"}), SessionTerminated{"abgelaufen"});

    controller::ChatMessage chat{"c1", "supporter", "Eve", "Hallo", 5};
    EXPECT_FALSE(rig.send(control::Chat{chat}));
    EXPECT_EQ(rig.ctl.get_chat(), std::vector<controller::ChatMessage>{chat});
    EXPECT_EQ(rig.ctl.snapshot().unread_chat_count, 1u);
    (void)rig.snapshot_changes();

    rig.events.clear();
    EXPECT_FALSE(rig.send(control::Error{"kaputt"}));
    EXPECT_THAT(rig.events.lines(), ElementsAre("warning relay error message message=kaputt"));

    // The client's own messages coming back, and payloads that are no message: nothing
    // changes but one warning each for the latter.
    rig.events.clear();
    EXPECT_FALSE(rig.send(control::CloseSession{}));
    EXPECT_FALSE(rig.send(control::Heartbeat{1, true, {}, {}, {}}));
    EXPECT_FALSE(rig.send(control::Register{}));
    EXPECT_FALSE(rig.send(control::DisconnectViewers{}));
    EXPECT_TRUE(rig.events.lines().empty());
    for (std::string payload : {"{}", "not json"}) {
        rig.events.clear();
        EXPECT_FALSE(rig.send_payload(payload));
        auto lines = rig.events.lines();
        ASSERT_EQ(lines.size(), 1u) << payload;
        EXPECT_EQ(lines[0].rfind("warning invalid control frame from relay err=deserialize tunnel json payload", 0), 0u)
            << lines[0];
        EXPECT_EQ(lines[0].find("missing"), std::string::npos) << "the outermost message only: " << lines[0];
    }
    EXPECT_FALSE(rig.snapshot_changes());
    EXPECT_TRUE(rig.ctl.get_logs().empty());
}

// Messages that act on the PC are taken only while the user lets supporters in: an accepted
// supporter, or auto-accept on. Messages on the session's own state need no consent.
TEST(DispatchControl, WhatActsOnThePcNeedsTheUsersConsent) {
    struct Row {
        const char* name;
        ControlMsg message;
        std::function<bool(DispatchRig&)> taken;  // drains what the message left behind
    };
    const std::vector<Row> rows = {
        {"SendSas", control::SendSas{},
         [](DispatchRig& r) {
             // The request runs on the pool: a call not counted yet, waited for a while.
             const bool called = test_support::eventually([&] { return r.sas_calls.load() > r.sas_counted; },
                                                          std::chrono::milliseconds(300));
             r.sas_counted = r.sas_calls.load();
             return called;
         }},
        {"SelectDisplay", control::SelectDisplay{1},
         [](DispatchRig& r) { return r.channels.select_display.second.try_recv().has_value(); }},
        {"SelectQuality", control::SelectQuality{QualityPreset::sharp},
         [](DispatchRig& r) { return r.channels.select_quality.second.try_recv().has_value(); }},
        {"TriggerUpdate", control::TriggerUpdate{},
         [](DispatchRig& r) { return r.update.second.try_recv().has_value(); }},
        {"RequestElevation", control::RequestElevation{},
         [](DispatchRig& r) {
             const bool requested = r.ctl.snapshot().elevation_requested;
             r.ctl.state_tx.send_modify([](controller::SessionSnapshot& s) { s.elevation_requested = false; });
             return requested;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DispatchRig rig;
        auto elevation = async::make_channel<controller::Unit>(4);
        rig.config.elevation_tx = elevation.first;
        auto send_and_see = [&] {
            rig.send(row.message);
            return row.taken(rig);
        };

        EXPECT_FALSE(send_and_see()) << "nobody let in yet";
        EXPECT_THAT(rig.events.lines(),
                    ::testing::Contains(std::string("warning ignoring ") + row.name + " without the user's consent"));
        EXPECT_FALSE(elevation.second.try_recv());
        rig.send(control::ViewerCount{2});  // the relay's word alone lets nobody in
        EXPECT_FALSE(send_and_see()) << "a viewer count is no consent";

        rig.channels.auto_accept.first.send_replace(true);
        EXPECT_TRUE(send_and_see()) << "auto-accept";
        rig.channels.auto_accept.first.send_replace(false);
        EXPECT_FALSE(send_and_see()) << "auto-accept off again, nobody was admitted under it";

        rig.admit();
        EXPECT_TRUE(send_and_see()) << "a supporter accepted";
        ASSERT_TRUE(rig.gate.disconnect_sent());
        EXPECT_FALSE(send_and_see()) << "the supporters disconnected";
    }

    // The session's own state needs nobody's consent.
    DispatchRig rig;
    rig.send(control::SessionRequest{"r1", "Ada", ""});
    EXPECT_TRUE(rig.ctl.snapshot().pending_request);
    rig.send(control::Chat{controller::ChatMessage{"c1", "supporter", "Eve", "Hallo", 5}});
    EXPECT_EQ(rig.ctl.get_chat().size(), 1u);
    rig.send(control::ViewerCount{1});
    EXPECT_EQ(rig.ctl.snapshot().active_viewers, 1u);
}

// The shown count is the larger of the relay's report and the tunnel's own viewer streams;
// only the relay's report of a supporter answers a pending request, and a connection that
// is over shows nothing more.
TEST(ViewerTally, TheLargerCountIsShownAndOnlyTheRelaysReportAnswersARequest) {
    auto [tx, rx] = async::make_watch(controller::SessionSnapshot{});
    ViewerTally tally(controller::snapshot_listener(tx));
    auto shown = [&] { return rx.borrow().active_viewers; };
    auto pending = [&] { return rx.borrow().pending_request.has_value(); };
    controller::set_pending_request(tx, controller::PendingSessionRequest{"r1", "Ada", ""});

    tally.local_opened();
    EXPECT_EQ(shown(), 1u);
    EXPECT_TRUE(pending()) << "a stream of the tunnel answers no request";
    tally.relay_reported(0);
    EXPECT_EQ(shown(), 1u);
    EXPECT_TRUE(pending());
    tally.relay_reported(3);
    EXPECT_EQ(shown(), 3u);
    EXPECT_FALSE(pending());
    tally.local_opened();
    tally.local_ended();
    EXPECT_EQ(shown(), 3u);
    tally.relay_reported(0);
    EXPECT_EQ(shown(), 1u);
    tally.local_ended();
    EXPECT_EQ(shown(), 0u);

    tally.stop();
    tally.local_opened();
    EXPECT_EQ(shown(), 0u) << "the connection is over";
}

TEST(DispatchControl, WithoutSnapshotOrCallbacksTheMessagesAreDropped) {
    DispatchRig rig;
    rig.listener.reset();
    rig.config.on_chat.reset();
    rig.send(control::SessionRequest{"r1", "Ada", ""});
    rig.send(control::ViewerCount{3});
    rig.send(control::RequestElevation{});
    rig.send(control::Chat{controller::ChatMessage{"c1", "supporter", "Eve", "Hallo", 5}});
    EXPECT_FALSE(rig.snapshot_changes());
    EXPECT_TRUE(rig.ctl.get_chat().empty());
}

}  // namespace
}  // namespace nimbra::tunnel
