// The permission data of the window framework's "core:image" module (making images and reading their pixels and size).
#include "manifest/permissions/module_data.h"

namespace nimbra::manifest::permissions {

namespace {

// In byte order: the permission table follows from it.
constexpr std::string_view commands[] = {
    "from_bytes", "from_path", "new", "rgba", "size",
};

// The default set in its own order.
constexpr std::string_view default_members[] = {
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size",
};

}  // namespace

ModuleData image_module() { return ModuleData{"core:image", commands, default_members}; }

}  // namespace nimbra::manifest::permissions
