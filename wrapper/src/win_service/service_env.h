// Where the service keeps its data and with which rights this process runs.
#pragma once

#include <filesystem>
#include <functional>

namespace nimbra::win_service {

// True when this process runs with the administrator's rights (on Linux: effective root).
bool is_elevated();

// True when this process runs as the service account: with the administrator's rights and
// outside any user's login (on Linux: root without a login uid, as the service manager
// starts it; root through sudo keeps the user's login uid).
bool is_local_system();

// The service data folder: the folder named by the variable "ProgramData" (in any letter
// case; a set but empty value is used as it is), else the system's folder for machine
// data, joined with "nimbra-support". Never fails and creates nothing.
std::filesystem::path service_data_dir();

// Puts other answers in place of the two checks while it lives (tests, and drivers that
// run as root inside containers, where every root process lacks a login uid). An empty
// function keeps the real check.
class ScopedAccountChecks {
public:
    ScopedAccountChecks(std::function<bool()> is_elevated, std::function<bool()> is_local_system);
    ~ScopedAccountChecks();
    ScopedAccountChecks(const ScopedAccountChecks&) = delete;
    ScopedAccountChecks& operator=(const ScopedAccountChecks&) = delete;

private:
    std::function<bool()> previous_elevated_;
    std::function<bool()> previous_local_system_;
};

}  // namespace nimbra::win_service
