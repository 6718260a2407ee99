#include "controller/forms.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace nimbra::controller;
namespace json = common::json;

namespace {

std::vector<DisplayInfo> sample_displays() {
    return {DisplayInfo{1, 0, "DP-1", 1920, 1080, 0, 0, true},
            DisplayInfo{2, 1, "HDMI-1", 1280, 1024, -1280, 0, false}};
}

SessionSnapshot idle_snapshot() {
    SessionSnapshot s;
    s.relay_url = "wss://relay.example/";
    s.displays = sample_displays();
    return s;
}

SessionSnapshot busy_snapshot() {
    SessionSnapshot s = idle_snapshot();
    s.phase = SessionPhase::connected;
    s.session_code = "123-456";
    s.session_id = "sid-9";
    s.viewer_url = "https://relay.example/s/abc";
    s.read_only = true;
    s.auto_accept = true;
    s.audio_enabled = false;
    s.elevated = true;
    s.elevation_requested = true;
    s.pending_request = PendingSessionRequest{"r1", "Sam \"S\"", "sam@example.com"};
    s.active_viewers = 2;
    s.selected_display = 1;
    s.quality_preset = QualityPreset::low_bandwidth;
    s.ttl_secs = 0;
    s.last_error = "Grüße/\n";
    s.error_count = 3;
    s.unread_chat_count = 18446744073709551615u;
    return s;
}

const std::string idle_json =
    R"({"phase":"idle","relay_url":"wss://relay.example/","session_code":null,"session_id":null,"viewer_url":null,)"
    R"("read_only":false,"auto_accept":false,"audio_enabled":true,"elevated":false,"elevation_requested":false,)"
    R"("pending_request":null,"active_viewers":0,"displays":[{"id":1,"index":0,"name":"DP-1","width":1920,)"
    R"("height":1080,"x":0,"y":0,"is_primary":true},{"id":2,"index":1,"name":"HDMI-1","width":1280,"height":1024,)"
    R"("x":-1280,"y":0,"is_primary":false}],"selected_display":0,"quality_preset":"sharp","ttl_secs":null,)"
    R"("last_error":null,"error_count":0,"unread_chat_count":0})";

common::Result<SessionSnapshot> read_snapshot_text(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return tree.error_value();
    return read_session_snapshot(*tree);
}

common::Result<LogEntry> read_entry_text(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return tree.error_value();
    return read_log_entry(*tree);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(SnapshotJson, ExactBytes) {
    std::string out;
    write_session_snapshot(out, idle_snapshot());
    EXPECT_EQ(out, idle_json);
    EXPECT_EQ(*snapshot_json_body(idle_snapshot()), idle_json);

    EXPECT_EQ(
        *snapshot_json_body(busy_snapshot()),
        R"({"phase":"connected","relay_url":"wss://relay.example/","session_code":"123-456","session_id":"sid-9",)"
        R"("viewer_url":"https://relay.example/s/abc","read_only":true,"auto_accept":true,"audio_enabled":false,)"
        R"("elevated":true,"elevation_requested":true,"pending_request":{"request_id":"r1",)"
        R"("supporter_name":"Sam \"S\"","supporter_email":"sam@example.com"},"active_viewers":2,"displays":[)"
        R"({"id":1,"index":0,"name":"DP-1","width":1920,"height":1080,"x":0,"y":0,"is_primary":true},)"
        R"({"id":2,"index":1,"name":"HDMI-1","width":1280,"height":1024,"x":-1280,"y":0,"is_primary":false}],)"
        R"("selected_display":1,"quality_preset":"low_bandwidth","ttl_secs":0,"last_error":"Grüße/\n",)"
        R"("error_count":3,"unread_chat_count":18446744073709551615})");

    SessionSnapshot none = idle_snapshot();
    none.displays.clear();
    EXPECT_NE(snapshot_json_body(none)->find(R"("displays":[],)"), std::string::npos);
}

TEST(LogEntryJson, ExactBytesAndEscaping) {
    struct Row {
        std::string summary;
        std::string written;
    };
    const std::vector<Row> rows = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nbreak", R"("line\nbreak")"},
        {std::string("\b\t\f\r", 4), R"("\b\t\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"a/b", R"("a/b")"},
        {"Grüße €", R"("Grüße €")"},
    };
    for (const auto& row : rows) {
        LogEntry e{7, 1700000000123, LogLevel::warn, row.summary, std::nullopt};
        std::string out;
        write_log_entry(out, e);
        EXPECT_EQ(out,
                  R"({"id":7,"ts_ms":1700000000123,"level":"warn","summary":)" + row.written + R"(,"detail":null})");
        auto back = read_entry_text(out);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, e);
    }
    std::string list;
    json::Writer w(list);
    write_log_entries(w,
                      {LogEntry{2, 0, LogLevel::error, "b", "x"}, LogEntry{1, 0, LogLevel::info, "a", std::nullopt}});
    EXPECT_EQ(list, R"([{"id":2,"ts_ms":0,"level":"error","summary":"b","detail":"x"},)"
                    R"({"id":1,"ts_ms":0,"level":"info","summary":"a","detail":null}])");
}

TEST(SnapshotJson, RandomRecordsReadBackEqual) {
    std::mt19937_64 rng(20261215);
    auto text = [&] {
        static const std::vector<std::string> pieces = {
            "a",    "Z",    " ", "\"", "\\", "/", "\n", "\t", std::string(1, '\0'),
            "\x1f", "\x7f", "ü", "€",  "𝄞",  "{", "]",  ":",  ","};
        std::string s;
        for (std::size_t n = rng() % 12; n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    };
    auto maybe_text = [&]() -> std::optional<std::string> {
        if (rng() % 3 == 0) return std::nullopt;
        return text();
    };
    auto big = [&]() -> std::uint64_t { return rng() % 2 ? rng() : rng() % 10; };
    for (int round = 0; round < 300; ++round) {
        SessionSnapshot s;
        s.phase = static_cast<SessionPhase>(rng() % 7);
        s.relay_url = text();
        s.session_code = maybe_text();
        s.session_id = maybe_text();
        s.viewer_url = maybe_text();
        s.read_only = rng() % 2;
        s.auto_accept = rng() % 2;
        s.audio_enabled = rng() % 2;
        s.elevated = rng() % 2;
        s.elevation_requested = rng() % 2;
        if (rng() % 2) s.pending_request = PendingSessionRequest{text(), text(), text()};
        s.active_viewers = big();
        for (std::size_t n = rng() % 4; n > 0; --n) {
            s.displays.push_back(DisplayInfo{static_cast<std::uint32_t>(rng()), static_cast<std::size_t>(big()), text(),
                                             static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                                             static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()),
                                             rng() % 2 == 0});
        }
        s.selected_display = big();
        s.quality_preset = static_cast<QualityPreset>(rng() % 3);
        if (rng() % 2) s.ttl_secs = big();
        s.last_error = maybe_text();
        s.error_count = big();
        s.unread_chat_count = big();
        auto body = snapshot_json_body(s);
        auto back = read_snapshot_text(*body);
        ASSERT_TRUE(back.ok()) << back.error() << "\n" << *body;
        EXPECT_EQ(*back, s) << *body;

        LogEntry e{big(), big(), static_cast<LogLevel>(rng() % 3), text(), maybe_text()};
        std::string entry;
        write_log_entry(entry, e);
        auto entry_back = read_entry_text(entry);
        ASSERT_TRUE(entry_back.ok()) << entry_back.error() << "\n" << entry;
        EXPECT_EQ(*entry_back, e);
    }
}

TEST(SnapshotJson, WhatReadingAcceptsBesidesTheWrittenForm) {
    // Missing defaulted and optional keys; extra members of any type; an enum as a single-key object.
    std::string text = replaced(idle_json, R"(,"quality_preset":"sharp")", "");
    text = replaced(text, R"(,"unread_chat_count":0)", R"(,"extra":{"deep":[1,{"x":null}]},"Phase":7)");
    text = replaced(text, R"("ttl_secs":null,)", "");
    text = replaced(text, R"("phase":"idle")", R"("phase":{"stopped":null})");
    auto s = read_snapshot_text(text);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->quality_preset, QualityPreset::sharp);
    EXPECT_EQ(s->unread_chat_count, 0u);
    EXPECT_FALSE(s->ttl_secs);
    EXPECT_EQ(s->phase, SessionPhase::stopped);
    auto quality_object =
        read_snapshot_text(replaced(idle_json, R"("quality_preset":"sharp")", R"("quality_preset":{"balanced":{}})"));
    ASSERT_TRUE(quality_object.ok()) << quality_object.error();
    EXPECT_EQ(quality_object->quality_preset, QualityPreset::balanced);

    // Members in another order.
    auto reordered = read_snapshot_text(R"({"error_count":1,"selected_display":0,"displays":[],"active_viewers":0,)"
                                        R"("elevation_requested":false,"elevated":false,"audio_enabled":true,)"
                                        R"("auto_accept":false,"read_only":false,"relay_url":"r","phase":"error"})");
    ASSERT_TRUE(reordered.ok()) << reordered.error();
    EXPECT_EQ(reordered->error_count, 1u);

    // The array form: values by position; 18 values take the default for the last.
    auto tree = json::parse(idle_json);
    json::Value array;
    array.kind = json::Kind::array;
    for (const auto& m : tree->members) array.items.push_back(m.value);
    array.items.pop_back();
    auto from_array = read_session_snapshot(array);
    ASSERT_TRUE(from_array.ok()) << from_array.error();
    EXPECT_EQ(*from_array, idle_snapshot());

    // Log entries: detail missing or null reads as absent.
    for (auto t : {R"({"id":1,"ts_ms":2,"level":"info","summary":"s"})",
                   R"({"id":1,"ts_ms":2,"level":"info","summary":"s","detail":null,"x":1})"}) {
        auto e = read_entry_text(t);
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_FALSE(e->detail);
    }
}

TEST(SnapshotJson, MalformedInputsAndTheirExactTexts) {
    const std::string phases =
        "one of `idle`, `starting_pylk`, `connecting`, `connected`, `reconnecting`, `stopped`, `error`";
    auto with = [&](std::string_view from, std::string_view to) { return replaced(idle_json, from, to); };
    auto unknown = [&](std::string_view extra) {  // an extra member in front
        return std::string("{") + std::string(extra) + "," + idle_json.substr(1);
    };
    struct Row {
        std::string text;
        std::string error;
    };
    const std::vector<Row> rows = {
        {with(R"(,"error_count":0)", ""), "missing field `error_count`"},
        {with(R"("phase":"idle","relay_url":"wss://relay.example/",)", ""), "missing field `phase`"},
        {with(R"("phase":"idle")", R"("phase":"Idle")"), "unknown variant `Idle`, expected " + phases},
        {with(R"("phase":"idle")", R"("phase":null)"), "invalid type: null, expected variant identifier"},
        {with(R"("phase":"idle")", R"("phase":3)"), "invalid type: integer `3`, expected variant identifier"},
        {with(R"("phase":"idle")", R"("phase":{"idle":null,"error":null})"),
         "invalid value: map, expected map with a single key"},
        {with(R"("active_viewers":0)", R"("active_viewers":-1)"), "invalid value: integer `-1`, expected u64"},
        {with(R"("active_viewers":0)", R"("active_viewers":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {with(R"("active_viewers":0)", R"("active_viewers":"3")"), "invalid type: string \"3\", expected u64"},
        {with(R"("active_viewers":0)", R"("active_viewers":-0)"), "invalid type: floating point `-0.0`, expected u64"},
        {with(R"("active_viewers":0)", R"("active_viewers":1e3)"),
         "invalid type: floating point `1000.0`, expected u64"},
        {with(R"("active_viewers":0)", R"("active_viewers":18446744073709551616)"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {with(R"("read_only":false)", R"("read_only":null)"), "invalid type: null, expected a boolean"},
        {with(R"("read_only":false)", R"("read_only":0)"), "invalid type: integer `0`, expected a boolean"},
        {with(R"("pending_request":null)", R"("pending_request":{})"), "missing field `request_id`"},
        {with(R"("pending_request":null)", R"("pending_request":{"request_id":"a","supporter_name":"b"})"),
         "missing field `supporter_email`"},
        {with(R"("pending_request":null)", R"("pending_request":{"request_id":null,"supporter_name":"b"})"),
         "invalid type: null, expected a string"},
        {with(R"("phase":"idle")", R"("phase":"idle","phase":"idle")"), "duplicate field `phase`"},
        {with(R"("phase":"idle")", R"("phase":"idle","phase":7)"), "duplicate field `phase`"},
        // The first problem in text order wins over a later one and over a missing key.
        {with(R"("phase":"idle","relay_url":"wss://relay.example/",)", R"("active_viewers":-1,"phase":"Idle",)"),
         "invalid value: integer `-1`, expected u64"},
        {with(R"("is_primary":true)", R"("is_primary":true,"id":3)"), "duplicate field `id`"},
        {with(R"(,"is_primary":false)", ""), "missing field `is_primary`"},
        {with(R"("x":-1280)", R"("x":-2147483649)"), "invalid value: integer `-2147483649`, expected i32"},
        {with(R"("x":-1280)", R"("x":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
        {with(R"("width":1280)", R"("width":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("width":1280)", R"("width":-1)"), "invalid value: integer `-1`, expected u32"},
        {with(R"("displays":[)", R"("displays":[7,)"), "invalid type: integer `7`, expected struct DisplayInfo"},
        {with(R"("active_viewers":0)", R"("active_viewers" 0)"),
         "expected `:` at line 1 column " + std::to_string(idle_json.find(R"("active_viewers")") + 18)},
        {"\"idle\"", "invalid type: string \"idle\", expected struct SessionSnapshot"},
        {"[\"idle\"]", "invalid length 1, expected struct SessionSnapshot with 19 elements"},
        {"\xEF\xBB\xBF" + idle_json, "expected value at line 1 column 1"},
        {idle_json + " x", "trailing characters at line 1 column " + std::to_string(idle_json.size() + 2)},
        {unknown("\"deep\":" + nested(126)), ""},  // 127 levels with the snapshot itself
        {unknown("\"deep\":" + nested(127)), "recursion limit exceeded at line 1 column 135"},
    };
    for (const auto& row : rows) {
        auto s = read_snapshot_text(row.text);
        if (row.error.empty()) {
            EXPECT_TRUE(s.ok()) << s.error() << "\n" << row.text;
        } else {
            ASSERT_FALSE(s.ok()) << row.text;
            EXPECT_EQ(s.error(), row.error) << row.text;
        }
    }

    // The array form's lengths: 14 values end before the first value without default.
    auto tree = json::parse(idle_json);
    json::Value array;
    array.kind = json::Kind::array;
    for (const auto& m : tree->members) array.items.push_back(m.value);
    array.items.push_back(json::Value{});
    EXPECT_EQ(read_session_snapshot(array).error(), "invalid length 20, expected 19 elements in sequence");
    array.items.resize(14);
    EXPECT_EQ(read_session_snapshot(array).error(),
              "invalid length 15, expected struct SessionSnapshot with 19 elements");

    const std::vector<Row> entries = {
        {R"({"id":1,"ts_ms":2,"level":"debug","summary":"s"})",
         "unknown variant `debug`, expected one of `info`, `warn`, `error`"},
        {R"({"id":1,"ts_ms":2,"level":"info"})", "missing field `summary`"},
        {R"({"id":1,"ts_ms":2,"level":"info","summary":"s","detail":5})",
         "invalid type: integer `5`, expected a string"},
        {R"([1,2,"info"])", "invalid length 3, expected struct LogEntry with 5 elements"},
        {R"(["x"])", "invalid type: string \"x\", expected u64"},
    };
    for (const auto& row : entries) {
        auto e = read_entry_text(row.text);
        ASSERT_FALSE(e.ok()) << row.text;
        EXPECT_EQ(e.error(), row.error) << row.text;
    }
}

TEST(DiagnosticForms, Goldens) {
    EXPECT_EQ(
        fmt_session_snapshot(idle_snapshot()),
        R"(SessionSnapshot { phase: Idle, relay_url: "wss://relay.example/", session_code: None, )"
        R"(session_id: None, viewer_url: None, read_only: false, auto_accept: false, audio_enabled: true, )"
        R"(elevated: false, elevation_requested: false, pending_request: None, active_viewers: 0, displays: [)"
        R"(DisplayInfo { id: 1, index: 0, name: "DP-1", width: 1920, height: 1080, x: 0, y: 0, is_primary: true }, )"
        R"(DisplayInfo { id: 2, index: 1, name: "HDMI-1", width: 1280, height: 1024, x: -1280, y: 0, )"
        R"(is_primary: false }], selected_display: 0, quality_preset: Sharp, ttl_secs: None, last_error: None, )"
        R"(error_count: 0, unread_chat_count: 0 })");
    const std::string busy = fmt_session_snapshot(busy_snapshot());
    for (
        const char* part :
        {"phase: Connected, ", R"(session_code: Some("123-456"), )",
         R"(pending_request: Some(PendingSessionRequest { request_id: "r1", supporter_name: "Sam \"S\"", supporter_email: "sam@example.com" }), )",
         "quality_preset: LowBandwidth, ", "ttl_secs: Some(0), ", R"(last_error: Some("Grüße/\n"), )"}) {
        EXPECT_NE(busy.find(part), std::string::npos) << part << "\n" << busy;
    }
    EXPECT_EQ(fmt_log_entry(LogEntry{7, 5, LogLevel::warn, "a\\b", "d"}),
              R"(LogEntry { id: 7, ts_ms: 5, level: Warn, summary: "a\\b", detail: Some("d") })");
    EXPECT_EQ(fmt_log_level(LogLevel::error), "Error");
    EXPECT_EQ(fmt_session_phase(SessionPhase::starting_pylk), "StartingPylk");
    SessionSnapshot empty = idle_snapshot();
    empty.displays.clear();
    EXPECT_NE(fmt_session_snapshot(empty).find("displays: [], "), std::string::npos);
}
