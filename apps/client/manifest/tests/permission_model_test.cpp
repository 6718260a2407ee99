// The ten manifests as the window shell receives them.
#include "manifest/permission_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbra::manifest {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> keys_of(const std::map<std::string, PermissionRule, std::less<>>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

std::vector<std::string> first(std::vector<std::string> v, std::size_t n) {
    v.resize(std::min(n, v.size()));
    return v;
}

TEST(ManifestTable, HoldsTheTenModulesInKeyOrder) {
    ManifestTable table = manifest_table();
    std::vector<std::string> keys;
    for (const auto& [k, v] : table) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                  "core:resources", "core:tray", "core:webview", "core:window"));
}

TEST(ManifestTable, CommandsPermissionsAndDefaultMembersPerModule) {
    struct Row {
        const char* module;
        std::size_t commands, permissions, default_members;
    };
    const Row rows[] = {
        {"core:app", 18, 36, 8},   {"core:event", 4, 8, 4},     {"core:image", 5, 10, 5},
        {"core:menu", 22, 44, 22}, {"core:path", 9, 18, 9},     {"core:resources", 1, 2, 1},
        {"core:tray", 16, 32, 16}, {"core:webview", 18, 36, 4}, {"core:window", 79, 158, 28},
    };
    ManifestTable table = manifest_table();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.module);
        const ModuleManifest& m = table.at(row.module);
        std::size_t allow = 0, deny = 0;
        for (const auto& [id, rule] : m.permissions) {
            // Every rule names exactly one command, allowed or denied, and its identifier is
            // that command with hyphens.
            EXPECT_EQ(id, rule.identifier);
            ASSERT_EQ(rule.commands.allow.size() + rule.commands.deny.size(), 1u) << id;
            if (!rule.commands.allow.empty()) {
                ++allow;
                EXPECT_EQ(id, permission_identifier("allow-", rule.commands.allow[0]));
                EXPECT_EQ(rule.commands.allow[0].find('-'), std::string::npos) << id;
                EXPECT_NE(m.permissions.find(permission_identifier("deny-", rule.commands.allow[0])),
                          m.permissions.end())
                    << id;
            } else {
                ++deny;
                EXPECT_EQ(id, permission_identifier("deny-", rule.commands.deny[0]));
            }
            EXPECT_FALSE(rule.description.has_value()) << id;
            EXPECT_FALSE(rule.scope.allow.has_value() || rule.scope.deny.has_value()) << id;
        }
        EXPECT_EQ(allow, row.commands);
        EXPECT_EQ(deny, row.commands);
        EXPECT_EQ(m.permissions.size(), row.permissions);
        ASSERT_TRUE(m.default_set.has_value());
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->members.size(), row.default_members);
        // Members are "allow-" permissions of the module itself.
        for (const std::string& member : m.default_set->members) {
            EXPECT_TRUE(member.starts_with("allow-")) << member;
            EXPECT_NE(m.permissions.find(member), m.permissions.end()) << member;
        }
        EXPECT_TRUE(m.sets.empty());
    }
}

TEST(ManifestTable, CoreHoldsADefaultSetOnly) {
    const ModuleManifest core = manifest_table().at("core");
    EXPECT_TRUE(core.permissions.empty());
    EXPECT_TRUE(core.sets.empty());
    ASSERT_TRUE(core.default_set.has_value());
    EXPECT_EQ(core.default_set->identifier, "default");
    EXPECT_EQ(core.default_set->description, "");
    EXPECT_THAT(core.default_set->members,
                ElementsAre("core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                            "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                            "core:tray:default"));
}

TEST(ManifestTable, DefaultSetsKeepTheirOwnOrderWhileTablesAreInIdentifierOrder) {
    ManifestTable table = manifest_table();
    struct Row {
        const char* module;
        std::vector<std::string> set_begins, table_begins;
    };
    const Row rows[] = {
        {"core:app",
         {"allow-version", "allow-name", "allow-uishell-version"},
         {"allow-app-hide", "allow-app-show", "allow-bundle-type"}},
        {"core:menu",
         {"allow-new", "allow-append", "allow-prepend"},
         {"allow-append", "allow-create-default", "allow-get"}},
        {"core:window",
         {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position"},
         {"allow-activity-name", "allow-available-monitors", "allow-center"}},
        {"core:webview",
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size"},
         {"allow-clear-all-browsing-data", "allow-create-webview", "allow-create-webview-window"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.module);
        const ModuleManifest& m = table.at(row.module);
        EXPECT_EQ(first(m.default_set->members, 3), row.set_begins);
        EXPECT_EQ(first(keys_of(m.permissions), 3), row.table_begins);
    }
    // All "allow-" rules precede all "deny-" rules; the window table ends with the last deny.
    const auto& window = table.at("core:window").permissions;
    EXPECT_EQ(window.rbegin()->first, "deny-unminimize");
    EXPECT_EQ(std::next(window.begin(), 78)->first, "allow-unminimize");
    EXPECT_EQ(std::next(window.begin(), 79)->first, "deny-activity-name");
}

TEST(ManifestTable, TheFrameworkVersionCommandSitsBetweenItsNeighbours) {
    std::vector<std::string> ids = keys_of(manifest_table().at("core:app").permissions);
    auto at = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    EXPECT_EQ(at("allow-uishell-version"), at("allow-supports-multiple-windows") + 1);
    EXPECT_EQ(at("allow-version"), at("allow-uishell-version") + 1);
    EXPECT_EQ(at("deny-uishell-version"), at("deny-supports-multiple-windows") + 1);
    EXPECT_EQ(at("deny-version"), at("deny-uishell-version") + 1);
}

TEST(PermissionIds, SplitAtTheLastColon) {
    struct Row {
        const char* full;
        const char* module;
        const char* local;
    };
    const Row rows[] = {
        {"core:app:allow-app-hide", "core:app", "allow-app-hide"},
        {"core:default", "core", "default"},
        {"core:app:default", "core:app", "default"},
        {"allow-version", "", "allow-version"},
    };
    for (const Row& row : rows) {
        IdentifierParts parts = split_identifier(row.full);
        EXPECT_EQ(parts.module_key, row.module) << row.full;
        EXPECT_EQ(parts.local, row.local) << row.full;
    }
    ManifestTable table = manifest_table();
    const PermissionRule* hide = find_permission(table, "core:app:allow-app-hide");
    ASSERT_NE(hide, nullptr);
    EXPECT_THAT(hide->commands.allow, ElementsAre("app_hide"));
    EXPECT_EQ(find_set(table, "core:default"), &*table.at("core").default_set);
    EXPECT_EQ(find_set(table, "core:app:default"), &*table.at("core:app").default_set);
    EXPECT_EQ(find_permission(table, "core:app:default"), nullptr);
    EXPECT_EQ(find_permission(table, "core:apps:allow-app-hide"), nullptr);
    EXPECT_EQ(find_permission(table, "allow-app-hide"), nullptr);
}

TEST(PermissionIds, CommandKeysUseTheModuleNameAndKeepUnderscores) {
    EXPECT_EQ(command_key("core:event", "emit_to"), "plugin:event|emit_to");
    EXPECT_EQ(command_key("core:menu", "set_checked"), "plugin:menu|set_checked");
    EXPECT_EQ(permission_identifier("allow-", "set_as_help_menu_for_nsapp"), "allow-set-as-help-menu-for-nsapp");
    ManifestTable table = manifest_table();
    const PermissionRule* rule = find_permission(table, "core:menu:allow-set-as-help-menu-for-nsapp");
    ASSERT_NE(rule, nullptr);
    EXPECT_THAT(rule->commands.allow, ElementsAre("set_as_help_menu_for_nsapp"));
}

TEST(PermissionIds, SameIdentifiersInDifferentModulesStayApart) {
    ManifestTable table = manifest_table();
    for (const char* module : {"core:image", "core:menu", "core:tray"}) {
        const PermissionRule* rule = find_permission(table, std::string(module) + ":allow-new");
        ASSERT_NE(rule, nullptr) << module;
        // The rule is its own module's: each table holds its own copy.
        EXPECT_EQ(rule, &table.at(module).permissions.at("allow-new"));
    }
    EXPECT_NE(find_permission(table, "core:menu:allow-set-icon"), find_permission(table, "core:tray:allow-set-icon"));
    EXPECT_EQ(find_permission(table, "core:image:allow-set-icon"), nullptr);
}

TEST(PermissionIds, ADenyPermissionDeniesExactlyItsCommand) {
    ManifestTable table = manifest_table();
    struct Row {
        const char* full;
        const char* command;
    };
    const Row rows[] = {
        {"core:window:deny-set-focus", "set_focus"},
        {"core:window:deny-set-focusable", "set_focusable"},
        {"core:window:deny-set-size-constraints", "set_size_constraints"},
        {"core:app:deny-fetch-data-store-identifiers", "fetch_data_store_identifiers"},
        {"core:resources:deny-close", "close"},
    };
    for (const Row& row : rows) {
        const PermissionRule* rule = find_permission(table, row.full);
        ASSERT_NE(rule, nullptr) << row.full;
        EXPECT_TRUE(rule->commands.allow.empty()) << row.full;
        EXPECT_THAT(rule->commands.deny, ElementsAre(row.command)) << row.full;
    }
}

TEST(PermissionIds, RefusedCommandsStillHaveTheirRules) {
    // The commands the page may not call are refused by the grants, not by missing data.
    ManifestTable table = manifest_table();
    for (const char* full :
         {"core:window:allow-set-title", "core:window:allow-close", "core:window:allow-start-dragging",
          "core:window:allow-toggle-maximize", "core:webview:allow-create-webview", "core:webview:allow-print",
          "core:webview:allow-set-webview-zoom", "core:app:allow-app-show", "core:app:allow-default-window-icon",
          "core:app:allow-exit", "core:app:allow-set-app-theme"})
        EXPECT_NE(find_permission(table, full), nullptr) << full;
}

TEST(ManifestTable, DescriptionsAbsentOnRulesAndEmptyOnSets) {
    for (const auto& [key, m] : manifest_table()) {
        ASSERT_TRUE(m.default_set.has_value()) << key;
        EXPECT_EQ(m.default_set->description, "") << key;
        for (const auto& [id, rule] : m.permissions) EXPECT_EQ(rule.description, std::nullopt) << key << " " << id;
    }
}

TEST(AppCapability, TheWindowMainLocalPagesAndTheCoreDefaultSet) {
    AppCapability c = app_capability();
    EXPECT_THAT(c.windows, ElementsAre("main"));
    EXPECT_TRUE(c.webviews.empty());
    EXPECT_EQ(c.context, (PageContext{PageContext::Kind::local, {}}));
    EXPECT_THAT(c.permissions, ElementsAre("core:default"));
}

}  // namespace
}  // namespace nimbra::manifest
