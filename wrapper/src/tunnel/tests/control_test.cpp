#include "tunnel/control_json.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::tunnel {
namespace {

using namespace control;

const DisplayInfo left{1, 1, "Links", 1280, 1024, -1280, -200, false};
const DisplayInfo main_display{0, 0, "Haupt", 1920, 1080, 0, 0, true};
const std::string left_json =
    R"({"id":1,"index":1,"name":"Links","width":1280,"height":1024,"x":-1280,"y":-200,"is_primary":false})";
const std::string main_json =
    R"({"id":0,"index":0,"name":"Haupt","width":1920,"height":1080,"x":0,"y":0,"is_primary":true})";
const ChatMessage hello{"0123456789abcdef", "customer", "Ann", "Hallo", 1700000000123};

Register first_register() {
    Register r;
    r.read_only = false;
    r.hostname = "pc-1";
    r.os = "windows";
    r.auto_accept = true;
    r.client_version = "0.5.2";
    r.os_version = "Debian 12";
    r.username = "ann";
    r.run_mode = "user";
    return r;
}

std::string written(const ControlMsg& m) {
    auto frame = control_frame(m);
    EXPECT_TRUE(frame) << alternate(frame.error_value());
    if (!frame) return {};
    EXPECT_EQ(frame->kind, TunnelFrameKind::Control);
    EXPECT_EQ(frame->stream_id, 0u);
    return std::string(frame->payload.text());
}

TEST(ControlMessages, WriteTheTagFirstThenEveryFieldInOrder) {
    Register again = first_register();
    again.reconnect_session_id = "s-1";
    again.reconnect_token = "t";
    again.device_id = "dev";
    again.displays = {main_display, left};
    again.selected_display = 1;
    again.elevated = true;
    again.local_ip = "10.0.0.2";
    again.quality_preset = QualityPreset::low_bandwidth;
    const std::pair<ControlMsg, std::string> cases[] = {
        {first_register(),
         R"({"type":"register","reconnect_session_id":null,"reconnect_token":null,"read_only":false,"hostname":"pc-1",)"
         R"("device_id":null,"os":"windows","displays":[],"selected_display":0,"elevated":false,"auto_accept":true,)"
         R"("client_version":"0.5.2","os_version":"Debian 12","username":"ann","run_mode":"user","local_ip":"",)"
         R"("quality_preset":"sharp"})"},
        {again,
         R"({"type":"register","reconnect_session_id":"s-1","reconnect_token":"t","read_only":false,"hostname":"pc-1",)"
         R"("device_id":"dev","os":"windows","displays":[)" +
             main_json + "," + left_json +
             R"(],"selected_display":1,"elevated":true,"auto_accept":true,"client_version":"0.5.2",)"
             R"("os_version":"Debian 12","username":"ann","run_mode":"user","local_ip":"10.0.0.2",)"
             R"("quality_preset":"low_bandwidth"})"},
        {Registered{"s-1", "123-456", "tok", "/v/s-1", 3600, true},
         R"({"type":"registered","session_id":"s-1","session_code":"123-456","reconnect_token":"tok",)"
         R"("viewer_path":"/v/s-1","ttl_secs":3600,"reattached":true})"},
        {Heartbeat{0, false, std::vector<DisplayInfo>{left}, 1, QualityPreset::balanced},
         R"({"type":"heartbeat","ts_ms":0,"read_only":false,"displays":[)" + left_json +
             R"(],"selected_display":1,"quality_preset":"balanced"})"},
        {Heartbeat{5, {}, {}, {}, {}},
         R"({"type":"heartbeat","ts_ms":5,"read_only":null,"displays":null,"selected_display":null,)"
         R"("quality_preset":null})"},
        {HeartbeatAck{18446744073709551615u}, R"({"type":"heartbeat_ack","ts_ms":18446744073709551615})"},
        {ViewerCount{2}, R"({"type":"viewer_count","active":2})"},
        {UpdateMode{true}, R"({"type":"update_mode","read_only":true})"},
        {UpdateAutoAccept{false}, R"({"type":"update_auto_accept","auto_accept":false})"},
        {UpdateDisplays{{}, 0}, R"({"type":"update_displays","displays":[],"selected_display":0})"},
        {UpdateQuality{QualityPreset::sharp}, R"({"type":"update_quality","preset":"sharp"})"},
        {SessionRequest{"r1", "Sam", ""},
         R"({"type":"session_request","request_id":"r1","supporter_name":"Sam","supporter_email":""})"},
        {SessionDecision{"r1", true}, R"({"type":"session_decision","request_id":"r1","accepted":true})"},
        {DisconnectViewers{}, R"({"type":"disconnect_viewers"})"},
        {SelectDisplay{3}, R"({"type":"select_display","index":3})"},
        {SelectQuality{QualityPreset::low_bandwidth}, R"({"type":"select_quality","preset":"low_bandwidth"})"},
        {RequestElevation{}, R"({"type":"request_elevation"})"},
        {TriggerUpdate{}, R"({"type":"trigger_update"})"},
        {Chat{hello}, R"({"type":"chat","id":"0123456789abcdef","sender_role":"customer","sender_name":"Ann",)"
                      R"("text":"Hallo","ts_ms":1700000000123})"},
        {SendSas{}, R"({"type":"send_sas"})"},
        {CloseSession{}, R"({"type":"close_session"})"},
        {Terminate{"expired"}, R"({"type":"terminate","reason":"expired"})"},
        {control::Error{"nope"}, R"({"type":"error","message":"nope"})"},
    };
    std::vector<bool> seen(std::variant_size_v<ControlMsg>, false);
    for (const auto& [message, golden] : cases) {
        SCOPED_TRACE(golden);
        seen[message.index()] = true;
        EXPECT_EQ(written(message), golden);
        // The reader takes back what the writer wrote.
        auto back = read_control_msg(golden);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, message);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 21);
}

TEST(ControlMessages, EscapedTextsSurviveWriteAndRead) {
    const std::string nasty = "q\"b\\t\tc\x01n\nr\r\xc3\xa9";
    Register reg = first_register();
    reg.reconnect_session_id = nasty;
    reg.hostname = nasty;
    reg.username = nasty;
    reg.displays = {DisplayInfo{0, 0, nasty, 1, 1, -1, 0, true}};
    const ControlMsg all[] = {
        reg,
        Registered{nasty, nasty, nasty, nasty, 1, false},
        Heartbeat{1, true, std::vector<DisplayInfo>{DisplayInfo{2, 2, nasty, 3, 4, -5, -6, false}}, 2,
                  QualityPreset::low_bandwidth},
        UpdateDisplays{{DisplayInfo{0, 0, nasty, 1, 1, 0, 0, true}}, 0},
        SessionRequest{nasty, nasty, nasty},
        SessionDecision{nasty, false},
        Chat{ChatMessage{nasty, nasty, nasty, nasty, 9}},
        Terminate{nasty},
        control::Error{nasty},
    };
    for (const auto& m : all) {
        const std::string text = written(m);
        SCOPED_TRACE(text);
        EXPECT_NE(text.find(R"(q\"b\\t\tc\u0001n\nr\r)"
                            "\xc3\xa9"),
                  std::string::npos);
        auto back = read_control_msg(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m);
    }
    std::string out;
    common::json::Writer w(out);
    write_chat_message(hello, w);
    EXPECT_EQ(out, R"({"id":"0123456789abcdef","sender_role":"customer","sender_name":"Ann","text":"Hallo",)"
                   R"("ts_ms":1700000000123})");
}

std::string deep_extra(int levels) {
    // `levels` arrays inside the message object: levels + 1 open at the deepest point.
    return R"({"type":"viewer_count","active":1,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

struct ReadCase {
    std::string payload;
    std::optional<ControlMsg> want;  // else the error below
    std::string error = {};          // the start of the reader's error
};

TEST(ControlMessages, ReaderAcceptsOnlyWhatTheMessageSetAllows) {
    Register empty_register;
    empty_register.quality_preset = QualityPreset::sharp;
    const std::string tags =
        "expected one of `register`, `registered`, `heartbeat`, `heartbeat_ack`, `viewer_count`, `update_mode`, "
        "`update_auto_accept`, `update_displays`, `update_quality`, `session_request`, `session_decision`, "
        "`disconnect_viewers`, `select_display`, `select_quality`, `request_elevation`, `trigger_update`, `chat`, "
        "`send_sas`, `close_session`, `terminate`, `error`";
    const ReadCase cases[] = {
        {R"({"active":3,"type":"viewer_count"})", ViewerCount{3}},
        {R"( {"type":"viewer_count","x":{"a":[1,{"b":null}]},"active":3,"x":[[],{}]} )", ViewerCount{3}},
        {R"({"type":"viewer_count","active":3,"active":3})", {}, "duplicate field `active`"},
        {R"({"type":"viewer_count","active":3,"type":"viewer_count"})", {}, "duplicate field `type`"},
        {R"({"type":"viewer_count","active":2.0})", {}, "invalid type: floating point `2.0`, expected u64"},
        {R"({"type":"viewer_count","active":1e3})", {}, "invalid type: floating point"},
        {R"({"type":"viewer_count","active":-0})", {}, "invalid type: floating point `-0.0`"},
        {R"({"type":"viewer_count","active":"2"})", {}, "invalid type: string \"2\""},
        {R"({"type":"viewer_count","active":-1})", {}, "invalid value: integer `-1`"},
        {R"({"type":"viewer_count","active":18446744073709551615})", ViewerCount{18446744073709551615u}},
        {R"({"type":"viewer_count","active":18446744073709551616})", {}, "invalid type: floating point"},
        {R"({"type":"viewer_count","active":null})", {}, "invalid type: null"},
        {R"({"type":"viewer_count","active":[1,[2]]})", {}, "invalid type: sequence, expected u64"},
        {R"({"type":"error","message":{"a":[]}})", {}, "invalid type: map, expected a string"},
        {R"({"type":"update_quality","preset":{"low_bandwidth":null}})", UpdateQuality{QualityPreset::low_bandwidth}},
        {R"({"type":"select_quality","preset":"Sharp"})",
         {},
         "unknown variant `Sharp`, expected one of `sharp`, `balanced`, `low_bandwidth`"},
        {R"({"type":"select_quality","preset":"balanced"})", SelectQuality{QualityPreset::balanced}},
        {R"({"type":"select_quality","preset":1})", {}, "invalid type: integer `1`"},
        {R"({"type":"chat","id":"i","sender_role":"supporter","sender_name":"S","text":"t","ts_ms":1})",
         Chat{ChatMessage{"i", "supporter", "S", "t", 1}}},
        {R"({"type":"chat","message":{"id":"i","sender_role":"r","sender_name":"S","text":"t","ts_ms":1}})",
         {},
         "missing field `id`"},
        {R"({"type":"send_sas","x":1,"y":[{}],"x":"again"})", SendSas{}},
        {R"({"type":"registered","session_id":"s","session_code":"c","reconnect_token":"t","viewer_path":"/v",)"
         R"("ttl_secs":60,"reattached":null})",
         {},
         "invalid type: null, expected a boolean"},
        {R"({"type":"registered","session_id":"s","session_code":"c","reconnect_token":"t","viewer_path":"/v",)"
         R"("reattached":false})",
         {},
         "missing field `ttl_secs`"},
        {R"({"type":"registered","session_id":"s","reconnect_token":"t","viewer_path":"/v","reattached":false})",
         {},
         "missing field `session_code`"},
        {R"({"type":"session_request","request_id":"r","supporter_name":"n"})", {}, "missing field `supporter_email`"},
        {R"({"type":"session_request","request_id":"r","supporter_name":"n","supporter_email":null})",
         {},
         "invalid type: null"},
        {R"({"type":"register"})", empty_register},
        {R"({"type":"register","hostname":null,"read_only":null})", {}, "invalid type: null, expected a boolean"},
        {R"({"type":"register","displays":[[0,0,"a",1,1,0,0,true]]})", {}, "invalid type: sequence"},
        {R"({"type":"register","displays":[{"id":0,"index":0,"name":"a","width":1,"height":1,"x":0,"is_primary":true}]})",
         {},
         "missing field `y`"},
        {R"({"type":"register","displays":[{"id":4294967296,"index":0,"name":"a","width":1,"height":1,"x":0,"y":0,)"
         R"("is_primary":true}]})",
         {},
         "invalid value: integer `4294967296`"},
        {R"({"type":"update_displays","displays":[{"id":0,"index":0,"name":"a","width":1,"height":1,"x":-2147483649,)"
         R"("y":0,"is_primary":true}],"selected_display":0})",
         {},
         "invalid value: integer `-2147483649`"},
        {R"({"type":"update_displays","selected_display":0})", {}, "missing field `displays`"},
        {R"({"type":"heartbeat","ts_ms":7,"read_only":null})", Heartbeat{7, {}, {}, {}, {}}},
        {R"({"type":"heartbeat","read_only":true})", {}, "missing field `ts_ms`"},
        {R"({})", {}, "missing field `type`"},
        {R"("viewer_count")", {}, "invalid type: string"},
        {R"(12)", {}, "invalid type: integer `12`"},
        {R"(["viewer_count",1])", {}, "invalid type: sequence"},
        {R"({"type":"Registered"})", {}, "unknown variant `Registered`, " + tags},
        {R"({"type":7})", {}, "invalid type: integer `7`, expected variant identifier"},
        {R"({"type":{"error":null}})", {}, "invalid type: map, expected variant identifier"},
        {"{\"type\":\"error\",\"message\":\"m\"} \n", control::Error{"m"}},
        {R"({"type":"error","message":"m"}x)", {}, "trailing characters"},
        {R"({"type":"error","message":"m"}{"type":"error","message":"m"})", {}, "trailing characters"},
        {R"({"type":"registered"} garbage)", {}, "missing field `session_id`"},
        {R"({"type":"error","message":"m")", {}, "EOF while parsing an object"},
        {R"({"type":"error","message":"m",})", {}, "trailing comma"},
        {R"({"type":"error","message" "m"})", {}, "expected `:`"},
        {R"({"type":"error" "message":"m"})", {}, "expected `,` or `}`"},
        // Members that no field reads are still checked for syntax.
        {R"({"type":"viewer_count","active":1,"x":[1,]})", {}, "trailing comma"},
        {R"({"type":"viewer_count","x":"\ud800","active":1})", {}, "lone leading surrogate"},
        {"", {}, "EOF while parsing a value"},
        {"  \n", {}, "EOF while parsing a value"},
        {deep_extra(126), ViewerCount{1}},
        {deep_extra(127), {}, "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 200));
        auto got = parse_tunnel_payload<ControlMsg>(TunnelFrame{TunnelFrameKind::Control, 0, SharedBytes(c.payload)});
        if (c.want) {
            ASSERT_TRUE(got) << alternate(got.error_value());
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "deserialize tunnel json payload");
            EXPECT_EQ(got.cause().substr(0, c.error.size()), c.error) << got.cause();
        }
    }
}

TEST(ControlMessages, DiagnosticForm) {
    EXPECT_EQ(fmt_control_msg(Registered{"s\"1", "123", "t", "/v", 60, false}),
              R"(Registered { session_id: "s\"1", session_code: "123", reconnect_token: "t", viewer_path: "/v", )"
              R"(ttl_secs: 60, reattached: false })");
    EXPECT_EQ(fmt_control_msg(control::Error{"kein\nZugang"}), R"(Error { message: "kein\nZugang" })");
    EXPECT_EQ(fmt_control_msg(Chat{hello}),
              R"(Chat(ChatMessage { id: "0123456789abcdef", sender_role: "customer", sender_name: "Ann", )"
              R"(text: "Hallo", ts_ms: 1700000000123 }))");
    EXPECT_EQ(fmt_control_msg(DisconnectViewers{}), "DisconnectViewers");
    EXPECT_EQ(
        fmt_control_msg(Heartbeat{1, std::nullopt, std::vector<DisplayInfo>{left}, 2, QualityPreset::low_bandwidth}),
        R"(Heartbeat { ts_ms: 1, read_only: None, displays: Some([DisplayInfo { id: 1, index: 1, name: "Links", )"
        R"(width: 1280, height: 1024, x: -1280, y: -200, is_primary: false }]), selected_display: Some(2), )"
        R"(quality_preset: Some(LowBandwidth) })");
}

}  // namespace
}  // namespace nimbra::tunnel
