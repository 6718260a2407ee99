// Which of the window framework's core commands the page may call is decided by data: a
// permission manifest per module (named rules that allow or deny commands, and named sets of
// rules) and the application's one capability (which permissions, for which windows and
// pages). This header holds those types and the table of the ten manifests.
//
//   ManifestTable table = manifest_table();
//   const PermissionRule* rule = find_permission(table, "core:app:allow-app-hide");
//   std::string key = command_key("core:event", "listen");   // "plugin:event|listen"
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/permissions/module_data.h"

namespace nimbra::manifest {

// Command names a permission allows and denies.
struct PermissionCommands {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool operator==(const PermissionCommands&) const = default;
};

// Values handed to a command as the scope under which it may act.
struct PermissionScope {
    std::optional<std::vector<nlohmann::json>> allow;
    std::optional<std::vector<nlohmann::json>> deny;
    bool operator==(const PermissionScope&) const = default;
};

struct PermissionRule {
    std::string identifier;
    std::optional<std::string> description;  // absent for every generated rule
    PermissionCommands commands;
    PermissionScope scope;
    bool operator==(const PermissionRule&) const = default;
};

struct PermissionGroup {
    std::string identifier;
    std::string description;  // present, possibly empty
    // A member without a colon names a permission or set of the same module; one with a
    // colon is a full identifier ("core:path:default").
    std::vector<std::string> members;
    bool operator==(const PermissionGroup&) const = default;
};

struct ModuleManifest {
    std::optional<PermissionGroup> default_set;
    std::map<std::string, PermissionRule, std::less<>> permissions;  // identifier order
    std::map<std::string, PermissionGroup, std::less<>> sets;
    bool operator==(const ModuleManifest&) const = default;
};

// Module key ("core", "core:app", ...) to its manifest, in byte order.
using ManifestTable = std::map<std::string, ModuleManifest, std::less<>>;

// Which pages a grant covers: the application's own pages, or remote pages whose address
// matches a URL pattern.
struct PageContext {
    enum class Kind { local, remote };
    Kind kind = Kind::local;
    std::string url_pattern;  // remote only
    bool operator==(const PageContext&) const = default;
};

struct AppCapability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;   // label patterns
    std::vector<std::string> webviews;  // label patterns
    PageContext context;
    std::vector<std::string> permissions;  // full identifiers
};

// The manifest of one module made from its constant data: for each command c an
// "allow-c'" rule allowing c and a "deny-c'" rule denying c, where c' has hyphens for
// underscores; the default set "default" with the empty description.
ModuleManifest module_manifest(const permissions::ModuleData& data);

// The ten manifests: "core" and the nine core modules.
ManifestTable manifest_table();

// The application's one capability: the window "main", local pages, `core:default`.
AppCapability app_capability();

// A full identifier split at its last colon; no colon leaves the module key empty.
struct IdentifierParts {
    std::string_view module_key;
    std::string_view local;
};
IdentifierParts split_identifier(std::string_view full_identifier);

// "plugin:", the module's name (the key without "core:"), "|" and the command name.
std::string command_key(std::string_view module_key, std::string_view command);

// "allow-" or "deny-" identifiers: the command with hyphens for underscores.
std::string permission_identifier(std::string_view prefix, std::string_view command);

// Looks up a permission by its full identifier; nullptr when module or permission is unknown.
const PermissionRule* find_permission(const ManifestTable& table, std::string_view full_identifier);

// Looks up a set by its full identifier ("core:app:default", or a named set).
const PermissionGroup* find_set(const ManifestTable& table, std::string_view full_identifier);

}  // namespace nimbra::manifest
