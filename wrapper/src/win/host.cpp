#include "platform/host.h"

#include "common/log.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/win/text.h"
#include "win/env_units.h"
#include "win/registry.h"

#include <algorithm>

#include <windows.h>
#include <shlobj.h>
#include <wtsapi32.h>

namespace nimbra::platform {
namespace {

using win::RegistryKey;

std::optional<std::string> machine_string(const wchar_t* key, const wchar_t* name) {
    auto opened = RegistryKey::open(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY);
    if (!opened) return std::nullopt;
    auto units = opened->string(name);
    if (!units) return std::nullopt;
    return common::win::narrow(*units);
}

// A value of the current version's key as text, trimmed; nothing when missing or empty.
std::optional<std::string> version_value(const RegistryKey& key, const wchar_t* name) {
    auto units = key.string(name);
    if (!units) return std::nullopt;
    std::string text(common::trim_unicode_space(common::win::narrow(*units)));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string_view platform_word() { return "windows"; }

std::optional<std::string> env_var(std::string_view name) {
    auto value = win::environment_units(common::win::widen(name));
    if (!value) return std::nullopt;
    return common::win::narrow(*value);
}

std::optional<std::string> machine_guid() {
    return machine_string(LR"(SOFTWARE\Microsoft\Cryptography)", L"MachineGuid");
}
std::optional<std::string> last_config() { return machine_string(LR"(SYSTEM\HardwareConfig)", L"LastConfig"); }

std::filesystem::path machine_data_folder() {
    wchar_t* folder = nullptr;
    std::filesystem::path found = LR"(C:\ProgramData)";
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder && *folder)
        found = folder;
    ::CoTaskMemFree(folder);
    return found;
}

// The known folder, not %ProgramData%: the installer runs with the user's environment, the
// service and its worker with the one the service manager builds, and they must meet in
// one folder.
std::filesystem::path shared_data_folder() { return machine_data_folder(); }

std::filesystem::path machine_programs_folder() { return LR"(C:\Program Files)"; }

std::filesystem::path installed_programs_folder() {
    wchar_t* folder = nullptr;
    std::filesystem::path found = machine_programs_folder();
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &folder)) && folder &&
        *folder)
        found = folder;
    ::CoTaskMemFree(folder);
    return found;
}

std::optional<std::filesystem::path> user_config_folder() {
    // The roaming folder, else the local one, as the user's settings have always been found.
    for (const char* name : {"APPDATA", "LOCALAPPDATA"})
        if (auto value = env_var(name)) return common::path_from_utf8(*value);
    return std::nullopt;
}

std::optional<std::string> system_host_name() {
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::nullopt;
    name.resize(size);
    return common::win::narrow(name);
}

std::optional<std::string> session_user_name() {
    wchar_t* buffer = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName, &buffer, &bytes) ||
        !buffer)
        return std::nullopt;
    std::wstring_view units(buffer, bytes / sizeof(wchar_t));
    if (const auto end = units.find(L'\0'); end != std::wstring_view::npos) units = units.substr(0, end);
    std::string name = common::win::narrow(units);
    ::WTSFreeMemory(buffer);
    return name;
}

std::optional<OsFacts> os_facts() {
    auto key =
        RegistryKey::open(HKEY_LOCAL_MACHINE, LR"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", KEY_WOW64_64KEY);
    if (!key) return OsFacts{"Windows", std::nullopt, std::nullopt};
    OsFacts facts;
    facts.product_name = version_value(*key, L"ProductName").value_or("Windows");
    facts.version = version_value(*key, L"DisplayVersion");
    if (!facts.version) facts.version = version_value(*key, L"ReleaseId");
    facts.build = version_value(*key, L"CurrentBuildNumber");
    return facts;
}

namespace {

BOOL CALLBACK add_monitor(HMONITOR handle, HDC, LPRECT, LPARAM context) {
    auto& list = *reinterpret_cast<std::vector<Monitor>*>(context);
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!::GetMonitorInfoW(handle, &info)) return TRUE;
    const RECT& area = info.rcMonitor;
    Monitor monitor{area.left, area.top, static_cast<std::uint32_t>(std::max<LONG>(area.right - area.left, 0)),
                    static_cast<std::uint32_t>(std::max<LONG>(area.bottom - area.top, 0)),
                    (info.dwFlags & MONITORINFOF_PRIMARY) != 0};
    // The mode is in real pixels, where a process without DPI awareness sees the monitor
    // scaled; it often cannot be read at all in a process the service started on the
    // user's desktop, and then the monitor's own rectangle stands.
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (::EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode) && mode.dmPelsWidth > 0 &&
        mode.dmPelsHeight > 0) {
        monitor.x = mode.dmPosition.x;
        monitor.y = mode.dmPosition.y;
        monitor.width = mode.dmPelsWidth;
        monitor.height = mode.dmPelsHeight;
    }
    list.push_back(monitor);
    return TRUE;
}

}  // namespace

std::vector<Monitor> monitors() {
    std::vector<Monitor> list;
    if (!::EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list)))
        common::log::get("pylk_support_wrapper::device")
            ->warn("the desktop's monitors cannot be listed (os error {})", ::GetLastError());
    return list;
}

}  // namespace nimbra::platform
