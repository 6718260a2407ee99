// The window application started with the user's session: a value in the user's Run key,
// which Windows reads at every sign-in.
#include "platform/autostart.h"

#include "common/win/text.h"
#include "platform/child_process.h"

#include <fmt/format.h>

#include <windows.h>

namespace nimbra::platform {
namespace {

constexpr const wchar_t* run_key = LR"(Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr const wchar_t* value_name = L"Nimbra Support";

}  // namespace

std::optional<std::string> autostart_location() {
    return R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run\Nimbra Support)";
}

common::Result<void> set_autostart(bool enabled) {
    HKEY key = nullptr;
    const LSTATUS opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_SET_VALUE, nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS)
        return common::make_error(fmt::format("Autostart-Registry-Schlüssel konnte nicht geöffnet werden ({})", opened),
                                  common::win::error_text(static_cast<unsigned long>(opened)));
    common::Result<void> result;
    if (enabled) {
        if (auto executable = current_executable()) {
            // Quoted and without arguments: started this way the program opens its window.
            const std::wstring data = L"\"" + executable->native() + L"\"";
            const LSTATUS set =
                ::RegSetValueExW(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
            if (set != ERROR_SUCCESS)
                result = common::make_error(fmt::format("Autostart-Eintrag konnte nicht gespeichert werden ({})", set),
                                            common::win::error_text(static_cast<unsigned long>(set)));
        } else {
            result = common::make_error("Programmpfad nicht ermittelbar", common::win::error_text(::GetLastError()));
        }
    } else {
        // A value that is not there is as good as removed.
        ::RegDeleteValueW(key, value_name);
    }
    ::RegCloseKey(key);
    return result;
}

}  // namespace nimbra::platform
