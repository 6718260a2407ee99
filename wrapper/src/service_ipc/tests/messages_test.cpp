#include "service_ipc/envelope.h"
#include "service_ipc/messages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace nimbra::service_ipc;
namespace json = common::json;
using nimbra::controller::DisplayInfo;
using nimbra::controller::LogLevel;
using nimbra::controller::PendingSessionRequest;
using nimbra::controller::QualityPreset;
using nimbra::controller::SessionPhase;

namespace {

const std::string all_ops =
    "`get_state`, `get_config`, `get_logs`, `clear_logs`, `set_read_only`, `set_auto_accept`, "
    "`set_audio_enabled`, `respond_session_request`, `disconnect_viewers`, `save_service_config`, "
    "`trigger_update`, `get_chat`, `send_chat`, `mark_chat_read`";

// The command as it reads back, written again; or the reader's error text.
std::string command_outcome(std::string_view text) {
    auto value = json::parse_at(text, 0);
    if (!value) return "error: " + value.error();
    auto read = read_ipc_command(text, *value);
    if (auto* fault = std::get_if<ReadFault>(&read)) return "error: " + fault->message;
    std::string out;
    write_ipc_command(std::get<IpcCommand>(read), out);
    return out;
}

std::string reply_outcome(std::string_view text) {
    auto read = parse_ipc_reply(text);
    if (!read) return "error: " + read.error();
    std::string out;
    write_ipc_reply(*read, out);
    return out;
}

std::string request_outcome(std::string_view text) {
    auto read = read_ipc_request(text);
    if (!read) return "error: " + read.error();
    return write_ipc_request(read->token, read->command);
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::string default_config =
    R"({"relay_url":null,"auto_accept":false,"default_allow_control":false,"audio_enabled":true,)"
    R"("auto_update":true,"autostart":false})";

struct Case {
    std::string input;
    std::string outcome;
};

TEST(IpcMessages, CommandsReadAsTheTableSays) {
    const Case cases[] = {
        // The tag anywhere; unknown keys of any type set aside and ignored.
        {R"({"read_only":true,"op":"set_read_only"})", R"({"op":"set_read_only","read_only":true})"},
        {R"({"op":"get_state","x":[1,{"a":null}],"y":"z","read_only":7})", R"({"op":"get_state"})"},
        {R"({"op":"set_read_only","read_only":false,"extra":{"k":1}})", R"({"op":"set_read_only","read_only":false})"},
        {R"({"accepted":true,"op":"respond_session_request","request_id":"r-1"})",
         R"({"op":"respond_session_request","request_id":"r-1","accepted":true})"},
        {" \r\n\t{\"op\":\"mark_chat_read\"}", R"({"op":"mark_chat_read"})"},
        {R"({"op":"set_read_only"})", "error: missing field `read_only`"},
        {R"({"op":"set_read_only","read_only":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
        {R"({"op":"send_chat","text":1})", "error: invalid type: integer `1`, expected a string"},
        {R"({"op":"Get_State"})",
         "error: unknown variant `Get_State`, expected one of " + all_ops + " at line 1 column 17"},
        {R"({"op":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {R"({"op":null})", "error: invalid type: null, expected variant identifier at line 1 column 10"},
        {R"({"op":"get_state","op":"get_state"})", "error: duplicate field `op` at line 1 column 22"},
        {R"({"op":"send_chat","text":"a","text":"b"})", "error: duplicate field `text`"},
        // The tag's fault is found while scanning, before a field is looked at.
        {R"({"text":1,"op":"nope"})",
         "error: unknown variant `nope`, expected one of " + all_ops + " at line 1 column 21"},
        {R"({"op":"save_service_config","config":{}})",
         R"({"op":"save_service_config","config":)" + default_config + "}"},
        {R"({"op":"save_service_config","config":{"relay_url":"wss://r","relay_url":"x"}})",
         "error: duplicate field `relay_url`"},
        {R"({"op":"save_service_config"})", "error: missing field `config`"},
        {R"(["set_read_only",true])", R"({"op":"set_read_only","read_only":true})"},
        {R"(["get_state"])", R"({"op":"get_state"})"},
        {R"(["get_state",1,2])", "error: invalid length 2, expected 0 elements in sequence"},
        {R"(["set_read_only"])",
         "error: invalid length 0, expected struct variant IpcCommand::SetReadOnly with 1 element"},
        {R"(["respond_session_request","r"])",
         "error: invalid length 1, expected struct variant IpcCommand::RespondSessionRequest with 2 elements"},
        {R"(["send_chat","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
        {R"(["send_chat",true])", "error: invalid type: boolean `true`, expected a string"},
        {R"([7])", "error: invalid type: integer `7`, expected variant identifier at line 1 column 2"},
        {"[]", "error: missing field `op` at line 1 column 2"},
        {"{}", "error: missing field `op` at line 1 column 2"},
        {R"("get_state")",
         "error: invalid type: string \"get_state\", expected internally tagged enum IpcCommand at line 1 column 11"},
        {"null", "error: invalid type: null, expected internally tagged enum IpcCommand at line 1 column 4"},
        {"-1.5",
         "error: invalid type: floating point `-1.5`, expected internally tagged enum IpcCommand at line 1 column 4"},
        // 127 levels counted from the outermost value are read, the 128th is refused.
        {R"({"op":"get_state","x":)" + nested(126) + "}", R"({"op":"get_state"})"},
        {R"({"op":"get_state","x":)" + nested(127) + "}", "error: recursion limit exceeded at line 1 column 149"},
        {R"({"op":"get_state")", "error: EOF while parsing an object at line 1 column 17"},
        {R"({"op" "get_state"})", "error: expected `:` at line 1 column 7"},
        {R"({"op":"get_state",})", "error: trailing comma at line 1 column 19"},
    };
    for (const Case& c : cases) EXPECT_EQ(command_outcome(c.input), c.outcome) << c.input;
}

TEST(IpcMessages, RepliesReadAsTheTableSays) {
    const std::string kinds = "`state`, `logs`, `chat`, `config`, `error`";
    const Case cases[] = {
        {R"({"message":"Unauthorized","kind":"error"})", R"({"kind":"error","message":"Unauthorized"})"},
        {"{\"kind\":\"error\",\"message\":\"x\"}   \n", R"({"kind":"error","message":"x"})"},
        {R"({"kind":"error","message":"x"} x)", "error: trailing characters at line 1 column 32"},
        {R"({"kind":"error","message":"x"}{})", "error: trailing characters at line 1 column 31"},
        // A fault of the fields comes after the scan: no position, also before trailing text.
        {R"({"kind":"state"})", "error: missing field `snapshot`"},
        {R"({"kind":"state"} x)", "error: missing field `snapshot`"},
        {R"({"kind":"logs","entries":[]})", R"({"kind":"logs","entries":[]})"},
        {R"({"kind":"logs","entries":{}})", "error: invalid type: map, expected a sequence"},
        {R"({"kind":"chat","messages":[{"id":"1","sender_role":"customer","sender_name":"A","text":"t","ts_ms":5,"x":0}]})",
         R"({"kind":"chat","messages":[{"id":"1","sender_role":"customer","sender_name":"A","text":"t","ts_ms":5}]})"},
        {R"({"kind":"chat","messages":[{"id":"1"}]})", "error: missing field `sender_role`"},
        {R"({"kind":"chat","messages":["x"]})", "error: invalid type: string \"x\", expected struct ChatMessage"},
        {R"({"kind":"config","config":{"auto_accept":true}})",
         R"({"kind":"config","config":{"relay_url":null,"auto_accept":true,"default_allow_control":false,)"
         R"("audio_enabled":true,"auto_update":true,"autostart":false}})"},
        {R"({"kind":"State","snapshot":{}})",
         "error: unknown variant `State`, expected one of " + kinds + " at line 1 column 15"},
        {R"(["error","m"])", R"({"kind":"error","message":"m"})"},
        {R"(["error"])", "error: invalid length 0, expected struct variant IpcReply::Error with 1 element"},
        {"true", "error: invalid type: boolean `true`, expected internally tagged enum IpcReply at line 1 column 4"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(reply_outcome(c.input), c.outcome) << c.input;
}

TEST(IpcMessages, RequestLinesAndEndpointFilesReadAsTheTableSays) {
    const std::string token(64, 'a');
    const Case requests[] = {
        {R"({"command":{"op":"get_state"},"token":"t","x":1})",
         "{\"token\":\"t\",\"command\":{\"op\":\"get_state\"}}\n"},
        {R"(["t",["set_read_only",true]])",
         "{\"token\":\"t\",\"command\":{\"op\":\"set_read_only\",\"read_only\":true}}\n"},
        {"{\"token\":\"t\",\"command\":{\"op\":\"get_state\"}}\n",
         "{\"token\":\"t\",\"command\":{\"op\":\"get_state\"}}\n"},
        // Field faults of the command are placed just behind the command's value.
        {R"({"token":"t","command":{"op":"set_read_only"}})", "error: missing field `read_only` at line 1 column 45"},
        {R"({"token":"t","command":{"op":"nope"}})",
         "error: unknown variant `nope`, expected one of " + all_ops + " at line 1 column 35"},
        {R"({"command":{"op":"get_state"}})", "error: missing field `token` at line 1 column 30"},
        {R"({"token":"t"})", "error: missing field `command` at line 1 column 13"},
        {R"({"token":1,"command":{"op":"get_state"}})",
         "error: invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"({"token":"t","token":"t","command":{"op":"get_state"}})",
         "error: duplicate field `token` at line 1 column 20"},
        {R"(["t"])", "error: invalid length 1, expected struct IpcRequestEnvelope with 2 elements at line 1 column 5"},
        {R"("t")", "error: invalid type: string \"t\", expected struct IpcRequestEnvelope at line 1 column 3"},
        {R"({"token":"t","command":{"op":"get_state"}} {})", "error: trailing characters at line 1 column 44"},
        // 127 levels counted from the envelope.
        {R"({"token":"t","command":{"op":"get_state","x":)" + nested(125) + "}}",
         "{\"token\":\"t\",\"command\":{\"op\":\"get_state\"}}\n"},
        {R"({"token":"t","command":{"op":"get_state","x":)" + nested(126) + "}}",
         "error: recursion limit exceeded at line 1 column 171"},
    };
    for (const Case& c : requests) EXPECT_EQ(request_outcome(c.input), c.outcome) << c.input;

    auto endpoint = [](std::string_view text) -> std::string {
        auto info = read_endpoint_info(text);
        if (!info) return "error: " + info.error();
        return write_endpoint_info(*info);
    };
    const Case endpoints[] = {
        {R"({"port":40123,"token":"ab"})", R"({"port":40123,"token":"ab"})"},
        {R"({"token":"ab","x":[{}],"port":1} )", R"({"port":1,"token":"ab"})"},
        {R"([2,"ab"])", R"({"port":2,"token":"ab"})"},
        {R"({"port":1})", "error: missing field `token` at line 1 column 10"},
        {R"({"port":70000,"token":"ab"})", "error: invalid value: integer `70000`, expected u16 at line 1 column 27"},
        {R"({"port":1,"port":2,"token":"ab"})", "error: duplicate field `port` at line 1 column 32"},
        {R"({"port":1,"token":"ab"}x)", "error: trailing characters at line 1 column 24"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : endpoints) EXPECT_EQ(endpoint(c.input), c.outcome) << c.input;
}

TEST(IpcMessages, WritersAndDebugText) {
    std::string out;
    write_ipc_command(IpcCommand{cmd::GetState{}}, out);
    EXPECT_EQ(out, R"({"op":"get_state"})");
    EXPECT_EQ(out.size(), 18u);

    out.clear();
    write_ipc_reply(reply::Config{}, out);
    EXPECT_EQ(out, R"({"kind":"config","config":)" + default_config + "}");

    out.clear();
    write_ipc_command(cmd::SendChat{"Grüße\nbis \"bald\"\x01"}, out);
    EXPECT_EQ(out, "{\"op\":\"send_chat\",\"text\":\"Grüße\\nbis \\\"bald\\\"\\u0001\"}");
    EXPECT_EQ(command_outcome(out), out);

    EXPECT_EQ(describe_ipc_reply(error_reply("a \"quoted\" word")), R"(Error { message: "a \"quoted\" word" })");
    EXPECT_EQ(describe_ipc_reply(reply::Logs{}), "Logs { entries: [] }");
    EXPECT_EQ(
        describe_ipc_reply(reply::Chat{{ChatMessage{"i", "customer", "A", "t\n", 7}}}),
        R"(Chat { messages: [ChatMessage { id: "i", sender_role: "customer", sender_name: "A", text: "t\n", ts_ms: 7 }] })");
    EXPECT_EQ(describe_ipc_reply(reply::Config{}),
              "Config { config: ClientConfig { relay_url: None, auto_accept: false, default_allow_control: false, "
              "audio_enabled: true, auto_update: true, autostart: false } }");
    const std::string state = describe_ipc_reply(state_reply(SessionSnapshot{}));
    EXPECT_EQ(state.rfind("State { snapshot: SessionSnapshot { phase: Idle, relay_url: \"\", session_code: None", 0),
              0u)
        << state;
    EXPECT_EQ(state.substr(state.size() - 4), " } }");
}

// Random text with what escaping must survive: controls, quotes, umlauts, U+2028, emoji.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {"a",  "Z",      "0",      " ",    "\"",   "\\", "/", "\n",
                                                    "\r", "\t",     "\x01",   "\x1f", "\x7f", "ä",  "Ö", "ß",
                                                    "€",  "\u2028", "\u2029", "😀",    "{",    "]",  ","};
    std::uniform_int_distribution<std::size_t> length(0, 12), pick(0, pieces.size() - 1);
    std::string s;
    for (std::size_t n = length(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
}

SessionSnapshot random_snapshot(std::mt19937& rng) {
    SessionSnapshot s;
    s.phase = static_cast<SessionPhase>(rng() % 7);
    s.relay_url = random_text(rng);
    if (rng() % 2) s.session_code = random_text(rng);
    if (rng() % 2) s.viewer_url = random_text(rng);
    s.read_only = rng() % 2;
    if (rng() % 2) s.pending_request = PendingSessionRequest{random_text(rng), random_text(rng), random_text(rng)};
    s.active_viewers = rng();
    s.displays = {DisplayInfo{static_cast<std::uint32_t>(rng()), 0, random_text(rng), 1920, 1080, -5, 7, true}};
    s.quality_preset = static_cast<QualityPreset>(rng() % 3);
    if (rng() % 2) s.last_error = random_text(rng);
    s.unread_chat_count = (std::uint64_t{rng()} << 32) | rng();
    return s;
}

TEST(IpcMessages, EveryVariantReadsBackWhatWasWritten) {
    std::mt19937 rng(20261215);
    for (int round = 0; round < 200; ++round) {
        const std::vector<IpcCommand> commands = {
            cmd::GetState{},
            cmd::GetConfig{},
            cmd::GetLogs{},
            cmd::ClearLogs{},
            cmd::SetReadOnly{rng() % 2 == 0},
            cmd::SetAutoAccept{rng() % 2 == 0},
            cmd::SetAudioEnabled{rng() % 2 == 0},
            cmd::RespondSessionRequest{random_text(rng), rng() % 2 == 0},
            cmd::DisconnectViewers{},
            cmd::SaveServiceConfig{ClientConfig{rng() % 2 ? std::optional(random_text(rng)) : std::nullopt,
                                                rng() % 2 == 0, rng() % 2 == 0, rng() % 2 == 0, rng() % 2 == 0,
                                                rng() % 2 == 0}},
            cmd::TriggerUpdate{},
            cmd::GetChat{},
            cmd::SendChat{random_text(rng)},
            cmd::MarkChatRead{}};
        ASSERT_EQ(commands.size(), ipc_op_names.size());
        for (const IpcCommand& c : commands) {
            const std::string token = random_text(rng);
            const std::string line = write_ipc_request(token, c);
            ASSERT_EQ(line.find('\n'), line.size() - 1) << line;  // escapes keep the line one line
            auto back = read_ipc_request(line);
            ASSERT_TRUE(back) << back.error() << "\n" << line;
            EXPECT_EQ(back->token, token);
            EXPECT_EQ(back->command, c) << line;
        }

        std::vector<IpcReply> replies;
        replies.push_back(state_reply(random_snapshot(rng)));
        replies.push_back(reply::Logs{{LogEntry{rng(), rng(), LogLevel::warn, random_text(rng), random_text(rng)},
                                       LogEntry{1, 2, LogLevel::info, random_text(rng), std::nullopt}}});
        replies.push_back(
            reply::Chat{{ChatMessage{random_text(rng), random_text(rng), random_text(rng), random_text(rng), rng()}}});
        replies.push_back(reply::Config{ClientConfig{random_text(rng), true, false, true, false, true}});
        replies.push_back(error_reply(random_text(rng)));
        for (const IpcReply& r : replies) {
            std::string line;
            write_ipc_reply(r, line);
            line += '\n';
            auto back = parse_ipc_reply(line);
            ASSERT_TRUE(back) << back.error() << "\n" << line;
            EXPECT_TRUE(*back == r) << line;
        }
    }
}

TEST(IpcMessages, TokensMatchOnlyWhenEqual) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(token_matches(token, token));
    for (std::size_t at : {std::size_t{0}, token.size() / 2, token.size() - 1}) {
        std::string other = token;
        other[at] = other[at] == 'f' ? 'e' : 'f';
        EXPECT_FALSE(token_matches(other, token)) << at;
    }
    EXPECT_FALSE(token_matches(token.substr(1), token));
    EXPECT_FALSE(token_matches(token + "0", token));
    EXPECT_FALSE(token_matches("", token));
    EXPECT_TRUE(token_matches("", ""));
}

}  // namespace
