#include "platform/host.h"

#include "common/path_text.h"
#include "common/text.h"
#include "common/win/text.h"
#include "win/env_units.h"
#include "win/registry.h"

#include <windows.h>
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

std::optional<std::string> machine_guid() { return machine_string(LR"(SOFTWARE\Microsoft\Cryptography)", L"MachineGuid"); }
std::optional<std::string> last_config() { return machine_string(LR"(SYSTEM\HardwareConfig)", L"LastConfig"); }

std::filesystem::path machine_data_folder() { return LR"(C:\ProgramData)"; }

std::filesystem::path machine_programs_folder() { return LR"(C:\Program Files)"; }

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
    auto key = RegistryKey::open(HKEY_LOCAL_MACHINE, LR"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", KEY_WOW64_64KEY);
    if (!key) return OsFacts{"Windows", std::nullopt, std::nullopt};
    OsFacts facts;
    facts.product_name = version_value(*key, L"ProductName").value_or("Windows");
    facts.version = version_value(*key, L"DisplayVersion");
    if (!facts.version) facts.version = version_value(*key, L"ReleaseId");
    facts.build = version_value(*key, L"CurrentBuildNumber");
    return facts;
}

std::vector<Monitor> monitors() {
    std::vector<Monitor> list;
    for (DWORD number = 0;; ++number) {
        DISPLAY_DEVICEW device{};
        device.cb = sizeof device;
        if (!::EnumDisplayDevicesW(nullptr, number, &device, 0)) break;
        if (!(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
        DEVMODEW mode{};
        mode.dmSize = sizeof mode;
        if (!::EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode)) continue;
        // Desktop coordinates already have the primary display's top-left at the origin.
        list.push_back(Monitor{mode.dmPosition.x, mode.dmPosition.y, mode.dmPelsWidth, mode.dmPelsHeight,
                               (device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0});
    }
    return list;
}

}  // namespace nimbra::platform
