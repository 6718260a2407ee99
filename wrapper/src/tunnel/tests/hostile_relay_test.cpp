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
#include "tunnel/tests/fake_local_server.h"
#include "tunnel/tests/session_support.h"

#include <gtest/gtest.h>

#include <chrono>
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
        case K::WsClose: return true;
        default: return false;
    }
}

struct HostileRelayRig {
    HostileRelayRig() {
        auto started = relay::Relay::start({});
        EXPECT_TRUE(started) << started.error();
        relay = std::move(started).value();
        config.relay_url = relay->tunnel_url();
        config.local_target = std::make_shared<controller::LocalTarget>("secret", pylk.port());
        run = runtime.spawn(run_tunnel(config, channels.stop.second, std::optional<controller::SnapshotSender>(snapshot_tx),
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
    void send(std::uint64_t id, K kind, std::uint32_t stream, std::string payload) {
        ASSERT_TRUE(relay->send_frame(id, TunnelFrame{kind, stream, SharedBytes(std::move(payload))}));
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
        send(id, K::WsOpen, stream, ws_head);
        const std::size_t opened = frames_of(id, stream).size();
        ASSERT_TRUE(eventually([&] { return frames_of(id, stream, 0).size() > opened; }));
        send(id, K::WsText, stream, "stream");
        ASSERT_TRUE(eventually([&] {
            const auto frames = frames_of(id, stream);
            return !frames.empty() && frames.back().kind == K::WsText;
        }));
    }
    std::size_t open_local_websockets() const {
        std::size_t open = 0;
        for (const auto& ws : pylk.websockets()) open += !ws.closed;
        return open;
    }
    std::uint64_t shown_viewers() const { return snapshot_tx.borrow().active_viewers; }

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

}  // namespace
}  // namespace nimbra::tunnel
