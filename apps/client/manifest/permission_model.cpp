#include "manifest/permission_model.h"

#include <algorithm>

namespace nimbra::manifest {

namespace {

constexpr std::string_view core_prefix = "core:";

}  // namespace

std::string permission_identifier(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    id += command;
    // Identifiers carry hyphens; the command inside the rule keeps its underscores.
    std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
    return id;
}

ModuleManifest module_manifest(const permissions::ModuleData& data) {
    ModuleManifest m;
    for (std::string_view command : data.commands) {
        PermissionRule allow{permission_identifier("allow-", command), std::nullopt, {{std::string(command)}, {}}, {}};
        PermissionRule deny{permission_identifier("deny-", command), std::nullopt, {{}, {std::string(command)}}, {}};
        m.permissions.emplace(allow.identifier, std::move(allow));
        m.permissions.emplace(deny.identifier, std::move(deny));
    }
    PermissionGroup set{"default", "", {}};
    for (std::string_view member : data.default_set) set.members.emplace_back(member);
    m.default_set = std::move(set);
    return m;
}

ManifestTable manifest_table() {
    ManifestTable table;
    // The order in which the description is built; the table itself is ordered by key.
    for (auto module :
         {permissions::core_module, permissions::app_module, permissions::event_module, permissions::image_module,
          permissions::menu_module, permissions::path_module, permissions::resources_module, permissions::tray_module,
          permissions::webview_module, permissions::window_module}) {
        permissions::ModuleData data = module();
        table.emplace(std::string(data.key), module_manifest(data));
    }
    return table;
}

AppCapability app_capability() {
    AppCapability c;
    c.identifier = "main-capability";
    c.description = "The page of the main window: the default set of every core module.";
    c.windows = {"main"};
    c.context = PageContext{PageContext::Kind::local, {}};
    c.permissions = {"core:default"};
    return c;
}

IdentifierParts split_identifier(std::string_view full_identifier) {
    std::size_t colon = full_identifier.rfind(':');
    if (colon == std::string_view::npos) return {{}, full_identifier};
    return {full_identifier.substr(0, colon), full_identifier.substr(colon + 1)};
}

std::string command_key(std::string_view module_key, std::string_view command) {
    std::string_view name = module_key;
    if (name.starts_with(core_prefix)) name.remove_prefix(core_prefix.size());
    std::string key = "plugin:";
    key += name;
    key += '|';
    key += command;
    return key;
}

const PermissionRule* find_permission(const ManifestTable& table, std::string_view full_identifier) {
    auto [module_key, local] = split_identifier(full_identifier);
    auto m = table.find(module_key);
    if (m == table.end()) return nullptr;
    auto p = m->second.permissions.find(local);
    return p == m->second.permissions.end() ? nullptr : &p->second;
}

const PermissionGroup* find_set(const ManifestTable& table, std::string_view full_identifier) {
    auto [module_key, local] = split_identifier(full_identifier);
    auto m = table.find(module_key);
    if (m == table.end()) return nullptr;
    if (local == "default") return m->second.default_set ? &*m->second.default_set : nullptr;
    auto s = m->second.sets.find(local);
    return s == m->second.sets.end() ? nullptr : &s->second;
}

}  // namespace nimbra::manifest
