#include "platform/internet_settings.h"

#include "common/json.h"
#include "platform/host.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nimbra::platform {
namespace {

// UTF-8 (checked by the JSON reader) as UTF-16 units.
std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
        if (extra) cp = c & (0x3f >> extra);
        for (int k = 1; k <= extra && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xd800 + (cp >> 10));
            out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

class SettingsFile final : public InternetSettings {
public:
    std::optional<SettingsValue> read(std::string_view name) const override {
        auto folder = user_config_folder();
        if (!folder) return std::nullopt;
        std::ifstream in(*folder / "nimbra-support" / "internet-settings.json", std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return std::nullopt;
        auto parsed = common::json::parse(text.str());
        if (!parsed || parsed->kind != common::json::Kind::object) return std::nullopt;
        const common::json::Value* found = nullptr;
        for (const auto& member : parsed->members)
            if (!found && member.key == name) found = &member.value;
        if (!found) return std::nullopt;
        SettingsValue value;
        if (found->kind == common::json::Kind::unsigned_integer && found->unsigned_integer <= 0xffffffffULL) {
            value.type = SettingsValue::Type::dword;
            value.dword = static_cast<std::uint32_t>(found->unsigned_integer);
        } else if (found->kind == common::json::Kind::string) {
            value.type = SettingsValue::Type::string;
            value.units = to_utf16(found->text);
        }
        return value;
    }
};

}  // namespace

const InternetSettings& user_internet_settings() {
    static const SettingsFile settings;
    return settings;
}

}  // namespace nimbra::platform
