// The whole tunnel run (`run_tunnel`) against a relay that speaks the tunnel's messages but
// plays them as an attacker would: our relay in process, driven frame by frame, with a local
// server that streams as pylk does. What the PC's user decides must hold whatever the relay
// sends: a withdrawal ends every local connection, a re-attached connection keeps the
// supporters let in, and the PC shows a viewer that the relay does not report.
#include "controller/controller.h"
#include "relay.h"
#include "support/async_runtime.h"
#include "tunnel/control_json.h"
#include "tunnel/reconnect.h"
#include "tunnel/session.h"
#include "tunnel/tests/fake_local_server.h"
#include "tunnel/tests/session_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace nimbra::tunnel {
namespace {

using controller::SessionSnapshot;
using controller::StopReason;
using test_support::eventually;
using K = TunnelFrameKind;

const std::string ws_head = R"({"path_and_query":"/ws","subprotocols":[]})";
const std::string http_head = R"({"method":"GET","path_and_query":"/","headers":[]})";

bool carries_pylks_bytes(const TunnelFrame& frame) {
    switch (frame.kind) {
        case K::HttpResponse:
        case K::HttpBody:
        case K::HttpEnd:
        case K::WsOpened:
        case K::WsText:
        case K::WsBinary:
        case K::WsClose:
            return true;
        default:
            return false;
    }
}

// When each message of the PC reached the relay, in order: enough to tell what of pylk's
// came after the user withdrew access, and when the withdrawal itself arrived.
struct Arrival {
    std::chrono::steady_clock::time_point at;
    K kind = K::Control;
    std::uint32_t stream = 0;
    bool withdrawal = false;  // the controller's `disconnect_viewers`
};

struct HostileRelayRig {
    explicit HostileRelayRig(relay::RelayOptions options = {}, controller::ChatCallback on_chat = nullptr) {
        auto started = relay::Relay::start(std::move(options));
        EXPECT_TRUE(started) << started.error();
        relay = std::move(started).value();
        relay->on_message([this](std::uint64_t, const relay::RecordedMessage& m) {
            if (!m.frame) return;
            Arrival arrival{std::chrono::steady_clock::now(), m.frame->kind, m.frame->stream_id, false};
            if (m.frame->kind == K::Control) {
                auto message = read_control_msg(m.frame->payload.text());
                arrival.withdrawal = message && std::holds_alternative<control::DisconnectViewers>(*message);
            }
            std::lock_guard lock(arrivals_lock);
            arrivals.push_back(arrival);
        });
        config.relay_url = relay->tunnel_url();
        config.local_target = std::make_shared<controller::LocalTarget>("secret", pylk.port());
        config.on_chat = std::move(on_chat);
        run = runtime.spawn(run_tunnel(config, channels.stop.second, controller::snapshot_listener(snapshot_tx),
                                       std::move(channels.control.second)));
    }
    ~HostileRelayRig() {
        channels.stop.first.send_replace(StopReason::hand_over);
        EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }

    // The id of the `index`th tunnel connection, once the relay has answered its register.
    std::uint64_t registered(std::size_t index) {
        // The first heartbeat follows the registration, once the session reads the relay's frames.
        EXPECT_TRUE(relay->wait_until([&](const auto& c) {
            if (c.size() <= index) return false;
            for (const auto& m : c[index].control)
                if (std::holds_alternative<control::Heartbeat>(m)) return true;
            return false;
        }));
        return relay->connections().at(index).id;
    }
    // Not inside the relay's `wait_until`, which holds the lock that `connections` takes.
    relay::ConnectionRecord record(std::uint64_t id) const {
        for (auto& c : relay->connections())
            if (c.id == id) return c;
        return {};
    }
    // A frame from the relay. The relay's queue to the PC may still be full from a flood
    // (on a loaded machine the test puts faster than the relay writes): the frame is offered
    // again until the queue takes it.
    void send(std::uint64_t id, K kind, std::uint32_t stream, std::string payload) {
        const TunnelFrame frame{kind, stream, SharedBytes(std::move(payload))};
        ASSERT_TRUE(offered([&] { return relay->send_frame(id, frame); }))
            << "the relay's queue to connection " << id << " stayed full, or the connection is gone";
    }
    // Whether `put` succeeded within the limit, tried again every millisecond.
    template <class Put>
    static bool offered(Put put) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!put()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // A GET of "/" with its (empty) body ended, as the relay sends one.
    void get(std::uint64_t id, std::uint32_t stream) {
        send(id, K::HttpRequest, stream, http_head);
        send(id, K::HttpEnd, stream, "");
    }
    // Frames of `stream` the PC sent on connection `id`, from position `from` of its record on.
    std::vector<TunnelFrame> frames_of(std::uint64_t id, std::uint32_t stream, std::size_t from = 0) const {
        std::vector<TunnelFrame> out;
        const auto received = record(id).received;
        for (std::size_t i = from; i < received.size(); ++i)
            if (received[i].frame && received[i].frame->stream_id == stream) out.push_back(*received[i].frame);
        return out;
    }
    bool got(std::uint64_t id, std::uint32_t stream, K kind, std::size_t at_least = 1) const {
        return eventually([&] {
            std::size_t n = 0;
            for (const auto& f : frames_of(id, stream)) n += f.kind == kind;
            return n >= at_least;
        });
    }
    // The controller's message, and the relay having read it.
    template <class M>
    void controller_sends(std::uint64_t id, M message) {
        ASSERT_EQ(channels.control.first.try_send(ControlMsg{message}), async::TrySend::sent);
        ASSERT_TRUE(eventually([&] {
            for (const auto& m : record(id).control)
                if (std::holds_alternative<M>(m)) return true;
            return false;
        }));
    }
    // Where the controller's message `M` stands among the frames the relay read.
    template <class M>
    std::size_t position_of(std::uint64_t id) const {
        const auto received = record(id).received;
        for (std::size_t i = 0; i < received.size(); ++i) {
            if (!received[i].frame || received[i].frame->kind != K::Control) continue;
            auto message = read_control_msg(received[i].frame->payload.text());
            if (message && std::holds_alternative<M>(*message)) return i;
        }
        ADD_FAILURE() << "not received";
        return received.size();
    }
    // An open local WebSocket on `stream` that pylk keeps sending on.
    void open_streaming(std::uint64_t id, std::uint32_t stream) {
        const std::size_t opened = arrived(K::WsOpened, stream);
        send(id, K::WsOpen, stream, ws_head);
        ASSERT_TRUE(eventually([&] { return arrived(K::WsOpened, stream) > opened; }));
        const std::size_t ticks = arrived(K::WsText, stream);
        send(id, K::WsText, stream, "stream");
        ASSERT_TRUE(eventually([&] { return arrived(K::WsText, stream) > ticks; }));
    }
    std::size_t open_local_websockets() const {
        std::size_t open = 0;
        for (const auto& ws : pylk.websockets()) open += !ws.closed;
        return open;
    }
    std::uint64_t shown_viewers() const { return snapshot_tx.borrow().active_viewers; }

    void send_control(std::uint64_t id, const ControlMsg& message) {
        ASSERT_TRUE(offered([&] { return relay->send_control(id, message); }))
            << "the relay's queue to connection " << id << " stayed full, or the connection is gone";
    }
    // A plain GET on a new stream is answered: the session still carries the relay's frames.
    bool answers_a_new_request(std::uint64_t id, std::uint32_t stream) {
        send(id, K::HttpRequest, stream, http_head);
        send(id, K::HttpEnd, stream, "");
        if (::testing::Test::HasFatalFailure()) return false;  // the request never left the relay
        return eventually([&] { return arrived(K::HttpEnd, stream) > 0; }, std::chrono::seconds(20));
    }
    std::size_t arrived(K kind, std::uint32_t stream) {
        std::lock_guard lock(arrivals_lock);
        return std::count_if(arrivals.begin(), arrivals.end(),
                             [&](const Arrival& a) { return a.kind == kind && a.stream == stream; });
    }

    // The user presses "Trennen": `disconnect_viewers` must reach the relay at once, and
    // nothing of pylk's may follow it. The figure for "at once" is generous, for a loaded
    // machine; a session that does not hear the user misses it by far.
    void user_disconnects_and_nothing_follows(const char* situation) {
        SCOPED_TRACE(situation);
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_EQ(channels.control.first.try_send(ControlMsg{control::DisconnectViewers{}}), async::TrySend::sent);
        std::optional<std::chrono::steady_clock::time_point> withdrawn;
        eventually(
            [&] {
                std::lock_guard lock(arrivals_lock);
                for (const auto& a : arrivals)
                    if (a.withdrawal) withdrawn = a.at;
                return withdrawn.has_value();
            },
            std::chrono::seconds(5));
        ASSERT_TRUE(withdrawn) << "disconnect_viewers never reached the relay";
        EXPECT_LT(*withdrawn - pressed, withdrawal_limit) << "disconnect_viewers was late";
        // Long enough for pylk's next messages (its stream ticks every 10 ms), had any stream
        // been left running.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::size_t after = 0;
        std::lock_guard lock(arrivals_lock);
        for (const auto& a : arrivals) after += a.at > *withdrawn && a.stream != 0 && carries_pylks_bytes_kind(a.kind);
        EXPECT_EQ(after, 0u) << "frames of pylk's after the withdrawal";
    }
    static bool carries_pylks_bytes_kind(K kind) { return carries_pylks_bytes(TunnelFrame{kind, 1, {}}); }
    static constexpr std::chrono::milliseconds withdrawal_limit{1000};

    std::mutex arrivals_lock;
    std::vector<Arrival> arrivals;
    test_support::AsyncRuntime runtime;
    std::unique_ptr<relay::Relay> relay;
    testing::FakeLocalServer pylk;
    controller::SessionChannels channels = controller::open_session_channels(false, false, {});
    controller::TunnelConfig config = testing::config_over(channels);
    async::WatchSender<SessionSnapshot> snapshot_tx = async::make_watch(SessionSnapshot{}).first;
    std::future<common::Result<void>> run;
};

// The relay opens three WebSockets to pylk after the user accepted, then takes two of them
// out of the PC's table (a 0x13 on one, a second 0x20 under an id in use), and the user
// disconnects the supporters: not one byte of pylk's reaches the relay after that, and every
// local connection ends.
TEST(HostileRelay, AfterTheUserDisconnectsNothingOfPylksReachesTheRelay) {
    HostileRelayRig rig;
    const auto id = rig.registered(0);
    rig.controller_sends(id, control::SessionDecision{"r1", true});
    for (std::uint32_t stream : {1u, 2u, 3u}) rig.open_streaming(id, stream);

    rig.send(id, K::HttpEnd, 1, "");
    rig.open_streaming(id, 2);  // the same id again: the older stream 2 is no longer the table's
    ASSERT_TRUE(eventually([&] { return rig.pylk.websockets().size() == 4; }));

    rig.controller_sends(id, control::DisconnectViewers{});
    const std::size_t withdrawn = rig.position_of<control::DisconnectViewers>(id);
    EXPECT_TRUE(eventually([&] { return rig.open_local_websockets() == 0; })) << "every local connection ended";
    // Long enough for pylk's next messages, had any stream been left running.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (std::uint32_t stream : {1u, 2u, 3u}) {
        std::size_t leaked = 0;
        for (const auto& frame : rig.frames_of(id, stream, withdrawn + 1)) leaked += carries_pylks_bytes(frame);
        EXPECT_EQ(leaked, 0u) << "stream " << stream;
    }
    EXPECT_EQ(rig.shown_viewers(), 0u);

    // New streams are refused until the user lets someone in again.
    rig.send(id, K::WsOpen, 9, ws_head);
    ASSERT_TRUE(rig.got(id, 9, K::StreamError));
    EXPECT_EQ(rig.frames_of(id, 9).at(0).payload.text(), "access not granted");
    EXPECT_EQ(rig.pylk.websockets().size(), 4u);
}

// The relay's close of a stream whose local side never answers it, then its stream error:
// the stream ends at once, and a withdrawal still finds every stream.
TEST(HostileRelay, AClosedStreamStillEndsOnTheRelaysErrorAndOnAWithdrawal) {
    HostileRelayRig rig;
    const auto id = rig.registered(0);
    rig.controller_sends(id, control::SessionDecision{"r1", true});
    rig.open_streaming(id, 1);
    rig.open_streaming(id, 2);
    rig.send(id, K::WsClose, 1, R"({"code":1000,"reason":"bye"})");
    rig.send(id, K::StreamError, 1, "supporter gone");
    EXPECT_TRUE(eventually([&] { return rig.open_local_websockets() == 1; }, std::chrono::seconds(3)))
        << "the stream error ended the stream waiting for its close answer";

    rig.send(id, K::WsClose, 2, "");
    rig.controller_sends(id, control::DisconnectViewers{});
    EXPECT_TRUE(eventually([&] { return rig.open_local_websockets() == 0; }, std::chrono::seconds(3)))
        << "the withdrawal ended the stream waiting for its close answer";
}

// The relay reports no supporter while its WebSockets reach pylk: the PC shows them all the
// same; the larger count of the two is shown.
TEST(HostileRelay, TheShownViewerCountIsNeverBelowTheTunnelsOwnViewerStreams) {
    HostileRelayRig rig;
    const auto id = rig.registered(0);
    rig.controller_sends(id, control::SessionDecision{"r1", true});
    ASSERT_TRUE(rig.relay->send_control(id, control::ViewerCount{0}));
    rig.open_streaming(id, 1);
    rig.send(id, K::WsOpen, 2, ws_head);
    ASSERT_TRUE(rig.got(id, 2, K::WsOpened));
    EXPECT_TRUE(eventually([&] { return rig.shown_viewers() == 2; }));

    ASSERT_TRUE(rig.relay->send_control(id, control::ViewerCount{0}));
    ASSERT_TRUE(rig.relay->send_control(id, control::ViewerCount{5}));
    EXPECT_TRUE(eventually([&] { return rig.shown_viewers() == 5; })) << "the relay's count when it is larger";
    ASSERT_TRUE(rig.relay->send_control(id, control::ViewerCount{0}));
    EXPECT_TRUE(eventually([&] { return rig.shown_viewers() == 2; }));

    rig.send(id, K::WsClose, 2, R"({"code":1000,"reason":""})");  // answered by the local side
    ASSERT_TRUE(rig.got(id, 2, K::WsClose));
    EXPECT_TRUE(eventually([&] { return rig.shown_viewers() == 1; }));
    rig.controller_sends(id, control::DisconnectViewers{});
    EXPECT_TRUE(eventually([&] { return rig.shown_viewers() == 0; }));
}

// The connection breaks after the user let a supporter in; the relay re-attaches the next
// one to the session: the supporter keeps access, nobody is asked again. A fresh
// registration (a new session) starts closed.
TEST(HostileRelay, AReattachedConnectionKeepsTheSupporterLetIn) {
    HostileRelayRig rig;
    const auto first = rig.registered(0);
    rig.controller_sends(first, control::SessionDecision{"r1", true});
    rig.get(first, 1);
    ASSERT_TRUE(rig.got(first, 1, K::HttpEnd));

    ASSERT_TRUE(rig.relay->drop_tcp(first));
    const auto second = rig.registered(1);
    ASSERT_TRUE(rig.record(second).registered->reattached);
    rig.get(second, 1);
    ASSERT_TRUE(eventually([&] { return !rig.frames_of(second, 1).empty(); }));
    EXPECT_EQ(rig.frames_of(second, 1).at(0).kind, K::HttpResponse) << rig.frames_of(second, 1).at(0).payload.text();

    relay::RegistrationAnswer fresh;
    fresh.kind = relay::RegistrationAnswer::Kind::message;
    fresh.message = control::Registered{"S-new", "654321", "T-new", "/s/654321/", 3600, false};
    rig.relay->push_registration_answer(fresh);
    ASSERT_TRUE(rig.relay->drop_tcp(second));
    const auto third = rig.registered(2);
    rig.get(third, 1);
    ASSERT_TRUE(rig.got(third, 1, K::StreamError));
    EXPECT_EQ(rig.frames_of(third, 1).at(0).payload.text(), "access not granted");
    EXPECT_EQ(rig.pylk.requests().size(), 2u);
}

relay::RelayOptions lean_relay() {
    relay::RelayOptions options;
    options.record_stream_frames = false;  // the bulk of these floods need not be kept
    return options;
}

// A thread that has the relay send message after message (`send(n)` for n = 0, 1, ...) until
// stopped, yielding whenever the relay's queue is full. Stopped on every way out of a test,
// a failed assertion included.
class RelayFlood {
public:
    explicit RelayFlood(std::function<bool(std::uint64_t)> send)
        : thread_([this, send = std::move(send)] {
              for (std::uint64_t n = 0; flooding_; ++n)
                  if (!send(n)) std::this_thread::yield();
          }) {}
    RelayFlood(const RelayFlood&) = delete;
    RelayFlood& operator=(const RelayFlood&) = delete;
    ~RelayFlood() { stop(); }

    void stop() {
        flooding_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> flooding_{true};
    std::thread thread_;
};

// The relay floods harmless frames while the user accepts and chats, then goes quiet: the
// user's disconnect must not wait for the relay's next frame.
TEST(HostileRelay, TheUsersDisconnectIsHeardWhenTheRelayGoesQuietAfterAFlood) {
    HostileRelayRig rig;
    const auto id = rig.registered(0);
    rig.controller_sends(id, control::SessionDecision{"r1", true});
    rig.open_streaming(id, 1);  // pylk's "video"

    RelayFlood flood([&](std::uint64_t n) { return rig.relay->send_control(id, control::HeartbeatAck{n}); });
    for (int i = 0; i < 200; ++i) {
        const ControlMsg chat{control::Chat{ChatMessage{"m" + std::to_string(i), "customer", "Anwender", "Hallo", 1}}};
        while (rig.channels.control.first.try_send(chat) != async::TrySend::sent) std::this_thread::yield();
    }
    ASSERT_TRUE(eventually([&] {
        const auto control = rig.record(id).control;
        return std::count_if(control.begin(), control.end(),
                             [](const ControlMsg& m) { return std::holds_alternative<control::Chat>(m); }) == 200;
    }));
    flood.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the relay is quiet now

    rig.user_disconnects_and_nothing_follows("after a flood");
    EXPECT_TRUE(eventually([&] { return rig.open_local_websockets() == 0; }));
}

// A request body that pylk does not read (its long poll holds the request), bigger than the
// stream's buffer: the stream is ended, not waited for; every other stream and the user's
// decisions go on.
TEST(HostileRelay, ABodyThePylkDoesNotReadEndsItsStreamAndHoldsNothingElse) {
    HostileRelayRig rig(lean_relay());
    const auto id = rig.registered(0);
    rig.controller_sends(id, control::SessionDecision{"r1", true});
    rig.open_streaming(id, 1);

    constexpr std::size_t chunks = 100;
    const std::string chunk(1024 * 1024, 'b');
    rig.send(id, K::HttpRequest, 3,
             R"({"method":"GET","path_and_query":"/wait?idle=600000&timeout=600000","headers":[["content-length",")" +
                 std::to_string(chunks * chunk.size()) + R"("]]})");
    for (std::size_t i = 0; i < chunks; ++i) rig.send(id, K::HttpBody, 3, chunk);

    ASSERT_TRUE(rig.answers_a_new_request(id, 5)) << "the session still carries other streams";
    // Queued when the session took the chunk that found no room, before it read the next
    // request, however full the queue was with pylk's stream.
    EXPECT_EQ(rig.arrived(K::StreamError, 3), 1u) << "the relay learns that the stream ended";
    rig.user_disconnects_and_nothing_follows("a body pylk does not read");
}

// Messages for a WebSocket whose upgrade pylk still holds, more than the stream's buffer:
// the same.
TEST(HostileRelay, MessagesForAWebSocketPylkHasNotOpenedEndItsStreamAndHoldNothingElse) {
    HostileRelayRig rig(lean_relay());
    const auto id = rig.registered(0);
    rig.controller_sends(id, control::SessionDecision{"r1", true});
    rig.open_streaming(id, 1);

    rig.send(id, K::WsOpen, 7, R"({"path_and_query":"/hold-upgrade","subprotocols":[]})");
    ASSERT_TRUE(eventually([&] { return rig.pylk.websockets().size() == 2; }));
    for (int i = 0; i < 300; ++i) rig.send(id, K::WsText, 7, "m" + std::to_string(i));

    ASSERT_TRUE(rig.answers_a_new_request(id, 9)) << "the session still carries other streams";
    EXPECT_EQ(rig.arrived(K::StreamError, 7), 1u) << "the relay learns that the stream ended";
    EXPECT_TRUE(eventually([&] { return rig.pylk.websockets().at(1).closed; })) << "the held upgrade is closed";
    rig.user_disconnects_and_nothing_follows("messages for a held upgrade");
}

// Chat floods from the relay, before anyone was let in and while a supporter watches: the
// chat list stays small, every message is the supporter's whatever it claims, and the
// user's disconnect still goes out at once.
TEST(HostileRelay, AChatFloodStaysSmallIsNeverTheUsersOwnAndHoldsUpNothing) {
    auto ctl = controller::new_controller("ws://127.0.0.1:9/tunnel", false, [] {
        controller::ControllerEnvironment env;
        env.is_elevated = [] { return false; };
        env.enumerate_displays = [] { return std::vector<controller::DisplayInfo>{}; };
        return env;
    }());
    HostileRelayRig rig(lean_relay(), controller::make_on_chat(ctl));
    const auto id = rig.registered(0);

    // Above the control messages' limit: refused unread. Within it but longer than a chat
    // message may be: filed, cut.
    rig.send_control(id, control::Chat{ChatMessage{"huge", "customer", "Anwender", std::string(8 << 20, 'x'), 1}});
    const std::string big(control_payload_limit / 2, 'x');
    for (int i = 0; i < 3; ++i)
        rig.send_control(id, control::Chat{ChatMessage{"big" + std::to_string(i), "customer", "Anwender", big, 1}});
    ASSERT_TRUE(eventually([&] { return ctl.get_chat().size() == 3; }));
    for (const auto& m : ctl.get_chat()) {
        EXPECT_NE(m.id, "huge");
        EXPECT_LE(m.text.size(), controller::chat_text_limit);
        EXPECT_EQ(m.sender_role, "supporter") << "drawn as the user's own otherwise";
    }

    rig.controller_sends(id, control::SessionDecision{"r1", true});
    rig.open_streaming(id, 1);
    const std::string text(64 * 1024, 'y');
    RelayFlood flood([&](std::uint64_t n) {
        return rig.relay->send_control(id,
                                       control::Chat{ChatMessage{"f" + std::to_string(n), "customer", "A", text, 1}});
    });
    ASSERT_TRUE(eventually([&] { return ctl.get_chat().size() == controller::chat_capacity; }));
    rig.user_disconnects_and_nothing_follows("a chat flood");
    flood.stop();
    std::size_t held = 0;
    for (const auto& m : ctl.get_chat()) held += m.text.size() + m.sender_name.size() + m.id.size();
    EXPECT_LE(held, controller::chat_capacity *
                        (controller::chat_text_limit + controller::chat_name_limit + controller::chat_id_limit));
}

}  // namespace
}  // namespace nimbra::tunnel
