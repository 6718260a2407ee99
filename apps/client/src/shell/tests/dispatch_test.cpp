#include <gtest/gtest.h>

#include "shell/dispatch.h"

namespace nimbra::shell {
namespace {

TEST(PageCalls, OnlyACallWithATextNameIsOne) {
    struct Row {
        std::string_view text;
        std::optional<PageCall> call;  // nothing: refused as malformed
    };
    const Row rows[] = {
        {R"({"cmd":"echo","args":{"a":[1]}})", PageCall{"echo", {{"a", {1}}}}},
        {R"({"cmd":"echo"})", PageCall{"echo", nlohmann::json::object()}},
        {R"({"cmd":"echo","args":[1,2]})", PageCall{"echo", nlohmann::json::object()}},
        {R"({"cmd":"echo","args":null,"id":3})", PageCall{"echo", nlohmann::json::object()}},
        {R"({"cmd":5})", std::nullopt},
        {R"({"args":{}})", std::nullopt},
        {R"(["echo"])", std::nullopt},
        {R"("echo")", std::nullopt},
        {R"({"cmd":"echo",)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        auto parsed = parse_page_call(nlohmann::json::parse(row.text, nullptr, false));
        ASSERT_EQ(parsed.ok(), row.call.has_value()) << row.text;
        if (row.call) {
            EXPECT_EQ(parsed->name, row.call->name) << row.text;
            EXPECT_EQ(parsed->args, row.call->args) << row.text;
        } else {
            EXPECT_EQ(parsed.error(), malformed_call_text) << row.text;
        }
    }
}

TEST(PageCalls, RepliesCarryTheValueOrThePlainText) {
    EXPECT_EQ(message_text(reply_envelope(true, {{"a", 1}})), R"({"ok":{"a":1}})");
    EXPECT_EQ(message_text(reply_envelope(true, nullptr)), R"({"ok":null})");
    EXPECT_EQ(message_text(reply_envelope(false, "Command x not found")), R"({"err":"Command x not found"})");
    // Bytes that are no UTF-8 are replaced, never thrown at.
    EXPECT_EQ(message_text(reply_envelope(true, std::string("a\xff"))), "{\"ok\":\"a\xef\xbf\xbd\"}");
}

// The road of one call: the real authority, a small application table, the real core commands.
struct Road {
    manifest::AppDescription description = [] {
        auto d = manifest::build_app_context(std::make_unique<manifest::AssetTable>(manifest::embedded_assets()));
        EXPECT_TRUE(d.ok());
        return std::move(d).value();
    }();
    EventListeners listeners;
    std::vector<std::string> handled;  // what reached the application
    ShellHooks hooks;
    CoreContext core{description, listeners,
                     [](std::string_view, const nlohmann::json&, std::optional<std::string_view>) {},
                     [](std::string_view) -> std::optional<WindowFacts> { return std::nullopt; }};

    Road() {
        hooks.invoke = [this](Invocation& call) {
            handled.push_back(call.name);
            if (call.name == "unknown_to_the_table") return false;
            call.responder.resolve(call.args);
            return true;
        };
    }

    // {ok, value-or-text} as the page would get it.
    std::pair<bool, nlohmann::json> call(std::string name, std::string_view window, bool local,
                                         nlohmann::json args = nlohmann::json::object()) {
        std::optional<std::pair<bool, nlohmann::json>> answer;
        Invocation call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.window_label = call.webview_label = std::string(window);
        call.page_url = local ? "app://localhost/index.html" : "https://remote.example/";
        call.local_page = local;
        call.responder = Responder([&](bool ok, nlohmann::json value) { answer.emplace(ok, std::move(value)); });
        dispatch_call(description, hooks, core, call);
        EXPECT_TRUE(answer) << "answered at once";
        return answer.value_or(std::pair{false, nlohmann::json("no answer")});
    }
};

TEST(Dispatch, DecidesThenRunsTheApplicationsOrTheShellsCommand) {
    Road road;
    const nlohmann::json args{{"a", 1}};
    struct Row {
        std::string name;
        std::string_view window;
        bool local;
        bool ok;
        nlohmann::json answer;
        bool reaches_application;
    };
    const Row rows[] = {
        {"echo", "main", true, true, args, true},
        {"echo", "other", true, true, args, true},
        {"unknown_to_the_table", "main", true, false, "Command unknown_to_the_table not found", true},
        {"plugin:app|version", "main", true, true, "0.5.2", false},
        {"plugin:app|version", "other", true, false, "Command plugin:app|version not allowed by ACL", false},
        {"plugin:window|set_title", "main", true, false, "Command plugin:window|set_title not allowed by ACL", false},
        {"plugin:webview|internal_toggle_devtools", "main", true, false,
         "Command plugin:webview|internal_toggle_devtools is not supported by this shell", false},
        {"echo", "main", false, false, "Command echo not allowed by ACL", false},
        {"plugin:app|version", "main", false, false, "Command plugin:app|version not allowed by ACL", false},
    };
    for (const auto& row : rows) {
        road.handled.clear();
        auto [ok, answer] = road.call(row.name, row.window, row.local, args);
        EXPECT_EQ(ok, row.ok) << row.name << " from " << row.window;
        EXPECT_EQ(answer, row.answer) << row.name << " from " << row.window;
        EXPECT_EQ(!road.handled.empty(), row.reaches_application) << row.name << " from " << row.window;
    }
    // listen from a local page of "main" registers the handler with the shell.
    auto [ok, answer] = road.call("plugin:event|listen", "main", true, {{"event", "update-state"}, {"handler", 4}});
    EXPECT_TRUE(ok) << answer;
    EXPECT_EQ(road.listeners.targets("update-state").size(), 1u);
}

TEST(Dispatch, AnApplicationWithoutTheCommandIsNotAsked) {
    Road road;
    road.hooks.has_command = [](std::string_view name) { return name == "echo"; };
    auto [ok, answer] = road.call("get_state", "main", true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "Command get_state not found");
    EXPECT_TRUE(road.handled.empty());
}

}  // namespace
}  // namespace nimbra::shell
