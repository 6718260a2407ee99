// What the service checks ask of the operating system: the rights and origin of this
// process, and who may change a file.
#pragma once

#include "common/result.h"

#include <filesystem>

namespace nimbra::platform {

// Whether the process runs with the administrator's rights (on Linux: effective user root).
bool runs_as_administrator();

// Whether the process belongs to no user's login (on Linux: it has no login uid, so the
// service manager started it, not a user through sudo or a terminal).
bool outside_any_login();

struct FileAccess {
    bool owned_by_administrator = false;
    bool writable_by_others = false;  // by anyone but the owner (group or everybody)
};
// The owner and write permission of `path` itself (a link is followed); the error carries
// the OS error number in `cause` as decimal text, ENOENT's for a missing file or folder on
// every system. On Windows the owner counts as the administrator when it is the
// Administrators group, LocalSystem or Windows' installer service (TrustedInstaller), or,
// for an elevated process, an owner it gives its own objects (its default owner or its
// user); others may write when the DACL grants a right that changes the object to anyone
// else (those three accounts and the owner are not others).
common::Result<FileAccess> file_access(const std::filesystem::path& path);

}  // namespace nimbra::platform
