#include "common/json.h"

#include <gtest/gtest.h>

#include <random>

namespace json = common::json;

namespace {

std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    return r ? std::string("<accepted>") : r.error();
}

TEST(JsonParse, MalformedTextsNameTheFaultAndWhereReadingStopped) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\uDC00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // byte-order mark
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  {}", "trailing characters at line 3 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"TRUE", "expected value at line 1 column 1"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{\"a\":\n[1,\n\x01]}", "expected value at line 3 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, NumbersKeepTheirExactClass) {
    struct Case {
        std::string text;
        json::Kind kind;
        std::string described;
    };
    const Case cases[] = {
        {"0", json::Kind::unsigned_integer, "integer `0`"},
        {"18446744073709551615", json::Kind::unsigned_integer, "integer `18446744073709551615`"},
        {"18446744073709551616", json::Kind::floating, "floating point `1.8446744073709552e+19`"},
        {"-1", json::Kind::negative_integer, "integer `-1`"},
        {"-9223372036854775808", json::Kind::negative_integer, "integer `-9223372036854775808`"},
        {"-9223372036854775809", json::Kind::floating, "floating point `-9.223372036854776e+18`"},
        {"-0", json::Kind::floating, "floating point `-0.0`"},
        {"1e3", json::Kind::floating, "floating point `1000.0`"},
        {"1.5", json::Kind::floating, "floating point `1.5`"},
        {"2E-2", json::Kind::floating, "floating point `0.02`"},
        {"1e-400", json::Kind::floating, "floating point `0.0`"},
        {"-1e-400", json::Kind::floating, "floating point `-0.0`"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(v->kind, c.kind) << c.text;
        EXPECT_EQ(json::describe(*v), c.described) << c.text;
    }
    auto negative_zero = json::parse("-0");
    EXPECT_TRUE(std::signbit(negative_zero->floating));
}

TEST(JsonParse, OneHundredTwentySevenLevelsAndNotOneMore) {
    for (char open : {'[', '{'}) {
        auto nest = [&](std::size_t depth) {
            std::string s;
            for (std::size_t k = 0; k < depth; ++k) s += open == '[' ? "[" : "{\"k\":";
            s += open == '[' ? "" : "1";
            for (std::size_t k = 0; k < depth; ++k) s += open == '[' ? "]" : "}";
            return s;
        };
        EXPECT_TRUE(json::parse(nest(127))) << open;
        std::string deep = nest(128);
        auto r = json::parse(deep);
        ASSERT_FALSE(r);
        std::size_t column = open == '[' ? 128 : 127 * 5 + 1;
        EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column " + std::to_string(column));
    }
    // Far deeper input is refused the same way, without exhausting the stack.
    EXPECT_FALSE(json::parse(std::string(100000, '[')));
}

TEST(JsonParse, KeepsRepeatedKeysOrderAndOffsets) {
    std::string text = " {\"b\":1, \"a\":[true,null], \"b\":\"x\\u00e9\\ud83d\\ude00\"} ";
    auto v = json::parse(text);
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[1].key, "a");
    EXPECT_EQ(v->members[2].key, "b");
    EXPECT_EQ(v->members[2].value.text, "x\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v->members[1].value.items[1].kind, json::Kind::null);
    EXPECT_EQ(text.substr(v->begin, v->end - v->begin).front(), '{');
    EXPECT_EQ(text.substr(v->begin, v->end - v->begin).back(), '}');
    EXPECT_EQ(json::at_position(text, v->members[1].value.end), " at line 1 column 24");
}

TEST(JsonPiecewise, ReadsSkipsAndSpansValuesInPlace) {
    const std::string text = R"( {"a":[1,{"b":"\u00e9"}], "a" : 2,"c":"x"}  tail)";
    auto obj = json::scan_object(text);
    ASSERT_TRUE(obj) << obj.error();
    ASSERT_EQ(obj->members.size(), 3u);
    EXPECT_EQ(obj->members[0].key, "a");
    EXPECT_EQ(text.substr(obj->members[0].begin, obj->members[0].end - obj->members[0].begin), R"([1,{"b":"\u00e9"}])");
    EXPECT_EQ(obj->members[1].key, "a");
    EXPECT_EQ(text.substr(obj->members[2].begin, obj->members[2].end - obj->members[2].begin), R"("x")");
    EXPECT_EQ(text.substr(json::skip_blanks(text, obj->end)), "tail");

    auto inner = json::parse_at(text, obj->members[0].begin, 1);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->items.at(1).members.at(0).value.text, "\xc3\xa9");
    EXPECT_EQ(inner->end, obj->members[0].end);
    auto skipped = json::skip_at(text, obj->members[0].begin, 1);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, obj->members[0].end);

    // Skipped values are still checked, depth included, with positions in the whole text.
    EXPECT_EQ(json::scan_object(R"({"a":[1,]})").error(), "trailing comma at line 1 column 9");
    EXPECT_EQ(json::scan_object("[]").error(), "expected `{` at line 1 column 1");
    EXPECT_EQ(json::skip_at(std::string(127, '[') + std::string(127, ']'), 0).ok(), true);
    EXPECT_EQ(json::skip_at(std::string(128, '[') + std::string(128, ']'), 0).error(),
              "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(json::skip_at(std::string(127, '[') + std::string(127, ']'), 0, 1).error(),
              "recursion limit exceeded at line 1 column 127");
}

TEST(JsonWrite, EscapesExactlyTheControlCharactersQuoteAndBackslash) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir", "\"C:\\\\dir\""},
        {"a/b", "\"a/b\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x0b\x1b", "\"\\u000b\\u001b\""},
        {"\x7f", "\"\x7f\""},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json::write_string(out, c.text);
        EXPECT_EQ(out, c.written);
        auto back = json::parse(out);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->text, c.text);
    }
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
    auto build = [](json::Writer& w) {
        w.begin_object()
            .member("relay_url", std::optional<std::string>())
            .member("auto_accept", false)
            .member("count", 3u)
            .member("delta", -4)
            .member("ratio", 0.5);
        w.key("list")
            .begin_array()
            .value(1u)
            .value("a")
            .begin_object()
            .end_object()
            .begin_array()
            .end_array()
            .end_array();
        w.key("empty").begin_object().end_object();
        w.end_object();
    };
    std::string compact;
    json::Writer c(compact);
    build(c);
    EXPECT_EQ(
        compact,
        R"({"relay_url":null,"auto_accept":false,"count":3,"delta":-4,"ratio":0.5,"list":[1,"a",{},[]],"empty":{}})");

    std::string pretty;
    json::Writer p(pretty, json::Layout::pretty);
    build(p);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"relay_url\": null,\n"
              "  \"auto_accept\": false,\n"
              "  \"count\": 3,\n"
              "  \"delta\": -4,\n"
              "  \"ratio\": 0.5,\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"a\",\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"empty\": {}\n"
              "}");
    auto a = json::parse(compact), b = json::parse(pretty);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

TEST(JsonWrite, DebugQuotingEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(json::debug_quoted("say \"hi\"\\\n\x01"), "\"say \\\"hi\\\"\\\\\\n\\u{1}\"");
    EXPECT_EQ(json::debug_quoted("M\xC3\xBCller"), "\"M\xC3\xBCller\"");
}

// Random trees of every kind written and read back: same kinds, same values, -0 and
// integers at the class borders included.
json::Value random_value(std::mt19937_64& rng, int depth) {
    json::Value v;
    int kind = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
    static const double floats[] = {-0.0, 0.5, 1e300, -2.5e-300, 1e3, 123456.789, 5e-324};
    static const char* texts[] = {"", "a\"b", "\\", "\n\t\x01", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "/\x7f"};
    switch (kind) {
        case 0:
            break;
        case 1:
            v.kind = json::Kind::boolean, v.boolean = rng() % 2;
            break;
        case 2:
            v.kind = json::Kind::unsigned_integer, v.unsigned_integer = rng() >> (rng() % 64);
            break;
        case 3:
            v.kind = json::Kind::negative_integer;
            v.negative_integer = -static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1;
            break;
        case 4:
            v.kind = json::Kind::floating, v.floating = floats[rng() % std::size(floats)];
            break;
        case 5:
            v.kind = json::Kind::string, v.text = texts[rng() % std::size(texts)];
            break;
        case 6:
            v.kind = json::Kind::array;
            for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k)
                v.items.push_back(random_value(rng, depth + 1));
            break;
        case 7:
            v.kind = json::Kind::object;
            for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k)
                v.members.push_back({texts[rng() % std::size(texts)], random_value(rng, depth + 1)});
            break;
    }
    return v;
}

TEST(JsonWrite, RandomTreesReadBackEqualInBothLayouts) {
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 2000; ++round) {
        json::Value v = random_value(rng, 0);
        for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
            std::string text = json::to_string(v, layout);
            auto back = json::parse(text);
            ASSERT_TRUE(back) << text << ": " << back.error();
            ASSERT_EQ(*back, v) << text;
        }
    }
}

}  // namespace
