// The module "core": no commands of its own, only the default set that grants the default
// set of every core module at once.
#include "manifest/permissions/module_data.h"

namespace nimbra::manifest::permissions {

namespace {

constexpr std::string_view default_members[] = {
    "core:path:default",  "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default",
};

}  // namespace

ModuleData core_module() { return ModuleData{"core", {}, default_members}; }

}  // namespace nimbra::manifest::permissions
