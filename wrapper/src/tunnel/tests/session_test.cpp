// One relay connection against our own relay, in process: registration and its outcomes,
// the state carried out, the relay's frames carried in, and the end.
#include "tunnel/session.h"

#include "nimbra/version.h"
#include "relay.h"
#include "support/async_runtime.h"
#include "tunnel/control_json.h"
#include "tunnel/tests/session_support.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace nimbra::tunnel {
namespace {

namespace asio = boost::asio;
using async::ManualClock;
using async::ManualClocks;
using async::RealClocks;
using controller::StopReason;
using std::chrono::milliseconds;
using test_support::eventually;

DisplayInfo display(std::uint32_t index, std::string name = "Bildschirm") {
    return DisplayInfo{index, index, std::move(name), 1920, 1080, 0, 0, index == 0};
}

TunnelFrame frame_of(TunnelFrameKind kind, std::uint32_t stream, std::string payload) {
    return TunnelFrame{kind, stream, SharedBytes(std::move(payload))};
}

TunnelFrame control_of(const ControlMsg& message) {
    auto frame = control_frame(message);
    EXPECT_TRUE(frame) << frame.error();
    return *frame;
}

control::Registered registered(bool reattached = false, std::uint64_t ttl = 3600) {
    return control::Registered{"S", "123456", "T", "/s/123456/", ttl, reattached};
}

struct SessionRig {
    SessionRig() {
        auto started = relay::Relay::start({});
        EXPECT_TRUE(started) << started.error();
        relay = std::move(started).value();
        // The tests answer each register themselves.
        relay::RegistrationAnswer silent;
        silent.kind = relay::RegistrationAnswer::Kind::none;
        relay->set_registration_answer(silent);
        auto [tx, rx] = async::make_watch(controller::SessionSnapshot{});
        snapshot_tx = tx;
        snapshot_rx.emplace(std::move(rx));
        control_rx.emplace(std::move(channels.control.second));
        seams.open_ws = [this](asio::any_io_executor, std::uint32_t id, WsOpenHead, controller::LocalTarget::Address,
                               OutgoingSender, SharedStreamTable table) {
            auto [sender, receiver] = async::make_channel<WsMessage>(ws_message_channel_capacity);
            table->insert(id, std::move(sender));
            std::lock_guard lock(mutex);
            ws_streams.insert_or_assign(id, std::move(receiver));
        };
        seams.open_http = [this](asio::any_io_executor, std::uint32_t id, HttpRequestHead,
                                 controller::LocalTarget::Address, LocalHttpClientHandle, OutgoingSender frames,
                                 SharedStreamTable table) {
            {
                std::lock_guard lock(mutex);
                outgoing = frames;
            }
            auto [sender, receiver] = async::make_channel<HttpBodyChunk>(http_body_channel_capacity);
            const StreamEntryId entry = table->insert(id, std::move(sender));
            table->set_abort(id, entry, [this, id] {
                std::lock_guard lock(mutex);
                aborted.push_back(id);
            });
            std::lock_guard lock(mutex);
            http_streams.insert_or_assign(id, std::move(receiver));
        };
    }

    using Outcome = std::optional<common::Result<SessionEnd>>;
    template <class Clocks = RealClocks>
    std::future<Outcome> start() {
        return runtime.spawn(session<Clocks>());
    }
    template <class Clocks>
    asio::awaitable<Outcome> session() {
        std::string url = relay->tunnel_url();
        std::shared_ptr<TunnelListener> snapshot = controller::snapshot_listener(snapshot_tx);
        auto op =
            run_tunnel_session<Clocks>(config, url, http_base, nullptr, identity, stop_rx, snapshot, control_rx, seams);
        auto end = co_await std::move(op);
        co_return Outcome(std::move(end));
    }

    // The connection's record, once the relay has accepted it.
    relay::ConnectionRecord connection(std::size_t index) const {
        EXPECT_TRUE(relay->wait_until([&](const auto& c) { return c.size() > index; }));
        return relay->connections().at(index);
    }
    std::uint64_t id_of(std::size_t index) const { return connection(index).id; }

    // The control messages the client sent on a connection, in order.
    std::vector<ControlMsg> controls(std::size_t index) const {
        std::vector<ControlMsg> out;
        for (const auto& m : connection(index).received) {
            if (!m.frame || m.frame->kind != TunnelFrameKind::Control) continue;
            auto msg = read_control_msg(m.frame->payload.text());
            if (msg) out.push_back(*msg);
        }
        return out;
    }
    template <class T>
    std::vector<T> sent_of(std::size_t index) const {
        std::vector<T> out;
        for (const auto& m : controls(index))
            if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
        return out;
    }
    // The value of the last `update_mode` sent on connection `index`, if any.
    std::optional<bool> last_mode(std::size_t index) const {
        auto modes = sent_of<control::UpdateMode>(index);
        if (modes.empty()) return std::nullopt;
        return modes.back().read_only;
    }
    template <class Condition>
    bool wait_for_controls(std::size_t index, Condition condition) const {
        return eventually([&] { return condition(controls(index)); });
    }
    control::Register wait_register(std::size_t index) const {
        EXPECT_TRUE(relay->wait_until([&](const auto& c) { return c.size() > index && !c[index].received.empty(); }));
        auto all = controls(index);
        EXPECT_FALSE(all.empty());
        if (all.empty() || !std::holds_alternative<control::Register>(all[0])) return {};
        return std::get<control::Register>(all[0]);
    }
    // Registers connection `index` and waits for the first heartbeat that follows.
    void register_connection(std::size_t index, control::Registered answer = registered()) {
        wait_register(index);
        ASSERT_TRUE(relay->send_frame(id_of(index), control_of(answer)));
        ASSERT_TRUE(wait_for_controls(index, [](const auto& c) {
            return std::any_of(c.begin(), c.end(),
                               [](const auto& m) { return std::holds_alternative<control::Heartbeat>(m); });
        }));
    }
    bool closed(std::size_t index) const {
        return relay->wait_until([&](const auto& c) { return c.size() > index && !c[index].open; });
    }
    static common::Result<SessionEnd> finish(std::future<Outcome>& end) {
        if (end.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            return common::make_error("did not end");
        }
        return *end.get();
    }
    // The relay opens HTTP stream `id` (a POST of "/") on the first connection: its body's receiver.
    std::optional<async::Receiver<HttpBodyChunk>> open_post(std::uint32_t id) {
        EXPECT_TRUE(relay->send_frame(id_of(0), frame_of(TunnelFrameKind::HttpRequest, id,
                                                         R"({"method":"POST","path_and_query":"/","headers":[]})")));
        return take_http(id);
    }
    std::optional<async::Receiver<WsMessage>> take_ws(std::uint32_t id) { return take(ws_streams, id); }
    std::optional<async::Receiver<HttpBodyChunk>> take_http(std::uint32_t id) { return take(http_streams, id); }
    // Waits until the forwarding opened stream `id`, and takes its receiver out of `streams`.
    template <class Map>
    std::optional<typename Map::mapped_type> take(Map& streams, std::uint32_t id) {
        std::optional<typename Map::mapped_type> out;
        eventually([&] {
            std::lock_guard lock(mutex);
            auto it = streams.find(id);
            if (it == streams.end()) return false;
            out.emplace(std::move(it->second));
            streams.erase(it);
            return true;
        });
        return out;
    }
    template <class T>
    std::optional<T> next(async::Receiver<T>& rx) {
        return runtime.run(rx.recv());
    }
    std::optional<std::string> next(async::Receiver<HttpBodyChunk>& rx) {
        auto chunk = runtime.run(rx.recv());
        if (!chunk) return std::nullopt;
        return std::move(chunk->data);
    }
    // The queue as the last HTTP stream got it.
    OutgoingSender outgoing_queue() {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(outgoing);
        return outgoing.value_or(OutgoingSender());
    }
    // With the relay not reading: frames of `stream` fill the connection's buffers and then
    // the outgoing queue, until it stays full. Returns how many went in.
    static std::size_t fill_outgoing(const OutgoingSender& frames, std::uint32_t stream, std::size_t piece_size) {
        const std::string piece(piece_size, 'p');
        std::size_t queued = 0;
        auto full_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - full_since < milliseconds(300)) {
            if (frames.try_send(frame_of(TunnelFrameKind::HttpBody, stream, piece)) == async::TrySend::sent) {
                ++queued;
                full_since = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        return queued;
    }

    test_support::AsyncRuntime runtime;
    std::unique_ptr<relay::Relay> relay;
    controller::SessionChannels channels = controller::open_session_channels(false, false, {display(0)});
    controller::TunnelConfig config = testing::config_over(channels);
    async::WatchSender<controller::SessionSnapshot> snapshot_tx;
    std::optional<async::WatchReceiver<controller::SessionSnapshot>> snapshot_rx;
    ReconnectIdentity identity;
    async::WatchReceiver<StopReason> stop_rx = channels.stop.second;
    std::optional<async::Receiver<ControlMsg>> control_rx;
    std::string http_base = "http://127.0.0.1:8080/";
    SessionSeams seams;

    // Streams reach the openers only with the user's consent: here by auto-accept, on before
    // the session starts, so that it is no change the relay hears of.
    void admit_supporters() { channels.auto_accept.first.send_replace(true); }

    std::mutex mutex;
    std::map<std::uint32_t, async::Receiver<WsMessage>> ws_streams;
    std::map<std::uint32_t, async::Receiver<HttpBodyChunk>> http_streams;
    std::vector<std::uint32_t> aborted;
    std::optional<OutgoingSender> outgoing;  // the queue, as the last HTTP stream got it
};

TEST(TunnelSession, RegistrationFailuresChangeNothing) {
    struct Row {
        const char* name;
        std::function<void(relay::Relay&, std::uint64_t)> answer;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"no answer within 10 s", nullptr, "timed out waiting for relay registration"},
        {"a text message", [](auto& r, auto id) { r.send_text(id, "hallo"); },
         "unexpected text frame on binary tunnel"},
        {"a close", [](auto& r, auto id) { r.close(id); }, "relay closed connection before registration"},
        {"HttpBody on stream 5",
         [](auto& r, auto id) { r.send_frame(id, frame_of(TunnelFrameKind::HttpBody, 5, "x")); },
         "unexpected handshake response from relay"},
        {"a control frame on stream 3",
         [](auto& r, auto id) {
             auto frame = control_of(registered());
             frame.stream_id = 3;
             r.send_frame(id, frame);
         },
         "unexpected handshake response from relay"},
        {"heartbeat_ack", [](auto& r, auto id) { r.send_frame(id, control_of(control::HeartbeatAck{7})); },
         "unexpected control reply: HeartbeatAck { ts_ms: 7 }"},
        {"error", [](auto& r, auto id) { r.send_frame(id, control_of(control::Error{"Gerät gesperrt"})); },
         "relay rejected registration: Gerät gesperrt"},
        {"no control message", [](auto& r, auto id) { r.send_frame(id, frame_of(TunnelFrameKind::Control, 0, "{}")); },
         "deserialize tunnel json payload"},
        {"an error that forges a line",
         [](auto& r, auto id) { r.send_frame(id, control_of(control::Error{"x\nUrsache: Lizenz\x1B[2J\u202E"})); },
         "relay rejected registration: x\\nUrsache: Lizenz\\x1B[2J\\u{202E}"},
        {"a sentence as the code",
         [](auto& r, auto id) {
             auto reply = registered();
             reply.session_code = "Rufen Sie sofort 0900 1234567 an";
             r.send_frame(id, control_of(reply));
         },
         "relay sent a malformed session code: \"Rufen Sie sofort 0900 1234567 an\""},
    };
    SessionRig rig;
    rig.config.console = true;
    const ReconnectIdentity before{"S0", "T0"};
    rig.identity = before;
    testing::EventCapture events;
    ManualClock::reset(std::chrono::system_clock::now());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        ::testing::internal::CaptureStdout();
        auto end = rig.start<ManualClocks>();
        const auto hello = rig.wait_register(i);
        EXPECT_EQ(hello.reconnect_session_id, "S0");
        EXPECT_EQ(hello.reconnect_token, "T0");
        if (rows[i].answer) {
            rows[i].answer(*rig.relay, rig.id_of(i));
        } else {
            // The limit counts from the start of the wait, which the test cannot see: the
            // clock moves in steps until the session gives up.
            while (end.wait_for(milliseconds(20)) != std::future_status::ready)
                ManualClock::advance(std::chrono::seconds(1));
        }
        auto result = SessionRig::finish(end);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), rows[i].error);
        EXPECT_TRUE(rig.closed(i)) << "the connection is released";
        EXPECT_EQ(rig.connection(i).received.size(), 1u) << "nothing but register was sent";
        EXPECT_EQ(rig.identity, before);
        EXPECT_FALSE(rig.snapshot_rx->has_changed());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_THAT(events.lines(), ::testing::IsEmpty());
}

TEST(TunnelSession, RegisterCarriesTheStateAndTheIdentityOfTheLastRegistration) {
    SessionRig rig;
    rig.config.hostname = "werkstatt-pc";
    rig.config.device_id = "dev-1";
    rig.config.run_mode = "admin";
    rig.channels.quality.first.send_replace(QualityPreset::balanced);
    rig.channels.read_only.first.send_replace(true);
    auto end = rig.start();
    const auto first = rig.wait_register(0);
    EXPECT_EQ(first.reconnect_session_id, std::nullopt);
    EXPECT_EQ(first.reconnect_token, std::nullopt);
    EXPECT_TRUE(first.read_only);
    EXPECT_EQ(first.hostname, "werkstatt-pc");
    EXPECT_EQ(first.device_id, "dev-1");
#ifdef _WIN32
    EXPECT_EQ(first.os, "windows");
#else
    EXPECT_EQ(first.os, "linux");
#endif
    EXPECT_EQ(first.displays, std::vector<DisplayInfo>{display(0)});
    EXPECT_EQ(first.client_version, nimbra::version_text());
    EXPECT_EQ(first.client_version, "0.5.2");
    EXPECT_EQ(first.run_mode, "admin");
    EXPECT_EQ(first.quality_preset, QualityPreset::balanced);
    rig.register_connection(0);
    EXPECT_EQ(rig.identity, (ReconnectIdentity{"S", "T"}));
    const auto sent = rig.controls(0);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<control::Heartbeat>(sent[1]))
        << "the first heartbeat follows registration at once";
    EXPECT_EQ(std::get<control::Heartbeat>(sent[1]).read_only, true);
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    auto result = SessionRig::finish(end);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, SessionEnd{SessionStopped{}});

    // The next attempt of the run re-attaches: no banner, an info event instead.
    rig.channels.stop.first.send_replace(StopReason::running);
    (void)rig.stop_rx.borrow_and_update();
    rig.config.console = true;
    testing::EventCapture events;
    ::testing::internal::CaptureStdout();
    auto again = rig.start();
    const auto second = rig.wait_register(1);
    EXPECT_EQ(second.reconnect_session_id, "S");
    EXPECT_EQ(second.reconnect_token, "T");
    rig.register_connection(1, registered(true));
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    ASSERT_TRUE(SessionRig::finish(again));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(events.lines(),
                ::testing::Contains("info reconnected to existing support session session_code=123456"));
}

TEST(TunnelSession, AFreshRegistrationShowsTheBannerAndMarksTheSnapshot) {
    SessionRig rig;
    rig.config.console = true;
    rig.http_base = "http://user:pw@127.0.0.1:8080//?q=1#f";
    ::testing::internal::CaptureStdout();
    auto end = rig.start();
    rig.register_connection(0, registered(false, 3599));
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    ASSERT_TRUE(SessionRig::finish(end));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string url = "http://127.0.0.1:8080/s/123456/";
    EXPECT_EQ(printed, session_banner_text("123456", url, false, 3599));
    EXPECT_NE(printed.find("  G\xC3\xBCltigkeit   : 59 min\n"), std::string::npos) << printed;
    const auto snapshot = rig.snapshot_tx.borrow();
    EXPECT_EQ(snapshot.phase, controller::SessionPhase::connected);
    EXPECT_EQ(snapshot.session_code, "123456");
    EXPECT_EQ(snapshot.session_id, "S");
    EXPECT_EQ(snapshot.viewer_url, url);
    EXPECT_EQ(snapshot.ttl_secs, 3599u);
}

// The relay's path ends the supporter address in the console banner: its controls reach the
// terminal as text; the address kept for the page is the relay's, unchanged.
TEST(TunnelSession, TheBannerShowsTheRelaysPathAsText) {
    SessionRig rig;
    rig.config.console = true;
    rig.http_base = "http://127.0.0.1:8080";
    ::testing::internal::CaptureStdout();
    auto end = rig.start();
    auto reply = registered();
    reply.viewer_path = "/s/1/\x1B]52;c;eA==\x07\n\u202E";
    rig.register_connection(0, reply);
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    ASSERT_TRUE(SessionRig::finish(end));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("  Supporter-URL: http://127.0.0.1:8080/s/1/\\x1B]52;c;eA==\\x07\\n\\u{202E}\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find('\x1B'), std::string::npos);
    EXPECT_EQ(rig.snapshot_tx.borrow().viewer_url, "http://127.0.0.1:8080" + reply.viewer_path);
}

TEST(TunnelSession, OnlyAWellFormedCodeIsShownAsTheSupportId) {
    const struct {
        std::string code;
        bool shown;
    } rows[] = {
        {"482915", true},
        {"482 915 306", true},
        {"123-456", true},
        {"1", true},
        {"1234 5678 9012 3", true},
        {"", false},
        {"1234 5678 9012 34", false},  // 17 characters
        {"Rufen Sie sofort 0900 1234567 an", false},
        {"ABC123", false},
        {"123  456", false},
        {"-123", false},
        {"123-", false},
        {"123 ", false},
        {"123\n456", false},
        {"123\u202E456", false},
        {"\uFF11\uFF12\uFF13", false},
    };
    for (const auto& row : rows) EXPECT_EQ(well_formed_session_code(row.code), row.shown) << row.code;
}

TEST(TunnelSession, BannerBytes) {
    const std::string eq(60, '='), dash(60, '-');
    EXPECT_EQ(session_banner_text("987654", "https://relay.example/s/987654/", true, 59),
              "\n" + eq + "\n  Pylk Remote Support aktiv\n" + dash +
                  "\n  Session-Code : 987654\n  Modus        : Nur Ansicht (--read-only)\n"
                  "  G\xC3\xBCltigkeit   : 0 min\n  Supporter-URL: https://relay.example/s/987654/\n" +
                  dash + "\n  Beenden mit Ctrl+C (beendet lokalen pylk-Prozess sofort).\n" + eq + "\n\n");
    EXPECT_NE(session_banner_text("1", "u", false, 3599)
                  .find("  Modus        : Volle Steuerung (Maus & Tastatur)\n"
                        "  G\xC3\xBCltigkeit   : 59 min\n"),
              std::string::npos);
}

TEST(TunnelSession, ViewerUrl) {
    struct Row {
        const char* base;
        const char* path;
        const char* url;
    };
    const Row rows[] = {
        {"https://relay.example", "/s/1/", "https://relay.example/s/1/"},
        {"https://relay.example/", "/s/1/", "https://relay.example/s/1/"},
        {"https://relay.example///", "/s/1/", "https://relay.example/s/1/"},
        {"https://relay.example/base/", "s/1/", "https://relay.example/bases/1/"},
        {"https://relay.example:8443/base", "/s/1/", "https://relay.example:8443/base/s/1/"},
        {"https://user:secret@relay.example/", "/s/1/", "https://relay.example/s/1/"},
        {"https://relay.example/?token=abc#frag", "/s/1/", "https://relay.example/s/1/"},
        {"http://relay.example:80/", "/s/1/", "http://relay.example/s/1/"},
        // Text that is no URL keeps its own form, without user info, query or fragment.
        {"https://u:p@relay example/?q#f", "/s/1/", "https://relay example/s/1/"},
    };
    for (const auto& row : rows) EXPECT_EQ(make_viewer_url(row.base, row.path), row.url) << row.base;
}

TEST(TunnelSession, StateChangesAndControllerMessagesReachTheRelay) {
    SessionRig rig;
    auto end = rig.start();
    rig.register_connection(0);
    for (bool v : {true, false, true}) rig.channels.read_only.first.send_replace(v);
    rig.channels.auto_accept.first.send_replace(true);
    rig.channels.display.first.send_replace(controller::DisplayState{{display(0), display(1)}, 1});
    rig.channels.quality.first.send_replace(QualityPreset::low_bandwidth);
    const ControlMsg decision{control::SessionDecision{"r1", true}};
    ASSERT_TRUE(rig.channels.control.first.try_send(decision) == async::TrySend::sent);
    ASSERT_TRUE(rig.wait_for_controls(0, [](const auto& c) {
        bool mode = false, accept = false, displays = false, quality = false, answer = false;
        for (const auto& m : c) {
            if (auto* v = std::get_if<control::UpdateMode>(&m)) mode = v->read_only;  // the latest
            accept = accept || std::holds_alternative<control::UpdateAutoAccept>(m);
            displays = displays || std::holds_alternative<control::UpdateDisplays>(m);
            quality = quality || std::holds_alternative<control::UpdateQuality>(m);
            answer = answer || std::holds_alternative<control::SessionDecision>(m);
        }
        return mode && accept && displays && quality && answer;
    }));
    EXPECT_EQ(rig.sent_of<control::UpdateAutoAccept>(0), (std::vector<control::UpdateAutoAccept>{{true}}));
    EXPECT_EQ(rig.sent_of<control::UpdateDisplays>(0),
              (std::vector<control::UpdateDisplays>{{{display(0), display(1)}, 1}}));
    EXPECT_EQ(rig.sent_of<control::UpdateQuality>(0),
              (std::vector<control::UpdateQuality>{{QualityPreset::low_bandwidth}}));
    EXPECT_EQ(rig.sent_of<control::SessionDecision>(0), (std::vector<control::SessionDecision>{{"r1", true}}));
    EXPECT_EQ(rig.last_mode(0), true);

    // A notification that leaves the stop watch at 0 changes nothing.
    rig.channels.stop.first.send_replace(StopReason::running);
    rig.channels.read_only.first.send_replace(false);
    ASSERT_TRUE(eventually([&] { return rig.last_mode(0) == false; }));
    EXPECT_EQ(end.wait_for(milliseconds(0)), std::future_status::timeout);

    // Watches whose senders are gone, and a control channel without senders, are set aside.
    rig.channels.auto_accept.first = async::WatchSender<bool>();
    rig.channels.quality.first = async::WatchSender<QualityPreset>();
    rig.channels.control.first = async::Sender<ControlMsg>();
    rig.channels.read_only.first.send_replace(true);
    ASSERT_TRUE(eventually([&] { return rig.last_mode(0) == true; }));

    rig.channels.stop.first.send_replace(StopReason::final_stop);
    auto result = SessionRig::finish(end);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, SessionEnd{SessionStopped{}});
    ASSERT_TRUE(rig.closed(0));
    EXPECT_EQ(rig.sent_of<control::CloseSession>(0).size(), 1u);
    EXPECT_EQ(rig.sent_of<control::UpdateAutoAccept>(0).size(), 1u);
}

TEST(TunnelSession, HowTheStopWatchEndsTheSession) {
    struct Row {
        const char* name;
        std::function<void(SessionRig&)> stop;
        std::size_t close_sessions;
    };
    const Row rows[] = {
        {"final stop", [](SessionRig& r) { r.channels.stop.first.send_replace(StopReason::final_stop); }, 1},
        {"hand-over", [](SessionRig& r) { r.channels.stop.first.send_replace(StopReason::hand_over); }, 0},
        {"stop watch dropped at 0", [](SessionRig& r) { r.channels.stop.first = async::WatchSender<StopReason>(); }, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRig rig;
        auto end = rig.start();
        rig.register_connection(0);
        row.stop(rig);
        auto result = SessionRig::finish(end);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, SessionEnd{SessionStopped{}});
        ASSERT_TRUE(rig.closed(0));
        EXPECT_EQ(rig.sent_of<control::CloseSession>(0).size(), row.close_sessions);
    }
}

TEST(TunnelSession, TheRelayEndsTheSession) {
    struct Row {
        const char* name;
        std::function<void(relay::Relay&, std::uint64_t)> end;
        SessionEnd outcome;
    };
    const Row rows[] = {
        {"terminate", [](auto& r, auto id) { r.send_frame(id, control_of(control::Terminate{""})); },
         SessionTerminated{""}},
        {"a close", [](auto& r, auto id) { r.close(id); }, SessionClosed{}},
        {"a dropped connection", [](auto& r, auto id) { r.drop_tcp(id); }, SessionClosed{}},
        {"a text message", [](auto& r, auto id) { r.send_text(id, "x"); }, SessionClosed{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRig rig;
        testing::EventCapture events;
        auto end = rig.start();
        rig.register_connection(0);
        row.end(*rig.relay, rig.id_of(0));
        auto result = SessionRig::finish(end);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, row.outcome);
        if (std::string(row.name) == "a text message") {
            EXPECT_THAT(events.lines(),
                        ::testing::Contains("warning tunnel read error err=unexpected text frame on binary tunnel"));
        }
    }
}

TEST(TunnelSession, StreamFramesReachTheirEntries) {
    SessionRig rig;
    rig.admit_supporters();
    auto end = rig.start();
    rig.register_connection(0);
    auto& relay = *rig.relay;
    const auto id = rig.id_of(0);
    auto send = [&](TunnelFrameKind kind, std::uint32_t stream, std::string payload) {
        ASSERT_TRUE(relay.send_frame(id, frame_of(kind, stream, std::move(payload))));
    };
    const std::string ws_head = R"({"path_and_query":"/ws","subprotocols":[]})";
    const std::string http_head = R"({"method":"POST","path_and_query":"/upload","headers":[]})";

    // Bad heads are answered at once, and make no entry.
    send(TunnelFrameKind::HttpRequest, 9, "not json");
    send(TunnelFrameKind::WsOpen, 11, R"({"subprotocols":[]})");
    ASSERT_TRUE(relay.wait_until([](const auto& c) {
        int errors = 0;
        for (const auto& m : c[0].received) errors += m.frame && m.frame->kind == TunnelFrameKind::StreamError;
        return errors == 2;
    }));
    std::vector<std::pair<std::uint32_t, std::string>> errors;
    for (const auto& m : rig.connection(0).received)
        if (m.frame && m.frame->kind == TunnelFrameKind::StreamError)
            errors.emplace_back(m.frame->stream_id, std::string(m.frame->payload.text()));
    EXPECT_EQ(errors, (std::vector<std::pair<std::uint32_t, std::string>>{
                          {9, "bad http head: deserialize tunnel json payload"},
                          {11, "bad ws open head: deserialize tunnel json payload"}}));

    send(TunnelFrameKind::WsOpen, 2, ws_head);
    send(TunnelFrameKind::HttpRequest, 4, http_head);
    auto ws = rig.take_ws(2);
    auto http = rig.take_http(4);
    ASSERT_TRUE(ws && http);
    send(TunnelFrameKind::WsOpened, 2, "{}");  // the client's own kinds: ignored
    send(TunnelFrameKind::HttpResponse, 4, "{}");
    send(TunnelFrameKind::WsText, 2, "\xFF\xFE");    // not UTF-8: dropped
    send(TunnelFrameKind::HttpBody, 2, "crossing");  // body for a WebSocket: ignored
    send(TunnelFrameKind::WsText, 4, "crossing");    // text for an HTTP stream: ignored
    send(TunnelFrameKind::WsText, 2, "hallo \xC3\xA4");
    send(TunnelFrameKind::WsBinary, 2, std::string("\x00\xFF", 2));
    send(TunnelFrameKind::HttpBody, 4, "teil 1");
    send(TunnelFrameKind::HttpEnd, 4, "");
    send(TunnelFrameKind::WsClose, 2, "");

    auto text = rig.next(*ws);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->kind, WsMessage::Kind::text);
    EXPECT_EQ(text->data, "hallo \xC3\xA4");
    auto binary = rig.next(*ws);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->kind, WsMessage::Kind::binary);
    EXPECT_EQ(binary->data, std::string("\x00\xFF", 2));
    auto close = rig.next(*ws);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, WsMessage::Kind::close);
    EXPECT_FALSE(close->close) << "an empty payload: a close without a close frame";
    EXPECT_FALSE(rig.next(*ws)) << "the entry is gone: the channel ends";
    EXPECT_EQ(rig.next(*http), "teil 1");
    EXPECT_FALSE(rig.next(*http)) << "HttpEnd ends the request body";

    // Close codes: as given when a close frame may carry them, else a close without code.
    struct CloseRow {
        std::uint32_t stream;
        std::string payload;
        std::optional<WsClosePayload> close;
    };
    const CloseRow closes[] = {
        {20, R"({"code":1000,"reason":"bye"})", WsClosePayload{1000, "bye"}},
        {22, R"({"code":4001,"reason":""})", WsClosePayload{4001, ""}},
        {24, R"({"code":1005,"reason":"x"})", std::nullopt},
        {26, R"({"code":0,"reason":"x"})", std::nullopt},
        {28, R"({"code":1006})", std::nullopt},
        {30, "kein json", std::nullopt},
    };
    for (const auto& row : closes) {
        send(TunnelFrameKind::WsOpen, row.stream, ws_head);
        send(TunnelFrameKind::WsClose, row.stream, row.payload);
        auto rx = rig.take_ws(row.stream);
        ASSERT_TRUE(rx);
        auto message = rig.next(*rx);
        ASSERT_TRUE(message) << row.payload;
        EXPECT_EQ(message->kind, WsMessage::Kind::close);
        EXPECT_EQ(message->close, row.close) << row.payload;
    }

    // The relay's stream error aborts the stream's local side.
    send(TunnelFrameKind::HttpRequest, 40, http_head);
    auto aborted_http = rig.take_http(40);
    send(TunnelFrameKind::StreamError, 40, "supporter gone");
    ASSERT_TRUE(aborted_http);
    EXPECT_FALSE(rig.next(*aborted_http));
    {
        std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.aborted, std::vector<std::uint32_t>{40});
    }

    rig.channels.stop.first.send_replace(StopReason::hand_over);
    ASSERT_TRUE(SessionRig::finish(end));
}

// A stream whose local side does not keep up is ended, unread beyond what it holds, and the
// frames behind it go on: its channel holds `http_body_channel_capacity` pieces, and
// `stream_data_room` bytes (one piece of any size while it holds nothing). A control
// message above its limit on the way is refused unread, and the session goes on too.
TEST(TunnelSession, AStreamBeyondItsChannelOrItsRoomIsEndedAndHoldsBackNothing) {
    struct Row {
        const char* what;
        std::vector<std::string> pieces;
        std::size_t delivered;
    };
    std::vector<Row> rows{{"pieces", {}, http_body_channel_capacity},
                          {"bytes", std::vector<std::string>(5, std::string(stream_data_room / 4, 'q')), 4}};
    for (std::size_t i = 0; i <= http_body_channel_capacity; ++i) rows[0].pieces.push_back(std::to_string(i));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SessionRig rig;
        rig.admit_supporters();
        auto end = rig.start();
        rig.register_connection(0);
        auto& relay = *rig.relay;
        const auto id = rig.id_of(0);
        auto body = rig.open_post(4);
        ASSERT_TRUE(body);
        for (const auto& piece : row.pieces)
            ASSERT_TRUE(relay.send_frame(id, frame_of(TunnelFrameKind::HttpBody, 4, piece)));
        const std::string too_long(control_payload_limit, 'e');
        ASSERT_TRUE(relay.send_frame(
            id, frame_of(TunnelFrameKind::Control, 0, R"({"type":"error","message":")" + too_long + "\"}")));
        ASSERT_TRUE(relay.send_frame(id, control_of(control::ViewerCount{3})));
        ASSERT_TRUE(eventually([&] { return rig.snapshot_tx.borrow().active_viewers == 3; }))
            << "the next frame is not held back by the full stream";
        {
            std::lock_guard lock(rig.mutex);
            EXPECT_EQ(rig.aborted, std::vector<std::uint32_t>{4});
        }
        ASSERT_TRUE(eventually([&] {
            for (const auto& m : rig.connection(0).received)
                if (m.frame && m.frame->kind == TunnelFrameKind::StreamError && m.frame->stream_id == 4)
                    return m.frame->payload.text() == "local side not reading";
            return false;
        }));
        for (std::size_t i = 0; i < row.delivered; ++i) EXPECT_EQ(rig.next(*body), row.pieces[i]);
        EXPECT_FALSE(rig.next(*body)) << "the piece that found no room is not delivered";
        body.reset();
        rig.channels.stop.first.send_replace(StopReason::hand_over);
        ASSERT_TRUE(SessionRig::finish(end));
    }
}

// The relay stops reading while a stream has filled the outgoing queue; the user then
// disconnects: what the stream queued before is taken back, so once the relay reads again
// it gets only what was already on its way, then `disconnect_viewers`.
TEST(TunnelSession, AWithdrawalTakesBackWhatStreamsQueuedBeforeIt) {
    SessionRig rig;
    rig.admit_supporters();
    auto end = rig.start();
    rig.register_connection(0);
    auto& relay = *rig.relay;
    const auto id = rig.id_of(0);
    ASSERT_TRUE(rig.open_post(4));
    ASSERT_TRUE(relay.stop_reading(id));
    const std::size_t queued = SessionRig::fill_outgoing(rig.outgoing_queue(), 4, 64 * 1024);
    ASSERT_GT(queued, outgoing_queue_capacity);

    ASSERT_EQ(rig.channels.control.first.try_send(ControlMsg{control::DisconnectViewers{}}), async::TrySend::sent);
    std::this_thread::sleep_for(milliseconds(500));  // time for the session to take it, on a loaded machine too
    ASSERT_TRUE(relay.resume_reading(id));
    ASSERT_TRUE(rig.wait_for_controls(0, [](const auto& c) {
        return std::any_of(c.begin(), c.end(),
                           [](const auto& m) { return std::holds_alternative<control::DisconnectViewers>(m); });
    }));
    std::size_t arrived = 0;
    for (const auto& m : rig.connection(0).received)
        arrived += m.frame && m.frame->kind == TunnelFrameKind::HttpBody && m.frame->stream_id == 4;
    // A few may have slipped into the connection while the relay's last read was under way.
    EXPECT_LE(arrived + outgoing_queue_capacity, queued + 8) << "queued " << queued << ", arrived " << arrived;
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    ASSERT_TRUE(SessionRig::finish(end));
}

// The relay reads nothing while pylk's frames of another stream fill the outgoing queue, and
// overfills a stream's body: the stream is ended at once and the loop goes on, and once the
// relay reads again its stream error arrives, behind what was queued before it.
TEST(TunnelSession, TheStreamErrorOfAnOverfilledStreamIsNotLostToAFullQueue) {
    SessionRig rig;
    rig.admit_supporters();
    auto end = rig.start();
    rig.register_connection(0);
    auto& relay = *rig.relay;
    const auto id = rig.id_of(0);
    auto body = rig.open_post(4);  // never read
    ASSERT_TRUE(body);
    ASSERT_TRUE(rig.open_post(6));
    const OutgoingSender frames = rig.outgoing_queue();
    ASSERT_TRUE(relay.stop_reading(id));
    ASSERT_GT(SessionRig::fill_outgoing(frames, 6, 16 * 1024), outgoing_queue_capacity);
    ASSERT_EQ(frames.try_send(frame_of(TunnelFrameKind::HttpBody, 6, "x")), async::TrySend::full);

    for (std::size_t i = 0; i < http_body_channel_capacity + 1; ++i)
        ASSERT_TRUE(relay.send_frame(id, frame_of(TunnelFrameKind::HttpBody, 4, std::to_string(i))));
    ASSERT_TRUE(relay.send_frame(id, control_of(control::ViewerCount{3})));
    ASSERT_TRUE(eventually([&] { return rig.snapshot_tx.borrow().active_viewers == 3; }))
        << "the loop went on while the queue was full";
    {
        std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.aborted, std::vector<std::uint32_t>{4});
    }

    ASSERT_TRUE(relay.resume_reading(id));
    auto stream_error_at = [](const std::vector<relay::RecordedMessage>& received) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < received.size(); ++i) {
            const auto& frame = received[i].frame;
            if (frame && frame->kind == TunnelFrameKind::StreamError && frame->stream_id == 4) return i;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(relay.wait_until([&](const auto& c) { return stream_error_at(c[0].received).has_value(); }))
        << "the relay never learnt that stream 4 ended";
    const auto received = rig.connection(0).received;
    const std::size_t at = *stream_error_at(received);
    EXPECT_EQ(received[at].frame->payload.text(), "local side not reading");
    std::size_t before = 0, after = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const auto& frame = received[i].frame;
        if (frame && frame->stream_id == 6) (i < at ? before : after) += 1;
    }
    EXPECT_GT(before, outgoing_queue_capacity) << "behind the full queue";
    EXPECT_EQ(after, 0u);
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    ASSERT_TRUE(SessionRig::finish(end));
}

TEST(TunnelSession, ChatArrivesInOrderWhileWatchesToggle) {
    SessionRig rig;
    std::mutex chat_mutex;
    std::vector<std::string> chat;
    rig.config.on_chat = std::make_shared<const std::function<void(ChatMessage)>>([&](ChatMessage m) {
        std::lock_guard lock(chat_mutex);
        chat.push_back(m.id);
    });
    auto end = rig.start();
    rig.register_connection(0);
    constexpr int count = 300;
    std::thread toggler([&] {
        for (int i = 0; i < count; ++i) rig.channels.read_only.first.send_replace(i % 2 == 0);
    });
    for (int i = 0; i < count; ++i) {
        const auto frame = control_of(control::Chat{ChatMessage{std::to_string(i), "supporter", "Eve", "x", 1}});
        while (!rig.relay->send_frame(rig.id_of(0), frame)) std::this_thread::yield();  // its queue was full
    }
    toggler.join();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(chat_mutex);
        return chat.size() == count;
    }));
    for (int i = 0; i < count; ++i) EXPECT_EQ(chat[i], std::to_string(i));
    ASSERT_TRUE(eventually([&] { return rig.last_mode(0) == false; })) << "the last value, false, reached the relay";
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    ASSERT_TRUE(SessionRig::finish(end));
}

TEST(TunnelSession, AFloodingRelayDoesNotHoldUpTheStop) {
    SessionRig rig;
    auto end = rig.start();
    rig.register_connection(0);
    std::atomic<bool> flooding{true};
    std::atomic<int> sent{0};
    std::thread flood([&] {
        const auto frame = control_of(control::HeartbeatAck{1});
        const auto id = rig.id_of(0);
        while (flooding) {
            if (rig.relay->send_frame(id, frame)) ++sent;
            else std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] { return sent > 2000; }));
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    auto result = SessionRig::finish(end);
    flooding = false;
    flood.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, SessionEnd{SessionStopped{}});
}

TEST(TunnelSession, EndsWithoutWaitingForABusyWriterAndClearsTheTable) {
    SessionRig rig;
    rig.admit_supporters();
    auto end = rig.start();
    rig.register_connection(0);
    const auto id = rig.id_of(0);
    std::vector<async::Receiver<WsMessage>> streams;
    for (std::uint32_t stream : {2u, 4u, 6u}) {
        ASSERT_TRUE(rig.relay->send_frame(id, frame_of(TunnelFrameKind::WsOpen, stream, R"({"path_and_query":"/"})")));
        auto rx = rig.take_ws(stream);
        ASSERT_TRUE(rx);
        streams.push_back(std::move(*rx));
    }
    // The relay stops reading and large display lists pile up behind the writer.
    ASSERT_TRUE(rig.relay->stop_reading(id));
    for (std::uint32_t i = 0; i < 24; ++i)
        rig.channels.display.first.send_replace(
            controller::DisplayState{{display(0, std::string(1 << 20, 'a' + i % 26))}, 0});
    rig.channels.stop.first.send_replace(StopReason::hand_over);
    auto result = SessionRig::finish(end);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, SessionEnd{SessionStopped{}});
    for (auto& rx : streams) EXPECT_FALSE(rig.next(rx)) << "the table was cleared: every stream's channel ended";
}

}  // namespace
}  // namespace nimbra::tunnel

namespace nimbra::tunnel {
namespace {

// The PC decides who reaches pylk: without auto-accept or the user's acceptance a stream
// gets "access not granted" and no opener runs; the acceptance passing to the relay opens
// the way; a disconnect closes the open streams and shuts it again.
TEST(TunnelSession, StreamsReachPylkOnlyWithTheUsersConsent) {
    SessionRig rig;
    auto end = rig.start();
    rig.register_connection(0);
    auto& relay = *rig.relay;
    const auto id = rig.id_of(0);
    const std::string http_head = R"({"method":"GET","path_and_query":"/","headers":[]})";
    auto stream_errors = [&] {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        for (const auto& m : rig.connection(0).received)
            if (m.frame && m.frame->kind == TunnelFrameKind::StreamError)
                out.emplace_back(m.frame->stream_id, std::string(m.frame->payload.text()));
        return out;
    };

    ASSERT_TRUE(relay.send_frame(id, frame_of(TunnelFrameKind::HttpRequest, 2, http_head)));
    ASSERT_TRUE(eventually([&] { return stream_errors().size() == 1; }));
    EXPECT_EQ(stream_errors()[0], (std::pair<std::uint32_t, std::string>{2, "access not granted"}));
    {
        std::lock_guard lock(rig.mutex);
        EXPECT_TRUE(rig.http_streams.empty());
    }

    ControlMsg accept{control::SessionDecision{"r1", true}};
    ASSERT_EQ(rig.channels.control.first.try_send(accept), async::TrySend::sent);
    ASSERT_TRUE(rig.wait_for_controls(0, [](const auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const auto& m) { return std::holds_alternative<control::SessionDecision>(m); });
    }));
    ASSERT_TRUE(relay.send_frame(id, frame_of(TunnelFrameKind::HttpRequest, 4, http_head)));
    auto http = rig.take_http(4);
    ASSERT_TRUE(http);

    ControlMsg disconnect{control::DisconnectViewers{}};
    ASSERT_EQ(rig.channels.control.first.try_send(disconnect), async::TrySend::sent);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(rig.mutex);
        return std::find(rig.aborted.begin(), rig.aborted.end(), 4u) != rig.aborted.end();
    }));
    ASSERT_TRUE(relay.send_frame(id, frame_of(TunnelFrameKind::HttpRequest, 6, http_head)));
    ASSERT_TRUE(eventually([&] { return stream_errors().size() == 2; }));
    EXPECT_EQ(stream_errors()[1], (std::pair<std::uint32_t, std::string>{6, "access not granted"}));

    rig.channels.stop.first.send_replace(StopReason::hand_over);
    auto result = SessionRig::finish(end);
    ASSERT_TRUE(result);
}

// Ctrl+Alt+Del locks the PC's console: the relay's request reaches the service only once the
// user let a supporter in.
TEST(TunnelSession, CtrlAltDelFromTheRelayOnlyWithTheUsersConsent) {
    SessionRig rig;
    auto requests = std::make_shared<std::atomic<int>>(0);  // the pool may still run a request after the test
    rig.seams.request_sas = [requests]() -> common::Result<void> {
        ++*requests;
        return {};
    };
    rig.seams.blocking = std::make_shared<common::BlockingPool>(1);
    testing::EventCapture events;
    auto end = rig.start();
    rig.register_connection(0);
    const auto id = rig.id_of(0);
    const auto ignored = [&] {
        auto lines = events.lines();
        return std::count(lines.begin(), lines.end(), "warning ignoring SendSas without the user's consent");
    };
    ASSERT_TRUE(rig.relay->send_frame(id, control_of(control::SendSas{})));
    EXPECT_TRUE(eventually([&] { return ignored() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(requests->load(), 0);

    ControlMsg accept{control::SessionDecision{"r1", true}};
    ASSERT_EQ(rig.channels.control.first.try_send(accept), async::TrySend::sent);
    ASSERT_TRUE(rig.wait_for_controls(0, [](const auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const auto& m) { return std::holds_alternative<control::SessionDecision>(m); });
    }));
    ASSERT_TRUE(rig.relay->send_frame(id, control_of(control::SendSas{})));
    EXPECT_TRUE(eventually([&] { return requests->load() >= 1; }));
    EXPECT_EQ(ignored(), 1);

    rig.channels.stop.first.send_replace(StopReason::hand_over);
    ASSERT_TRUE(SessionRig::finish(end));
    EXPECT_EQ(requests->load(), 1);
}

}  // namespace
}  // namespace nimbra::tunnel
