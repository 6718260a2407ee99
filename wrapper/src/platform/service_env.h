// Where the service keeps its data and with which rights this process runs: facts of the
// machine and of this process that the settings, the service and the window all ask, so they
// sit below each of them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace nimbra::platform {

// True when this process runs with the administrator's rights (on Linux: effective root).
bool is_elevated();

// True when this process runs as the service account: with the administrator's rights and
// outside any user's login (on Linux: root without a login uid, as the service manager
// starts it; root through sudo keeps the user's login uid).
bool is_local_system();

// The service data folder: the machine's shared data folder (shared_data_folder:
// the known folder ProgramData on Windows, whatever a process's environment says, so that
// installer, service, worker and window meet there) joined with "nimbra-support". Never
// fails and creates nothing.
std::filesystem::path service_data_dir();

// The folder the service's program is installed into: installed_programs_folder()
// (the known folder ProgramFiles on Windows). Never fails and creates nothing.
std::filesystem::path programs_folder();

// Puts `folder` in place of the machine's programs folder for programs_folder while it lives
// (tests, which must not install into the machine's own).
class ScopedProgramsFolder {
public:
    explicit ScopedProgramsFolder(std::filesystem::path folder);
    ~ScopedProgramsFolder();
    ScopedProgramsFolder(const ScopedProgramsFolder&) = delete;
    ScopedProgramsFolder& operator=(const ScopedProgramsFolder&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

// Puts `folder` in place of the machine's shared data folder for service_data_dir while it
// lives (tests, which must not write into the machine's own).
class ScopedDataFolder {
public:
    explicit ScopedDataFolder(std::filesystem::path folder);
    ~ScopedDataFolder();
    ScopedDataFolder(const ScopedDataFolder&) = delete;
    ScopedDataFolder& operator=(const ScopedDataFolder&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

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

}  // namespace nimbra::platform
