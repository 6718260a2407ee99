// The capability resolved into grants, against a list of the granted keys typed out by hand.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest/command_authority.h"
#include "support/build_file.h"

namespace nimbra::manifest {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> granted_commands_fixture() {
    std::ifstream in(GRANTED_COMMANDS_FILE);
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) keys.push_back(line);
    return keys;
}

std::vector<std::string> keys_of(const GrantTable& t) {
    std::vector<std::string> out;
    for (const auto& [k, v] : t) out.push_back(k);
    return out;
}

ResolvedGrants resolved() {
    common::Result<ResolvedGrants> r = resolve_capability(manifest_table(), app_capability());
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : ResolvedGrants{};
}

TEST(GrantResolution, GivesExactlyTheGrantedKeysInByteOrder) {
    std::vector<std::string> expected = granted_commands_fixture();
    ASSERT_EQ(expected.size(), 97u) << "fixture " << GRANTED_COMMANDS_FILE;
    EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
    EXPECT_EQ(keys_of(resolved().allowed), expected);
}

TEST(GrantResolution, KeysPerModule) {
    std::map<std::string, int> per_module;
    for (const std::string& key : keys_of(resolved().allowed)) ++per_module[key.substr(0, key.find('|'))];
    EXPECT_EQ(per_module, (std::map<std::string, int>{{"plugin:app", 8},
                                                      {"plugin:event", 4},
                                                      {"plugin:image", 5},
                                                      {"plugin:menu", 22},
                                                      {"plugin:path", 9},
                                                      {"plugin:resources", 1},
                                                      {"plugin:tray", 16},
                                                      {"plugin:webview", 4},
                                                      {"plugin:window", 28}}));
}

TEST(GrantResolution, OneLocalGrantForMainPerKeyAndNothingElse) {
    ResolvedGrants g = resolved();
    for (const auto& [key, grants] : g.allowed) {
        ASSERT_EQ(grants.size(), 1u) << key;
        const CommandGrant& grant = grants[0];
        EXPECT_EQ(grant.scope_key, std::nullopt) << key;
        ASSERT_EQ(grant.window_patterns.size(), 1u) << key;
        EXPECT_EQ(grant.window_patterns[0].text(), "main") << key;
        EXPECT_TRUE(grant.webview_patterns.empty()) << key;
        EXPECT_EQ(grant.context.kind, PageContext::Kind::local) << key;
    }
    EXPECT_TRUE(g.denied.empty());
    EXPECT_TRUE(g.scope_table.empty());
    EXPECT_TRUE(g.global_scope_table.empty());
    EXPECT_FALSE(g.guard_app_commands);
    // Each grant owns its pattern.
    EXPECT_NE(&g.allowed.at("plugin:event|listen")[0].window_patterns[0],
              &g.allowed.at("plugin:event|unlisten")[0].window_patterns[0]);
}

TEST(GrantResolution, CommandsOutsideTheDefaultSetsGetNoGrant) {
    ResolvedGrants g = resolved();
    for (const char* key : {"plugin:app|exit", "plugin:app|app_hide", "plugin:app|app_show",
                            "plugin:app|default_window_icon", "plugin:app|set_app_theme", "plugin:window|set_title",
                            "plugin:window|close", "plugin:window|toggle_maximize", "plugin:window|set_enabled",
                            "plugin:window|set_always_on_top", "plugin:webview|create_webview", "plugin:webview|print"})
        EXPECT_EQ(g.allowed.count(key), 0u) << key;
    for (const char* key :
         {"plugin:window|internal_toggle_maximize", "plugin:window|is_enabled",
          "plugin:webview|internal_toggle_devtools", "plugin:app|uishell_version", "plugin:app|version"})
        EXPECT_EQ(g.allowed.count(key), 1u) << key;
}

TEST(GrantResolution, BuildingTwiceGivesEqualRecords) {
    common::Result<CommandAuthority> a = build_command_authority();
    common::Result<CommandAuthority> b = build_command_authority();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(a->grants(), resolved());
    EXPECT_EQ(a->manifests(), manifest_table());
    EXPECT_EQ(keys_of(a->grants().allowed), keys_of(b->grants().allowed));
}

// A small table of our own to see sets, members, denials and scopes travel through.
ManifestTable test_table() {
    ManifestTable t;
    ModuleManifest fs;
    fs.permissions["allow-read"] = PermissionRule{"allow-read", std::nullopt, {{"read_file", "read_dir"}, {}}, {}};
    fs.permissions["deny-secret"] =
        PermissionRule{"deny-secret", std::nullopt, {{}, {"read_secret"}}, {std::vector<nlohmann::json>{"/etc"}, {}}};
    fs.sets["reader"] = PermissionGroup{"reader", "", {"allow-read", "deny-secret", "core:image:default"}};
    fs.default_set = PermissionGroup{"default", "", {"reader"}};
    t["fs"] = fs;
    t["core:image"] = manifest_table().at("core:image");
    return t;
}

AppCapability test_capability(std::vector<std::string> permissions) {
    AppCapability c;
    c.identifier = "test";
    c.windows = {"main", "panel-*"};
    c.webviews = {"inner"};
    c.permissions = std::move(permissions);
    return c;
}

TEST(GrantResolution, SetsMembersDenialsAndScopesOfAnotherTable) {
    common::Result<ResolvedGrants> r = resolve_capability(test_table(), test_capability({"fs:default"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(keys_of(r->allowed),
                ElementsAre("plugin:fs|read_dir", "plugin:fs|read_file", "plugin:image|from_bytes",
                            "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size"));
    EXPECT_THAT(keys_of(r->denied), ElementsAre("plugin:fs|read_secret"));
    const CommandGrant& deny = r->denied.at("plugin:fs|read_secret")[0];
    ASSERT_TRUE(deny.scope_key.has_value());
    EXPECT_EQ(r->scope_table.at(*deny.scope_key).allow, std::vector<nlohmann::json>{"/etc"});
    const CommandGrant& read = r->allowed.at("plugin:fs|read_file")[0];
    EXPECT_EQ(read.scope_key, std::nullopt);
    ASSERT_EQ(read.window_patterns.size(), 2u);
    EXPECT_EQ(read.window_patterns[1].text(), "panel-*");
    ASSERT_EQ(read.webview_patterns.size(), 1u);
}

TEST(GrantResolution, BrokenInputFailsWithAClearText) {
    ManifestTable cyclic = test_table();
    cyclic["fs"].sets["loop"] = PermissionGroup{"loop", "", {"allow-read", "fs:loop"}};
    struct Row {
        ManifestTable table;
        AppCapability capability;
        const char* error;
    };
    AppCapability bad_pattern = test_capability({"fs:allow-read"});
    bad_pattern.windows = {"main["};
    AppCapability bad_url = test_capability({"fs:allow-read"});
    bad_url.context = PageContext{PageContext::Kind::remote, "https://[x"};
    Row rows[] = {
        {test_table(), test_capability({"allow-read"}),
         "permission \"allow-read\" of capability \"test\" names no module"},
        {test_table(), test_capability({"nope:default"}), "no permission manifest for \"nope\""},
        {test_table(), test_capability({"fs:allow-write"}), "\"fs\" has no permission or set \"allow-write\""},
        {test_table(), test_capability({"core:image:allow-read"}),
         "\"core:image\" has no permission or set \"allow-read\""},
        {cyclic, test_capability({"fs:loop"}), "permission set \"fs:loop\" contains itself"},
        {test_table(), bad_pattern, "label pattern \"main[\" has an unclosed `[`"},
        {test_table(), bad_url, "label pattern \"https://[x\" has an unclosed `[`"},
    };
    for (Row& row : rows) {
        common::Result<ResolvedGrants> r = resolve_capability(row.table, row.capability);
        ASSERT_FALSE(r) << row.error;
        EXPECT_EQ(r.error(), row.error);
    }
}

}  // namespace
}  // namespace nimbra::manifest
