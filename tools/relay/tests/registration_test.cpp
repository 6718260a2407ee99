// Registration, re-attachment, the scripted answers and the control messages of a PC at our
// relay, with a fake PC written against the tunnel's frame functions.
#include "fake_pc.h"
#include "relay.h"

#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/relay_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <regex>

namespace relay_test {
namespace {

using namespace std::chrono_literals;
using nimbra::relay::RegistrationAnswer;

TEST(RelayRegistration, FreshThenReattachedByANewerConnectionThatReplacesTheOlder) {
    AsyncRuntime rt;
    auto relay = start();
    FakePc first(rt, relay->port());
    const auto fresh = first.register_as(register_msg());
    EXPECT_TRUE(std::regex_match(fresh.session_code, std::regex("[0-9]{6}"))) << fresh.session_code;
    EXPECT_EQ(fresh.viewer_path, "/s/" + fresh.session_code + "/");
    EXPECT_TRUE(std::regex_match(fresh.reconnect_token, std::regex("[0-9a-f]{32}"))) << fresh.reconnect_token;
    EXPECT_EQ(fresh.ttl_secs, 3600u);
    EXPECT_FALSE(fresh.reattached);

    FakePc second(rt, relay->port());
    const auto again = second.register_as(register_msg(fresh.session_id, fresh.reconnect_token));
    EXPECT_TRUE(again.reattached);
    EXPECT_EQ(again.session_id, fresh.session_id);
    EXPECT_EQ(again.session_code, fresh.session_code);
    EXPECT_EQ(again.viewer_path, fresh.viewer_path);
    EXPECT_EQ(again.reconnect_token, fresh.reconnect_token);
    // The older connection is closed: the newer one serves the session.
    auto closed = first.read();
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_FALSE(closed->has_value());
    auto sessions = relay->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].connection, 2u);
    EXPECT_EQ(sessions[0].registrations, 2u);

    // A wrong token, or no identity, gets a session of its own.
    FakePc stranger(rt, relay->port());
    const auto other = stranger.register_as(register_msg(fresh.session_id, std::string(32, '0')));
    EXPECT_FALSE(other.reattached);
    EXPECT_NE(other.session_code, fresh.session_code);
    EXPECT_NE(other.session_id, fresh.session_id);
    EXPECT_EQ(relay->sessions().size(), 2u);
    EXPECT_EQ(relay->sessions()[0].connection, 2u);  // untouched
    ASSERT_TRUE(relay->connections()[2].registered);
    EXPECT_EQ(*relay->connections()[2].registered, other);
}

TEST(RelayRegistration, AnIdentityTheRelayNeverIssuedIsTakenBackOnlyWhenWellFormedAndFree) {
    AsyncRuntime rt;
    struct Case {
        std::string name, session_id;
        bool adopt, reattached;
    };
    const Case cases[] = {
        {"well-formed", "123456.0011223344556677", true, true},
        {"not adopting", "123456.0011223344556677", false, false},
        {"code not six digits", "12345.0011223344556677", true, false},
        {"no random part", "123456.", true, false},
        {"upper-case hex", "123456.00112233445566AA", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayOptions options;
        options.adopt_unknown_sessions = c.adopt;
        auto relay = start(options);
        FakePc pc(rt, relay->port());
        const auto got = pc.register_as(register_msg(c.session_id, "feedface"));
        EXPECT_EQ(got.reattached, c.reattached);
        if (c.reattached) {
            EXPECT_EQ(got.session_code, "123456");
            EXPECT_EQ(got.session_id, c.session_id);
            EXPECT_EQ(got.reconnect_token, "feedface");
            // Taken back, it is a session like any other: a second taker needs the token.
            FakePc thief(rt, relay->port());
            EXPECT_FALSE(thief.register_as(register_msg(c.session_id, "other")).reattached);
        }
    }
}

TEST(RelayRegistration, ScriptedAnswers) {
    AsyncRuntime rt;
    auto relay = start();
    struct Case {
        std::string name;
        RegistrationAnswer answer;
        std::function<void(FakePc&)> check;
    };
    using Kind = RegistrationAnswer::Kind;
    auto answer = [](Kind kind, auto&& fill) {
        RegistrationAnswer a;
        a.kind = kind;
        fill(a);
        return a;
    };
    const auto none = answer(Kind::none, [](auto&) {});
    const auto error = answer(Kind::error, [](auto& a) { a.text = "relay full"; });
    const auto ack = answer(Kind::message, [](auto& a) { a.message = ControlMsg{control::HeartbeatAck{7}}; });
    const auto text = answer(Kind::text, [](auto& a) { a.text = "hello"; });
    const auto body = answer(Kind::frame, [](auto& a) { a.frame = {TunnelFrameKind::HttpBody, 5, SharedBytes("x")}; });
    const auto stream3 = answer(Kind::registered, [](auto& a) { a.stream_id = 3; });
    const auto late = answer(Kind::registered, [](auto& a) { a.delay = 300ms; });
    const Case cases[] = {
        {"none", none,
         [](FakePc& pc) {
             // Nothing comes for the register: the first answer is the heartbeat's.
             pc.send(ControlMsg{control::Heartbeat{}});
             EXPECT_TRUE(std::holds_alternative<control::HeartbeatAck>(pc.control()));
         }},
        {"error", error, [](FakePc& pc) { EXPECT_EQ(pc.control(), ControlMsg{control::Error{"relay full"}}); }},
        {"another variant", ack, [](FakePc& pc) { EXPECT_EQ(pc.control(), ControlMsg{control::HeartbeatAck{7}}); }},
        {"text", text,
         [](FakePc& pc) {
             auto got = pc.read();
             ASSERT_FALSE(got);
             EXPECT_EQ(got.error(), "unexpected text frame on binary tunnel");
         }},
        {"HttpBody first", body,
         [](FakePc& pc) {
             EXPECT_EQ(pc.frame(), (TunnelFrame{TunnelFrameKind::HttpBody, 5, SharedBytes("x")}));
         }},
        {"control on stream 3", stream3,
         [](FakePc& pc) {
             auto f = pc.frame();
             EXPECT_EQ(f.kind, TunnelFrameKind::Control);
             EXPECT_EQ(f.stream_id, 3u);
             auto msg = nimbra::tunnel::parse_tunnel_payload<ControlMsg>(f);
             ASSERT_TRUE(msg);
             EXPECT_TRUE(std::holds_alternative<control::Registered>(*msg));
         }},
        {"after a delay", late,
         [](FakePc& pc) { EXPECT_TRUE(std::holds_alternative<control::Registered>(pc.control())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay->push_registration_answer(c.answer);
        FakePc pc(rt, relay->port());
        pc.send(ControlMsg{register_msg()});
        c.check(pc);
    }
    // One-time answers are used up; a standing one holds for every later register.
    FakePc plain(rt, relay->port());
    EXPECT_FALSE(plain.register_as(register_msg()).reattached);
    relay->set_registration_answer(error);
    for (int i = 0; i < 2; ++i) {
        FakePc pc(rt, relay->port());
        pc.send(ControlMsg{register_msg()});
        EXPECT_EQ(pc.control(), ControlMsg{control::Error{"relay full"}});
    }
}

TEST(RelayControl, RecordsWhatThePcSendsAnswersHeartbeatsAndSendsAnyMessageOnRequest) {
    // Declared before the relay, which prints until it is gone (a tunnel's end included).
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    AsyncRuntime rt;
    auto relay = start();
    relay->on_control([&](const std::string& line) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(line);
    });
    FakePc pc(rt, relay->port());
    pc.register_as(register_msg(std::nullopt, std::nullopt, true));
    EXPECT_TRUE(relay->sessions()[0].auto_accept);

    nimbra::tunnel::ChatMessage chat{"0011223344556677", "customer", "Ana", "hi \"there\"", 42};
    const std::vector<ControlMsg> sent = {
        control::Heartbeat{1, true, std::vector<nimbra::tunnel::DisplayInfo>{}, 0, {}},
        control::UpdateMode{true},
        control::UpdateAutoAccept{false},
        control::SessionDecision{"r1", true},
        control::DisconnectViewers{},
        control::Chat{chat},
        control::CloseSession{},
    };
    for (const auto& m : sent) pc.send(m);
    auto ack = pc.control();
    ASSERT_TRUE(std::holds_alternative<control::HeartbeatAck>(ack));
    EXPECT_GT(std::get<control::HeartbeatAck>(ack).ts_ms, 0u);

    ASSERT_TRUE(relay->wait_until([&](const Records& r) { return r[0].control.size() == sent.size() + 1; }));
    auto record = relay->connections()[0];
    EXPECT_TRUE(std::holds_alternative<control::Register>(record.control[0]));
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(record.control[i + 1], sent[i]) << i;
    // The raw messages are kept too, byte for byte.
    EXPECT_EQ(record.received.back().bytes, nimbra::tunnel::encode_frame(control_frame_of(control::CloseSession{})));
    auto session = relay->sessions()[0];
    EXPECT_FALSE(session.auto_accept);
    EXPECT_TRUE(session.closed);
    {
        std::lock_guard lock(lines_mutex);
        ASSERT_EQ(lines.size(), sent.size() + 1);
        EXPECT_EQ(lines.back(), "connection 1: close_session {\"type\":\"close_session\"}");
        EXPECT_TRUE(lines[6].starts_with("connection 1: chat {\"type\":\"chat\",\"id\":\"0011223344556677\""));
    }

    const std::vector<ControlMsg> requests = {control::ViewerCount{2}, control::Terminate{"bye"},
                                              control::SessionRequest{"r2", "Bo", "bo@example.org"}};
    for (const auto& m : requests) ASSERT_TRUE(relay->send_control(1, m));
    for (const auto& m : requests) EXPECT_EQ(pc.control(), m);
    EXPECT_FALSE(relay->send_control(9, control::ViewerCount{1}));
}

TEST(RelayProgram, KeepsItsPortAcrossARestartReattachesAndLogsControlMessages) {
    AsyncRuntime rt;
    test_support::Process relay({NIMBRA_RELAY, {"--listen", "127.0.0.1:0"}, {}});
    const auto port = port_of(wait_for_stdout_line(relay));
    FakePc pc(rt, port);
    const auto fresh = pc.register_as(register_msg());
    // What the user reads out and where a supporter goes with it, for a script to show.
    const std::string registered_line = "connection 1: registered: session code " + fresh.session_code +
                                        ", viewer path /s/" + fresh.session_code + "/\n";
    EXPECT_TRUE(test_support::eventually([&] {
        return relay.stderr_text().find(registered_line) != std::string::npos;
    })) << relay.stderr_text();
    // Killed with the PC still connected: the port has a connection in TIME_WAIT.
    relay.kill();
    relay.wait_exit(60s);

    const std::string listen = "127.0.0.1:" + std::to_string(port);
    test_support::Process restarted({NIMBRA_RELAY, {"--listen", listen}, {}});
    ASSERT_EQ(port_of(wait_for_stdout_line(restarted)), port) << restarted.stderr_text();
    std::optional<FakePc> back(std::in_place, rt, port);
    const auto again = back->register_as(register_msg(fresh.session_id, fresh.reconnect_token));
    EXPECT_TRUE(again.reattached);
    EXPECT_EQ(again.session_code, fresh.session_code);
    back->send(ControlMsg{control::CloseSession{}});
    EXPECT_TRUE(test_support::eventually([&] {
        return stdout_lines(restarted).find("connection 1: close_session {\"type\":\"close_session\"}\n") !=
               std::string::npos;
    })) << stdout_lines(restarted);
    // The tunnel's end is a line of its own, after the last control message.
    back.reset();
    const std::string ended = "connection 1: tunnel_ended {\"session_id\":\"" + fresh.session_id + "\",\"why\":\"";
    EXPECT_TRUE(test_support::eventually([&] {
        const auto out = stdout_lines(restarted);
        const auto at = out.find(ended);
        return at != std::string::npos && out.find('\n', at) != std::string::npos && out.find("close_session") < at;
    })) << stdout_lines(restarted);
    expect_polite_stop(restarted);
}

// The program's one way in for tests: lines on standard input send a control message to a
// connection or to the PC serving a code, as a supporter's request would; a line that cannot
// be delivered says why and sends nothing. Nothing of it is reachable over the network.
TEST(RelayProgram, CommandsSendAControlMessageToAConnectionOrToThePcOfACode) {
    AsyncRuntime rt;
    test_support::RelayProcess relay(NIMBRA_RELAY, 0);
    FakePc pc(rt, relay.port());
    const auto registered = pc.register_as(register_msg());
    const std::string code = registered.session_code;
    const std::string sas = R"({"type":"send_sas"})";
    struct Case {
        std::string line;
        bool sent;
        std::string answer;  // its beginning
    };
    const Case cases[] = {
        {"control 1 " + sas, true, "sent to connection 1"},
        {"session " + code + R"( {"type":"trigger_update"})", true, "sent to connection 1"},
        {R"(control 1 {"type":"no_such_message"})", false, "not a control message: "},
        {"control 1 send_sas", false, "not a control message: "},
        {"control 1", false, "usage: "},
        {"control x " + sas, false, "usage: "},
        {"control 1x " + sas, false, "usage: "},
        {"control 9 " + sas, false, "connection 9 cannot take it"},
        {"session 000000x " + sas, false, "no PC serves session 000000x"},
        {"terminate 1 " + sas, false, "unknown command: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string answer;
        EXPECT_EQ(relay.command(c.line, &answer), c.sent) << answer;
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    }
    // The two that were sent, in order, and nothing else before the answer to a heartbeat.
    EXPECT_EQ(pc.control(), ControlMsg{control::SendSas{}});
    EXPECT_EQ(pc.control(), ControlMsg{control::TriggerUpdate{}});
    pc.send(ControlMsg{control::Heartbeat{}});
    EXPECT_TRUE(std::holds_alternative<control::HeartbeatAck>(pc.control()));

    // A session its PC has closed has nobody to send to.
    pc.send(ControlMsg{control::CloseSession{}});
    ASSERT_TRUE(relay.logged("close_session"));
    EXPECT_FALSE(relay.command("session " + code + " " + sas));
    // No route over HTTP does what the commands do.
    EXPECT_EQ(test_support::http_request(relay.port(), "POST", "/test/control/" + code, {}, sas).status, 404u);
#ifdef _WIN32
    relay.process().kill();  // the orderly stop is a Ctrl+Break, carried only by a console the test run lacks
#else
    relay.process().signal(SIGTERM);
    EXPECT_EQ(relay.process().wait_exit(60s), 0);
#endif
}

}  // namespace
}  // namespace relay_test
