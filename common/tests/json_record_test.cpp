#include "common/json_record.h"

#include <gtest/gtest.h>

namespace json = common::json;

namespace {

enum class Phase { idle, starting_pylk, connected };
const json::Words<Phase> phase_words{"Phase", {"idle", "starting_pylk", "connected"}};

struct Pending {
    std::string request_id;
    std::string name;
    friend bool operator==(const Pending&, const Pending&) = default;
};

common::Result<Pending> read_pending(const json::Value& v) {
    Pending p;
    json::Record r("Pending");
    r.field("request_id", p.request_id);
    r.field("name", p.name);
    return r.read(v, std::move(p));
}

struct Sample {
    Phase phase{};
    std::string relay_url;
    std::optional<std::string> code;
    bool read_only = false;
    std::optional<Pending> pending;
    std::uint64_t viewers = 0;
    std::vector<Pending> items;
    std::int32_t x = 0;
    Phase quality = Phase::starting_pylk;
    std::optional<std::uint64_t> ttl;
    std::uint64_t unread = 0;
    friend bool operator==(const Sample&, const Sample&) = default;
};

common::Result<Sample> read_sample(const json::Value& v) {
    Sample s;
    json::Record r("Sample");
    r.field("phase", s.phase, phase_words);
    r.field("relay_url", s.relay_url);
    r.field("code", s.code);
    r.field("read_only", s.read_only);
    r.field("pending", s.pending, read_pending);
    r.field("viewers", s.viewers);
    r.field("items", s.items, json::list(read_pending));
    r.field("x", s.x);
    r.field("quality", s.quality, phase_words, json::defaulted);
    r.field("ttl", s.ttl);
    r.field("unread", s.unread, json::defaulted);
    return r.read(v, std::move(s));
}

common::Result<Sample> read_text(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return tree.error_value();
    return read_sample(*tree);
}

const std::string base_members =
    R"("relay_url":"wss://r","code":null,"read_only":false,"pending":null,"viewers":0,"items":[],"x":-5)";

// `base_members` with `extra` in front and, when given, one member taken out.
std::string with(std::string extra, std::string_view without = {}) {
    std::string members = base_members;
    if (!without.empty()) {
        auto at = members.find("\"" + std::string(without) + "\":");
        auto end = members.find(",\"", at + 1);
        members.erase(at, (end == std::string::npos ? members.size() : end + 1) - at);
        if (!members.empty() && members.back() == ',') members.pop_back();
    }
    if (!extra.empty() && !members.empty()) extra += ",";
    return "{" + extra + members + "}";
}

TEST(JsonRecord, ProblemsAreReportedWithTheExactTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct Sample"},
        {"\"s\"", "invalid type: string \"s\", expected struct Sample"},
        {"null", "invalid type: null, expected struct Sample"},
        {"{}", "missing field `phase`"},
        {with("", "relay_url"), "missing field `phase`"},
        {with(R"("phase":"idle")", "x"), "missing field `x`"},
        // A repeat fails before its value is looked at, even with the same value.
        {with(R"("phase":"idle","phase":"idle")"), "duplicate field `phase`"},
        {with(R"("phase":"idle","phase":5)"), "duplicate field `phase`"},
        // The first problem in text order wins over later ones and over missing keys.
        {R"({"viewers":-1,"phase":7})", "invalid value: integer `-1`, expected u64"},
        {R"({"phase":7,"viewers":-1})", "invalid type: integer `7`, expected variant identifier"},
        {with(R"("phase":"Idle")"), "unknown variant `Idle`, expected one of `idle`, `starting_pylk`, `connected`"},
        {with(R"("phase":null)"), "invalid type: null, expected variant identifier"},
        {with(R"("phase":{})"), "invalid value: map, expected map with a single key"},
        {with(R"("phase":{"idle":null,"connected":null})"), "invalid value: map, expected map with a single key"},
        {with(R"("phase":{"idle":1})"), "invalid type: integer `1`, expected unit variant"},
        {with(R"("phase":{"debug":null})"),
         "unknown variant `debug`, expected one of `idle`, `starting_pylk`, `connected`"},
        {with(R"("phase":"idle","viewers":1.5)", "viewers"), "invalid type: floating point `1.5`, expected u64"},
        {with(R"("phase":"idle","viewers":"3")", "viewers"), "invalid type: string \"3\", expected u64"},
        {with(R"("phase":"idle","viewers":-0)", "viewers"), "invalid type: floating point `-0.0`, expected u64"},
        {with(R"("phase":"idle","viewers":1e3)", "viewers"), "invalid type: floating point `1000.0`, expected u64"},
        {with(R"("phase":"idle","viewers":18446744073709551616)", "viewers"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {with(R"("phase":"idle","viewers":null)", "viewers"), "invalid type: null, expected u64"},
        {with(R"("phase":"idle","x":2147483648)", "x"), "invalid value: integer `2147483648`, expected i32"},
        {with(R"("phase":"idle","x":-2147483649)", "x"), "invalid value: integer `-2147483649`, expected i32"},
        {with(R"("phase":"idle","read_only":"true")", "read_only"),
         "invalid type: string \"true\", expected a boolean"},
        {with(R"("phase":"idle","read_only":1)", "read_only"), "invalid type: integer `1`, expected a boolean"},
        {with(R"("phase":"idle","code":5)", "code"), "invalid type: integer `5`, expected a string"},
        {with(R"("phase":"idle","code":[])", "code"), "invalid type: sequence, expected a string"},
        {with(R"("phase":"idle","pending":{})", "pending"), "missing field `request_id`"},
        {with(R"("phase":"idle","pending":{"request_id":"a"})", "pending"), "missing field `name`"},
        {with(R"("phase":"idle","pending":true)", "pending"), "invalid type: boolean `true`, expected struct Pending"},
        {with(R"("phase":"idle","items":{})", "items"), "invalid type: map, expected a sequence"},
        {with(R"("phase":"idle","items":[{"name":"n","request_id":"r"},{}])", "items"), "missing field `request_id`"},
        {with(R"("phase":"idle","quality":"best")"),
         "unknown variant `best`, expected one of `idle`, `starting_pylk`, `connected`"},
        {with(R"("phase":"idle","ttl":-3)"), "invalid value: integer `-3`, expected u64"},
        // The array form: values by position; only the defaulted fields may be left off.
        {"[]", "invalid length 0, expected struct Sample with 11 elements"},
        {R"(["idle","r",null,false,null,0,[],1])", "invalid length 9, expected struct Sample with 11 elements"},
        {R"(["idle","r",null,false,null,0,[],1,"idle",null,0,7])",
         "invalid length 12, expected 11 elements in sequence"},
        {R"([5])", "invalid type: integer `5`, expected variant identifier"},
        {R"(["idle","r",null,false,["a"]])", "invalid length 1, expected struct Pending with 2 elements"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// An outsider's value is quoted in an error only by its first bytes (cut where a character
// begins), however long it is: the error text stays short enough to answer at once.
TEST(JsonRecord, QuotedValuesAreBoundedToAShortPrefix) {
    const std::string sixty_four(json::quoted_value_limit, 'a');
    const std::string umlauts = std::string(json::quoted_value_limit - 1, 'a') + "\xC3\xA4\xC3\xA4";  // "ää"
    struct Case {
        std::string value;
        std::string quoted;
    };
    const Case cases[] = {
        {sixty_four, sixty_four},
        {sixty_four + "b", sixty_four + "\xE2\x80\xA6"},
        {std::string(262000, 'x'), std::string(json::quoted_value_limit, 'x') + "\xE2\x80\xA6"},
        // The two-byte "ä" straddles the limit: it is left out whole.
        {umlauts, std::string(json::quoted_value_limit - 1, 'a') + "\xE2\x80\xA6"},
    };
    const std::string words = "expected one of `idle`, `starting_pylk`, `connected`";
    for (const auto& c : cases) {
        auto typed = read_text(with("\"phase\":\"idle\",\"read_only\":\"" + c.value + "\"", "read_only"));
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error(), "invalid type: string \"" + c.quoted + "\", expected a boolean");
        auto variant = read_text(with("\"phase\":\"" + c.value + "\""));
        ASSERT_FALSE(variant);
        EXPECT_EQ(variant.error(), "unknown variant `" + c.quoted + "`, " + words);
    }
}

TEST(JsonRecord, AcceptedFormsFillTheRecord) {
    Sample full;
    full.phase = Phase::connected;
    full.relay_url = "wss://r";
    full.code = "";
    full.read_only = true;
    full.pending = Pending{"id", "Anna"};
    full.viewers = 18446744073709551615u;
    full.items = {Pending{"a", "b"}, Pending{"c", "d"}};
    full.x = -2147483648;
    full.quality = Phase::idle;
    full.ttl = 0;
    full.unread = 4;
    struct Case {
        std::string text;
        Sample expected;
    };
    Sample minimal;
    minimal.relay_url = "wss://r";
    minimal.x = -5;
    const Case cases[] = {
        {R"({"unread":4,"ttl":0,"quality":"idle","x":-2147483648,"items":[{"request_id":"a","name":"b"},["c","d"]],
            "viewers":18446744073709551615,"pending":{"name":"Anna","request_id":"id","extra":[1]},"read_only":true,
            "code":"","relay_url":"wss://r","phase":{"connected":{}}})",
         full},
        {R"(["connected","wss://r","",true,["id","Anna"],18446744073709551615,[["a","b"],["c","d"]],-2147483648,"idle",0,4])",
         full},
        // Missing optional keys read as absent, defaulted ones keep their defaults, and
        // keys that are not fields (also ones differing only in case) are skipped.
        {with(R"("Phase":1,"zzz":[{"a":null}],"relay_URL":5,"phase":"idle")"), minimal},
        {with(R"("phase":{"idle":null},"ttl":null)"), minimal},
        {R"(["idle","wss://r",null,false,null,0,[],-5,"starting_pylk",null])", minimal},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_TRUE(*r == c.expected) << c.text;
    }
}

TEST(JsonRecord, SingleFieldRecordsSpellTheCountInTheSingular) {
    bool flag = false;
    json::Record r("One");
    r.field("flag", flag);
    auto empty = json::parse("[]"), two = json::parse("[true,false]");
    EXPECT_EQ(r.read(*empty).error(), "invalid length 0, expected struct One with 1 element");
    EXPECT_EQ(r.read(*two).error(), "invalid length 2, expected 1 element in sequence");
    r.expecting("struct variant Op::SetFlag");
    EXPECT_EQ(r.read(*empty).error(), "invalid length 0, expected struct variant Op::SetFlag with 1 element");
}

}  // namespace

namespace {

TEST(JsonRecord, OptionalListsAndPlainLists) {
    std::optional<std::vector<Pending>> maybe;
    std::vector<std::uint32_t> sizes;
    json::Record r("Lists");
    r.field("maybe", maybe, json::list(read_pending)).field("sizes", sizes);
    auto read = [&](std::string_view text) {
        auto tree = json::parse(text);
        return r.read(*tree);
    };
    ASSERT_TRUE(read(R"({"maybe":null,"sizes":[1,4294967295]})"));
    EXPECT_FALSE(maybe);
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{1, 4294967295u}));
    ASSERT_TRUE(read(R"({"maybe":[["a","b"]],"sizes":[]})"));
    ASSERT_TRUE(maybe);
    EXPECT_EQ(*maybe, (std::vector<Pending>{{"a", "b"}}));
    EXPECT_EQ(read(R"({"sizes":[1,4294967296]})").error(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read(R"({"sizes":[-1]})").error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read(R"({"sizes":"1,2"})").error(), "invalid type: string \"1,2\", expected a sequence");
}

}  // namespace
