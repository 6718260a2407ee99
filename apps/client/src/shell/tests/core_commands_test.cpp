#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/core_commands.h"
#include "shell/shell.h"

namespace nimbra::shell {
namespace {

struct Emitted {
    std::string event;
    nlohmann::json payload;
    std::optional<std::string> window;
    bool operator==(const Emitted&) const = default;
};

struct Fixture {
    manifest::AppDescription description = [] {
        auto d = manifest::build_app_context(std::make_unique<manifest::AssetTable>(manifest::embedded_assets()));
        EXPECT_TRUE(d.ok());
        return std::move(d).value();
    }();
    EventListeners listeners;
    std::vector<Emitted> emitted;
    CoreContext context{description, listeners,
                        [this](std::string_view e, const nlohmann::json& p, std::optional<std::string_view> w) {
                            emitted.push_back({std::string(e), p, w ? std::optional<std::string>(*w) : std::nullopt});
                        },
                        [](std::string_view label) -> std::optional<WindowFacts> {
                            if (label != "main") return std::nullopt;
                            return WindowFacts{"Nimbra Support", 420, 640, 422, 668, true, false};
                        }};

    common::Result<nlohmann::json> run(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        return run_core_command(context, name, args, "main", "main");
    }
};

TEST(CoreCommands, AnswerTheApplicationAndWindowQuestions) {
    Fixture f;
    struct Row {
        std::string_view name;
        nlohmann::json args, answer;
    };
    const Row rows[] = {
        {"plugin:app|name", {}, "Nimbra Support"},
        {"plugin:app|version", {}, "0.5.2"},
        {"plugin:app|identifier", {}, "de.nimbra.fernhilfe"},
        {"plugin:app|uishell_version", {}, std::string(uishell_version)},
        {"plugin:window|title", {}, "Nimbra Support"},
        {"plugin:window|title", {{"label", "main"}}, "Nimbra Support"},
        {"plugin:window|inner_size", {}, {{"width", 420}, {"height", 640}}},
        {"plugin:window|outer_size", {}, {{"width", 422}, {"height", 668}}},
        {"plugin:window|is_visible", {}, true},
        {"plugin:window|is_focused", {}, false},
    };
    for (const auto& row : rows) {
        auto r = f.run(row.name, row.args.is_null() ? nlohmann::json::object() : row.args);
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.error();
        EXPECT_EQ(*r, row.answer) << row.name;
    }
    auto missing = f.run("plugin:window|title", {{"label", "other"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "window not found: other");
}

TEST(CoreCommands, GrantedButUnbuiltCommandsSaySo) {
    Fixture f;
    for (std::string_view name : {"plugin:webview|internal_toggle_devtools", "plugin:menu|new", "plugin:tray|set_title",
                                  "plugin:window|scale_factor", "plugin:path|join", "plugin:app|bundle_type"}) {
        auto r = f.run(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), fmt::format("Command {} is not supported by this shell", name));
    }
}

TEST(CoreCommands, ListenUnlistenAndEmit) {
    Fixture f;
    ASSERT_EQ(*f.run("plugin:event|listen", {{"event", "update-state"}, {"handler", 7}}), 7);
    ASSERT_TRUE(f.run("plugin:event|listen", {{"event", "session-state"}, {"handler", 8}}).ok());
    ASSERT_TRUE(run_core_command(f.context, "plugin:event|listen", {{"event", "update-state"}, {"handler", 3}}, "other",
                                 "other")
                    .ok());

    auto all = f.listeners.targets("update-state");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].handler, 7u);
    EXPECT_EQ(all[1].webview_label, "other");
    EXPECT_EQ(f.listeners.targets("update-state", "main").size(), 1u);

    ASSERT_TRUE(f.run("plugin:event|unlisten", {{"event", "update-state"}, {"eventId", 7}}).ok());
    EXPECT_EQ(f.listeners.targets("update-state", "main").size(), 0u);
    ASSERT_TRUE(f.run("plugin:event|unlisten", {{"event", "update-state"}, {"eventId", 7}}).ok());  // twice is harmless

    ASSERT_TRUE(f.run("plugin:event|emit", {{"event", "chat"}, {"payload", {{"text", "hi"}}}}).ok());
    ASSERT_TRUE(f.run("plugin:event|emit_to", {{"target", "other"}, {"event", "x"}}).ok());
    ASSERT_TRUE(f.run("plugin:event|emit_to",
                      {{"target", {{"kind", "Window"}, {"label", "main"}}}, {"event", "y"}, {"payload", 1}})
                    .ok());
    EXPECT_EQ(f.emitted, (std::vector<Emitted>{
                             {"chat", {{"text", "hi"}}, std::nullopt}, {"x", nullptr, "other"}, {"y", 1, "main"}}));

    f.listeners.forget("other");
    EXPECT_TRUE(f.listeners.targets("update-state").empty());
}

TEST(CoreCommands, BadEventArgumentsAreRefusedWithTheirReason) {
    Fixture f;
    struct Row {
        std::string_view name;
        nlohmann::json args;
        std::string_view error;
    };
    const Row rows[] = {
        {"plugin:event|listen", nlohmann::json::object(),
         "invalid args `event` for command `plugin:event|listen`: missing"},
        {"plugin:event|listen",
         {{"event", 5}, {"handler", 1}},
         "invalid args `event` for command `plugin:event|listen`: expected a string"},
        {"plugin:event|listen",
         {{"event", "a b"}, {"handler", 1}},
         "invalid event name `a b`: only letters, digits, `-`, `/`, `:` and `_` are allowed"},
        {"plugin:event|listen",
         {{"event", ""}, {"handler", 1}},
         "invalid event name ``: only letters, digits, `-`, `/`, `:` and `_` are allowed"},
        {"plugin:event|listen", {{"event", "x"}}, "invalid args `handler` for command `plugin:event|listen`: missing"},
        {"plugin:event|listen",
         {{"event", "x"}, {"handler", -1}},
         "invalid args `handler` for command `plugin:event|listen`: expected a handler number"},
        {"plugin:event|unlisten",
         {{"event", "x"}, {"eventId", "1"}},
         "invalid args `eventId` for command `plugin:event|unlisten`: expected a handler number"},
        {"plugin:event|emit_to",
         {{"event", "x"}},
         "invalid args `target` for command `plugin:event|emit_to`: expected a window label"},
        {"plugin:window|title",
         {{"label", 3}},
         "invalid args `label` for command `plugin:window|title`: expected a string"},
    };
    for (const auto& row : rows) {
        auto r = f.run(row.name, row.args);
        ASSERT_FALSE(r.ok()) << row.args.dump();
        EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_TRUE(f.listeners.targets("x").empty());
    EXPECT_TRUE(f.emitted.empty());
}

TEST(CoreCommands, EventScriptsCarryThePayloadAsData) {
    auto script = event_dispatch_script(4, "update-state", {{"text", "</script>\u2028\"'"}});
    EXPECT_EQ(script.find("window.__nimbraDispatch(4, \"update-state\", {"), script.find("window.__nimbraDispatch(4"));
    EXPECT_NE(script.find(R"(\"')"), std::string::npos);  // the quote escaped inside the JSON text
    auto bridge = bridge_script("post(message)");
    EXPECT_NE(bridge.find("const send = (message) => post(message);"), std::string::npos);
}

}  // namespace
}  // namespace nimbra::shell
