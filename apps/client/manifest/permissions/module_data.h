// The permission data of the window framework's modules, as constant tables: per module its
// commands in byte order and its default set's members in the set's own order. The
// permission tables ("allow-" and "deny-" per command) are generated from the commands.
#pragma once

#include <span>
#include <string_view>

namespace nimbra::manifest::permissions {

struct ModuleData {
    std::string_view key;                           // "core" or "core:" and the module's name
    std::span<const std::string_view> commands;     // byte order
    std::span<const std::string_view> default_set;  // the set's own order
};

ModuleData core_module();
ModuleData app_module();
ModuleData event_module();
ModuleData image_module();
ModuleData menu_module();
ModuleData path_module();
ModuleData resources_module();
ModuleData tray_module();
ModuleData webview_module();
ModuleData window_module();

}  // namespace nimbra::manifest::permissions
