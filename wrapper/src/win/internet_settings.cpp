#include "platform/internet_settings.h"

#include "common/win/text.h"

#include <windows.h>

#include <vector>

namespace nimbra::platform {
namespace {

constexpr const wchar_t* settings_key = LR"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

class UserRegistrySettings final : public InternetSettings {
public:
    std::optional<SettingsValue> read(std::string_view name) const override {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, settings_key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return std::nullopt;
        const std::wstring value_name = common::win::widen(name);
        std::optional<SettingsValue> value;
        DWORD type = 0, bytes = 0;
        // The size first; the value may change in between, so a larger one is asked for again.
        for (int attempt = 0; attempt < 4 && !value; ++attempt) {
            if (::RegQueryValueExW(key, value_name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) break;
            std::vector<BYTE> data(bytes);
            const LSTATUS status = ::RegQueryValueExW(key, value_name.c_str(), nullptr, &type, data.data(), &bytes);
            if (status == ERROR_MORE_DATA) continue;
            if (status != ERROR_SUCCESS) break;
            data.resize(bytes);
            value = SettingsValue{};
            if (type == REG_DWORD && data.size() == sizeof(DWORD)) {
                value->type = SettingsValue::Type::dword;
                value->dword = *reinterpret_cast<const DWORD*>(data.data());
            } else if (type == REG_SZ) {
                value->type = SettingsValue::Type::string;
                value->units.assign(reinterpret_cast<const char16_t*>(data.data()), data.size() / sizeof(char16_t));
                // Stored with its terminating NUL as a rule, but not always.
                if (!value->units.empty() && value->units.back() == u'\0') value->units.pop_back();
            }
        }
        ::RegCloseKey(key);
        return value;
    }
};

}  // namespace

const InternetSettings& user_internet_settings() {
    static const UserRegistrySettings settings;
    return settings;
}

}  // namespace nimbra::platform
