// The permission data of the window framework's "core:resources" module (closing resources).
#include "manifest/permissions/module_data.h"

namespace nimbra::manifest::permissions {

namespace {

// In byte order: the permission table follows from it.
constexpr std::string_view commands[] = {
    "close",
};

// The default set in its own order.
constexpr std::string_view default_members[] = {
    "allow-close",
};

}  // namespace

ModuleData resources_module() { return ModuleData{"core:resources", commands, default_members}; }

}  // namespace nimbra::manifest::permissions
