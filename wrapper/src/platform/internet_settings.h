// The user's Internet Settings: the values `ProxyEnable` and `ProxyServer`, read afresh on
// every call. On Windows they are the registry values of the current user's key; on Linux
// they live in `internet-settings.json` in the user's "nimbra-support" configuration folder
// (beside config.json), where a JSON integer stands for a DWORD and a JSON string for a
// string value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

struct SettingsValue {
    enum class Type { dword, string, other };
    Type type = Type::other;
    std::uint32_t dword = 0;
    std::u16string units;  // a string value's UTF-16 units as stored, without the terminating NUL
};

class InternetSettings {
public:
    virtual ~InternetSettings() = default;
    // None when the settings or the value are missing or cannot be read.
    virtual std::optional<SettingsValue> read(std::string_view name) const = 0;
};

const InternetSettings& user_internet_settings();

}  // namespace nimbra::platform
