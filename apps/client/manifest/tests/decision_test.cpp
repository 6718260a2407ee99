// The decision on the page's calls, on the application's own authority and on grants made
// up for the cases the application's data never produces.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "manifest/command_authority.h"

namespace nimbra::manifest {
namespace {

constexpr const char* app_page = "nimbra://localhost/index.html";

bool known_app_command(std::string_view name) {
    static const std::set<std::string_view> table = {"get_state", "get_config", "get_permissions", "start_session"};
    return table.count(name) > 0;
}

struct Row {
    const char* name;
    const char* window;
    bool local;
    CallRoute route;
    const char* refusal;  // for refused rows
    const char* webview = nullptr;
};

void check(const CommandAuthority& authority, const Row& row) {
    CommandCall call{row.name, row.window, row.webview ? row.webview : row.window,
                     row.local ? app_page : "http://example.com/index.html", row.local};
    CallDecision d = authority.decide(call, known_app_command);
    std::string what = std::string(row.name) + " from \"" + row.window + "\"" + (row.local ? "" : " (remote)");
    EXPECT_EQ(d.route, row.route) << what;
    EXPECT_EQ(d.refusal, row.route == CallRoute::refused ? row.refusal : "") << what;
}

constexpr auto run = CallRoute::core_command;
constexpr auto app = CallRoute::app_handler;
constexpr auto no = CallRoute::refused;

TEST(CommandDecision, TheApplicationsAuthority) {
    common::Result<CommandAuthority> authority = build_command_authority();
    ASSERT_TRUE(authority) << authority.error();
    const Row rows[] = {
        {"plugin:event|listen", "main", true, run, ""},
        {"plugin:event|unlisten", "main", true, run, ""},
        {"plugin:event|listen", "other", true, no, "Command plugin:event|listen not allowed by ACL"},
        // The webview's label alone grants nothing: the grants name windows only.
        {"plugin:event|listen", "other", true, no, "Command plugin:event|listen not allowed by ACL", "main"},
        {"plugin:app|version", "main", true, run, ""},
        {"plugin:app|uishell_version", "main", true, run, ""},
        {"plugin:window|inner_size", "main", true, run, ""},
        {"plugin:webview|internal_toggle_devtools", "main", true, run, ""},
        {"plugin:window|set_title", "main", true, no, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|close", "main", true, no, "Command plugin:window|close not allowed by ACL"},
        {"plugin:webview|create_webview", "main", true, no, "Command plugin:webview|create_webview not allowed by ACL"},
        {"plugin:app|app_show", "main", true, no, "Command plugin:app|app_show not allowed by ACL"},
        {"plugin:app|default_window_icon", "main", true, no,
         "Command plugin:app|default_window_icon not allowed by ACL"},
        {"plugin:app|exit", "main", true, no, "Command plugin:app|exit not allowed by ACL"},
        // The application's own commands: from any window, never looked up in the grants.
        {"get_state", "main", true, app, ""},
        {"get_state", "other", true, app, ""},
        {"get_permissions", "other", true, app, ""},
        {"frobnicate", "main", true, no, "Command frobnicate not found"},
        {"", "main", true, no, "Command  not found"},
        // A remote page gets nothing, neither application nor core commands.
        {"get_state", "main", false, no, "Command get_state not allowed by ACL"},
        {"plugin:event|listen", "main", false, no, "Command plugin:event|listen not allowed by ACL"},
        // Keys are exact.
        {"plugin:core:menu|new", "main", true, no, "Command plugin:core:menu|new not allowed by ACL"},
        {"plugin:Event|listen", "main", true, no, "Command plugin:Event|listen not allowed by ACL"},
        {"plugin:window|set-title", "main", true, no, "Command plugin:window|set-title not allowed by ACL"},
        {"plugin:window|inner-size", "main", true, no, "Command plugin:window|inner-size not allowed by ACL"},
        {"plugin:event|listen ", "main", true, no, "Command plugin:event|listen  not allowed by ACL"},
        {"plugin:event|", "main", true, no, "Command plugin:event| not allowed by ACL"},
        {"plugin:window|set_focus", "main", true, no, "Command plugin:window|set_focus not allowed by ACL"},
        {"plugin:window|set_focusable", "main", true, no, "Command plugin:window|set_focusable not allowed by ACL"},
        {"plugin:window|set_size", "main", true, no, "Command plugin:window|set_size not allowed by ACL"},
        {"plugin:window|set_size_constraints", "main", true, no,
         "Command plugin:window|set_size_constraints not allowed by ACL"},
        {"plugin:window|is_enabled", "main", true, run, ""},
        {"plugin:window|set_enabled", "main", true, no, "Command plugin:window|set_enabled not allowed by ACL"},
        {"plugin:window|internal_toggle_maximize", "main", true, run, ""},
        {"plugin:window|toggle_maximize", "main", true, no, "Command plugin:window|toggle_maximize not allowed by ACL"},
        {"plugin:menu|new", "main", true, run, ""},
        {"plugin:tray|new", "main", true, run, ""},
        {"plugin:image|new", "main", true, run, ""},
        {"plugin:menu|set_icon", "main", true, run, ""},
        {"plugin:image|set_icon", "main", true, no, "Command plugin:image|set_icon not allowed by ACL"},
    };
    for (const Row& row : rows) check(*authority, row);
}

CommandGrant grant(std::vector<std::string> windows, PageContext context = {}, std::vector<std::string> webviews = {}) {
    CommandGrant g;
    for (const std::string& w : windows) g.window_patterns.push_back(*LabelPattern::compile(w));
    for (const std::string& w : webviews) g.webview_patterns.push_back(*LabelPattern::compile(w));
    g.context = std::move(context);
    return g;
}

TEST(CommandDecision, MadeUpGrants) {
    ResolvedGrants g;
    g.allowed["plugin:fs|read"] = {grant({"main"})};
    g.denied["plugin:fs|read"] = {grant({"nowhere"})};  // denial looks at the page, not the labels
    g.allowed["plugin:fs|list"] = {grant({"main"})};
    g.denied["plugin:fs|list"] = {grant({"main"}, {PageContext::Kind::remote, "https://*"})};
    g.allowed["plugin:fs|stat"] = {grant({"nowhere"}), grant({}, {}, {"inner-*"})};
    g.allowed["plugin:fs|open"] = {grant({"panel-[0-9]"}, {PageContext::Kind::remote, "https://help.example.com/*"})};
    CommandAuthority authority(ManifestTable{}, std::move(g));

    struct RemoteRow {
        const char* name;
        const char* window;
        const char* webview;
        const char* url;
        bool local;
        CallRoute route;
    };
    const RemoteRow rows[] = {
        // A denied key loses against an allowed one.
        {"plugin:fs|read", "main", "main", app_page, true, no},
        // A denial for remote pages leaves local ones alone.
        {"plugin:fs|list", "main", "main", app_page, true, run},
        {"plugin:fs|list", "main", "main", "https://help.example.com/", false, no},
        // A webview pattern grants where no window pattern matches; a later grant counts too.
        {"plugin:fs|stat", "other", "inner-1", app_page, true, run},
        {"plugin:fs|stat", "other", "outer", app_page, true, no},
        // Remote grants: the page's address must match, and a local page is not remote.
        {"plugin:fs|open", "panel-3", "x", "https://help.example.com/page", false, run},
        {"plugin:fs|open", "panel-3", "x", "https://evil.example.com/page", false, no},
        {"plugin:fs|open", "panel-3", "x", app_page, true, no},
        {"plugin:fs|open", "panel-33", "x", "https://help.example.com/page", false, no},
    };
    for (const RemoteRow& row : rows) {
        CallDecision d =
            authority.decide(CommandCall{row.name, row.window, row.webview, row.url, row.local}, known_app_command);
        EXPECT_EQ(d.route, row.route) << row.name << " " << row.window << " " << row.url;
        if (row.route == no) {
            EXPECT_EQ(d.refusal, std::string("Command ") + row.name + " not allowed by ACL");
        }
    }
}

TEST(CommandDecision, GuardedApplicationCommandsGoThroughTheGrants) {
    ResolvedGrants g;
    g.guard_app_commands = true;
    g.allowed["get_state"] = {grant({"main"})};
    g.allowed["frobnicate"] = {grant({"main"})};
    g.allowed["get_config"] = {grant({"main"}, {PageContext::Kind::remote, "https://help.example.com/*"})};
    CommandAuthority authority(ManifestTable{}, std::move(g));
    const Row rows[] = {
        {"get_state", "main", true, app, ""},
        {"get_state", "other", true, no, "Command get_state not allowed by ACL"},
        {"get_permissions", "main", true, no, "Command get_permissions not allowed by ACL"},
        // Granted but unknown to the application.
        {"frobnicate", "main", true, no, "Command frobnicate not found"},
    };
    for (const Row& row : rows) check(authority, row);
    // A remote page with a grant reaches the application's command.
    CallDecision d = authority.decide(CommandCall{"get_config", "main", "main", "https://help.example.com/x", false},
                                      known_app_command);
    EXPECT_EQ(d.route, app);
}

TEST(CommandDecision, WithoutAnApplicationTableEveryOwnCommandIsUnknown) {
    common::Result<CommandAuthority> authority = build_command_authority();
    ASSERT_TRUE(authority);
    CallDecision d = authority->decide(CommandCall{"get_state", "main", "main", app_page, true}, AppCommandLookup{});
    EXPECT_EQ(d.route, no);
    EXPECT_EQ(d.refusal, "Command get_state not found");
}

TEST(CommandDecision, ConcurrentCallsSeeTheSameGrants) {
    // The shell decides calls from several threads without a lock of ours.
    common::Result<CommandAuthority> authority = build_command_authority();
    ASSERT_TRUE(authority);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                bool main = (i + t) % 2 == 0;
                CallDecision d = authority->decide(
                    CommandCall{"plugin:event|listen", main ? "main" : "other", "main", app_page, true},
                    known_app_command);
                if (d.route != (main ? run : no)) ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nimbra::manifest
