#include "platform/service_env.h"

#include "platform/account.h"
#include "platform/host.h"

#include <mutex>
#include <optional>
#include <utility>

namespace nimbra::platform {
namespace {

std::mutex checks_mutex;
std::function<bool()> elevated_check;
std::function<bool()> local_system_check;
std::optional<std::filesystem::path> data_folder_override;
std::optional<std::filesystem::path> programs_folder_override;

// The replaced check, copied out so that it runs without the lock held.
std::function<bool()> replaced(const std::function<bool()>& slot) {
    std::lock_guard lock(checks_mutex);
    return slot;
}

}  // namespace

bool is_elevated() {
    if (auto check = replaced(elevated_check)) return check();
    return runs_as_administrator();
}

bool is_local_system() {
    if (auto check = replaced(local_system_check)) return check();
    return runs_as_administrator() && outside_any_login();
}

std::filesystem::path service_data_dir() {
    {
        std::lock_guard lock(checks_mutex);
        if (data_folder_override) return *data_folder_override / "nimbra-support";
    }
    return shared_data_folder() / "nimbra-support";
}

std::filesystem::path programs_folder() {
    {
        std::lock_guard lock(checks_mutex);
        if (programs_folder_override) return *programs_folder_override;
    }
    return installed_programs_folder();
}

ScopedProgramsFolder::ScopedProgramsFolder(std::filesystem::path folder) {
    std::lock_guard lock(checks_mutex);
    previous_ = std::exchange(programs_folder_override, std::move(folder));
}

ScopedProgramsFolder::~ScopedProgramsFolder() {
    std::lock_guard lock(checks_mutex);
    programs_folder_override = std::move(previous_);
}

ScopedDataFolder::ScopedDataFolder(std::filesystem::path folder) {
    std::lock_guard lock(checks_mutex);
    previous_ = std::exchange(data_folder_override, std::move(folder));
}

ScopedDataFolder::~ScopedDataFolder() {
    std::lock_guard lock(checks_mutex);
    data_folder_override = std::move(previous_);
}

ScopedAccountChecks::ScopedAccountChecks(std::function<bool()> is_elevated, std::function<bool()> is_local_system) {
    std::lock_guard lock(checks_mutex);
    previous_elevated_ = std::exchange(elevated_check, std::move(is_elevated));
    previous_local_system_ = std::exchange(local_system_check, std::move(is_local_system));
}

ScopedAccountChecks::~ScopedAccountChecks() {
    std::lock_guard lock(checks_mutex);
    elevated_check = std::move(previous_elevated_);
    local_system_check = std::move(previous_local_system_);
}

}  // namespace nimbra::platform
