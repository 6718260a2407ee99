// The permission data of the window framework's "core:webview" module (webviews inside windows).
// "internal_toggle_devtools" stays in the default set as the framework defines it; the
// shell answers it as not supported and never opens the web inspector.
#include "manifest/permissions/module_data.h"

namespace nimbra::manifest::permissions {

namespace {

// In byte order: the permission table follows from it.
constexpr std::string_view commands[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};

// The default set in its own order.
constexpr std::string_view default_members[] = {
    "allow-get-all-webviews",
    "allow-webview-position",
    "allow-webview-size",
    "allow-internal-toggle-devtools",
};

}  // namespace

ModuleData webview_module() { return ModuleData{"core:webview", commands, default_members}; }

}  // namespace nimbra::manifest::permissions
