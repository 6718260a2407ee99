// The permission data of the window framework's "core:path" module (resolving folders and working on path names).
#include "manifest/permissions/module_data.h"

namespace nimbra::manifest::permissions {

namespace {

// In byte order: the permission table follows from it.
constexpr std::string_view commands[] = {
    "basename",  "dirname", "extname",           "is_absolute",          "join",
    "normalize", "resolve", "resolve_directory", "resolve_external_bin",
};

// The default set in its own order.
constexpr std::string_view default_members[] = {
    "allow-resolve-directory",
    "allow-resolve-external-bin",
    "allow-resolve",
    "allow-normalize",
    "allow-join",
    "allow-dirname",
    "allow-extname",
    "allow-basename",
    "allow-is-absolute",
};

}  // namespace

ModuleData path_module() { return ModuleData{"core:path", commands, default_members}; }

}  // namespace nimbra::manifest::permissions
