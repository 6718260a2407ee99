#include "win_service/service_env.h"

#include "common/path_text.h"
#include "platform/account.h"
#include "platform/host.h"

#include <mutex>

namespace nimbra::win_service {
namespace {

std::mutex checks_mutex;
std::function<bool()> elevated_check;
std::function<bool()> local_system_check;

// The replaced check, copied out so that it runs without the lock held.
std::function<bool()> replaced(const std::function<bool()>& slot) {
    std::lock_guard lock(checks_mutex);
    return slot;
}

}  // namespace

bool is_elevated() {
    if (auto check = replaced(elevated_check)) return check();
    return platform::runs_as_administrator();
}

bool is_local_system() {
    if (auto check = replaced(local_system_check)) return check();
    return platform::runs_as_administrator() && platform::outside_any_login();
}

std::filesystem::path service_data_dir() {
    // The variable's UTF-8 becomes the path through the helper: a plain string would go
    // through the C library's code page on Windows and garble names that are not ASCII.
    const auto value = platform::env_var("ProgramData");
    const std::filesystem::path base = value ? common::path_from_utf8(*value) : platform::machine_data_folder();
    return base / "nimbra-support";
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

}  // namespace nimbra::win_service
