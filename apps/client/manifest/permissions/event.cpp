// The permission data of the window framework's "core:event" module (sending events and listening to them).
#include "manifest/permissions/module_data.h"

namespace nimbra::manifest::permissions {

namespace {

// In byte order: the permission table follows from it.
constexpr std::string_view commands[] = {
    "emit",
    "emit_to",
    "listen",
    "unlisten",
};

// The default set in its own order.
constexpr std::string_view default_members[] = {
    "allow-listen",
    "allow-unlisten",
    "allow-emit",
    "allow-emit-to",
};

}  // namespace

ModuleData event_module() { return ModuleData{"core:event", commands, default_members}; }

}  // namespace nimbra::manifest::permissions
