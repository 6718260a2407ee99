// The permission data of the window framework's "core:app" module (facts about the application and its process).
// "uishell_version" reports the version of our window shell, "uishell".
#include "manifest/permissions/module_data.h"

namespace nimbra::manifest::permissions {

namespace {

// In byte order: the permission table follows from it.
constexpr std::string_view commands[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "exit",
    "fetch_data_store_identifiers",
    "fetch_profile_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "remove_profile",
    "set_app_theme",
    "set_dock_visibility",
    "supports_multiple_windows",
    "uishell_version",
    "version",
};

// The default set in its own order.
constexpr std::string_view default_members[] = {
    "allow-version",         "allow-name",
    "allow-uishell-version", "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows",
};

}  // namespace

ModuleData app_module() { return ModuleData{"core:app", commands, default_members}; }

}  // namespace nimbra::manifest::permissions
