#include "config/config.h"

#include <gtest/gtest.h>

namespace {

using nimbra::config::ClientConfig;
using nimbra::config::read_client_config;

ClientConfig make(std::optional<std::string> relay, bool accept, bool control, bool audio, bool update,
                  bool autostart) {
    return ClientConfig{std::move(relay), accept, control, audio, update, autostart};
}

TEST(ClientConfigJson, ReadsTheFormsThatLoad) {
    const ClientConfig defaults;
    struct Case {
        std::string text;
        ClientConfig expected;
    };
    const Case cases[] = {
        {"{}", defaults},
        {R"({"auto_accept":true})", make(std::nullopt, true, false, true, true, false)},
        {" \t\r\n{\"autostart\":true}\n\n ", make(std::nullopt, false, false, true, true, true)},
        {R"({"relay_url":""})", make("", false, false, true, true, false)},
        {R"({"relay_url":null,"audio_enabled":false})", make(std::nullopt, false, false, false, true, false)},
        // Keys that are not field names, also ones that differ only in case, are skipped.
        {R"({"Auto_Accept":true,"AUTOSTART":"x","extra":{"a":[1,-0,1e3]},"auto_update":false})",
         make(std::nullopt, false, false, true, false, false)},
        {R"({"autostart":true,"default_allow_control":true,"relay_url":"wss://r","auto_update":false,
             "audio_enabled":false,"auto_accept":true})",
         make("wss://r", true, true, false, false, true)},
        // The array form: fields in table order, missing trailing ones at their defaults.
        {R"(["wss://r",true])", make("wss://r", true, false, true, true, false)},
        {R"([null,false,true,false,false,true])", make(std::nullopt, false, true, false, false, true)},
        {"[]", defaults},
    };
    for (const auto& c : cases) {
        auto r = read_client_config(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(ClientConfigJson, RefusesWithTheReadersTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"auto_accept":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"auto_update":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"autostart":null})", "invalid type: null, expected a boolean"},
        {R"({"relay_url":5})", "invalid type: integer `5`, expected a string"},
        {R"({"auto_accept":true,"auto_accept":true})", "duplicate field `auto_accept`"},
        {"5", "invalid type: integer `5`, expected struct ClientConfig"},
        {"\"x\"", "invalid type: string \"x\", expected struct ClientConfig"},
        {"true", "invalid type: boolean `true`, expected struct ClientConfig"},
        {R"([null,false,false,true,true,false,1])", "invalid length 7, expected 6 elements in sequence"},
        {R"([null,"no"])", "invalid type: string \"no\", expected a boolean"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{\"auto_accept\":true}x", "trailing characters at line 1 column 21"},
    };
    for (const auto& c : cases) {
        auto r = read_client_config(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(ClientConfigJson, WrittenLayoutsAndDiagnosticForm) {
    const ClientConfig defaults;
    EXPECT_EQ(nimbra::config::write_client_config(defaults, common::json::Layout::pretty),
              "{\n"
              "  \"relay_url\": null,\n"
              "  \"auto_accept\": false,\n"
              "  \"default_allow_control\": false,\n"
              "  \"audio_enabled\": true,\n"
              "  \"auto_update\": true,\n"
              "  \"autostart\": false\n"
              "}");
    const ClientConfig set = make("wss://relay.example/\"q\"\\ü", true, true, false, false, true);
    EXPECT_EQ(nimbra::config::client_config_json_body(set),
              R"({"relay_url":"wss://relay.example/\"q\"\\ü","auto_accept":true,"default_allow_control":true,)"
              R"("audio_enabled":false,"auto_update":false,"autostart":true})");
    EXPECT_EQ(nimbra::config::fmt_client_config(defaults),
              "ClientConfig { relay_url: None, auto_accept: false, default_allow_control: false, audio_enabled: true, "
              "auto_update: true, autostart: false }");
    EXPECT_EQ(nimbra::config::fmt_client_config(set),
              "ClientConfig { relay_url: Some(\"wss://relay.example/\\\"q\\\"\\\\ü\"), auto_accept: true, "
              "default_allow_control: true, audio_enabled: false, auto_update: false, autostart: true }");
    for (const auto& c : {defaults, set}) {
        for (auto layout : {common::json::Layout::pretty, common::json::Layout::compact}) {
            auto back = read_client_config(nimbra::config::write_client_config(c, layout));
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(*back, c);
        }
    }
}

}  // namespace
