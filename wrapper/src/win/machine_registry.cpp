#include "platform/machine_registry.h"

#include "common/win/text.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace nimbra::platform {

// Windows keeps these values in the registry itself, where only administrators may change
// HKEY_LOCAL_MACHINE: there is no file, and `file` is not used.
std::filesystem::path machine_registry_file() { return {}; }

namespace {

// The keys are named as the registry editor shows them ("HKEY_LOCAL_MACHINE\SOFTWARE\…");
// the calls take the path below the root.
std::wstring below_root(std::string_view key) {
    constexpr std::string_view root = "HKEY_LOCAL_MACHINE\\";
    if (key.size() >= root.size() && ::_strnicmp(key.data(), root.data(), root.size()) == 0)
        key.remove_prefix(root.size());
    return common::win::widen(key);
}

}  // namespace

MachineValue read_machine_value(std::string_view key, std::string_view name, const std::filesystem::path&) {
    MachineValue out;
    HKEY opened = nullptr;
    const LSTATUS open =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, below_root(key).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened);
    if (open == ERROR_FILE_NOT_FOUND) return out;
    if (open != ERROR_SUCCESS) {
        out.outcome = MachineValue::Outcome::failed;
        return out;
    }
    DWORD value = 0, bytes = sizeof value;
    const LSTATUS read =
        ::RegGetValueW(opened, nullptr, common::win::widen(name).c_str(), RRF_RT_REG_DWORD, nullptr, &value, &bytes);
    ::RegCloseKey(opened);
    if (read == ERROR_FILE_NOT_FOUND) return out;
    if (read != ERROR_SUCCESS) {
        out.outcome = MachineValue::Outcome::failed;  // another type, or not readable
        return out;
    }
    out.outcome = MachineValue::Outcome::found;
    out.value = value;
    return out;
}

common::Result<void> write_machine_value(std::string_view key, std::string_view name, std::uint32_t value,
                                         const std::filesystem::path&) {
    const std::string where = "HKEY_LOCAL_MACHINE\\" + common::win::narrow(below_root(key));
    HKEY opened = nullptr;
    const LSTATUS create =
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, below_root(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &opened, nullptr);
    if (create != ERROR_SUCCESS)
        return common::make_error("Konnte " + where + " nicht öffnen", common::win::error_text(create));
    const DWORD data = value;
    const LSTATUS set = ::RegSetValueExW(opened, common::win::widen(name).c_str(), 0, REG_DWORD,
                                         reinterpret_cast<const BYTE*>(&data), sizeof data);
    ::RegCloseKey(opened);
    if (set != ERROR_SUCCESS)
        return common::make_error("Konnte " + where + " nicht schreiben", common::win::error_text(set));
    return {};
}

}  // namespace nimbra::platform
