// The permission data of the window framework's "core:tray" module (tray icons).
#include "manifest/permissions/module_data.h"

namespace nimbra::manifest::permissions {

namespace {

// In byte order: the permission table follows from it.
constexpr std::string_view commands[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_templated",
    "set_icon_with_as_template",
    "set_menu",
    "set_native_icon",
    "set_show_menu_on_left_click",
    "set_show_menu_on_right_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
    "show_menu",
};

// The default set in its own order.
constexpr std::string_view default_members[] = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-templated",
    "allow-set-native-icon",
    "allow-set-show-menu-on-left-click",
    "allow-set-show-menu-on-right-click",
    "allow-show-menu",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
};

}  // namespace

ModuleData tray_module() { return ModuleData{"core:tray", commands, default_members}; }

}  // namespace nimbra::manifest::permissions
