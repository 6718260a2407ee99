// The running executable's path, with the stand-in that tests put in its place: the same on
// every platform, around the platform's own answer (`current_executable`).
#include "platform/child_process.h"
#include "platform/update_files.h"

#include <mutex>
#include <utility>

namespace nimbra::platform {
namespace {

std::mutex executable_mutex;
std::function<common::Result<std::filesystem::path>()> executable_override;

}  // namespace

common::Result<std::filesystem::path> running_executable() {
    {
        std::lock_guard lock(executable_mutex);
        if (executable_override) return executable_override();
    }
    auto path = current_executable();
    if (!path) return common::make_error("the running program's path cannot be read");
    return *path;
}

ScopedRunningExecutable::ScopedRunningExecutable(std::function<common::Result<std::filesystem::path>()> lookup) {
    std::lock_guard lock(executable_mutex);
    previous_ = std::exchange(executable_override, std::move(lookup));
}

ScopedRunningExecutable::~ScopedRunningExecutable() {
    std::lock_guard lock(executable_mutex);
    executable_override = std::move(previous_);
}

}  // namespace nimbra::platform
