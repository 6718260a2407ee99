// The Windows side of the environment and Internet Settings seams, for real: the process's
// environment block and the current user's registry key, which this test sets and restores.
#include "proxy_connect/proxy.h"
#include "proxy_connect/tests/settings_checks.h"

#include "support/env.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <vector>

namespace nimbra::proxy_connect {
namespace {

using platform::EnvValue;
using platform::SettingsValue;

constexpr const wchar_t* settings_key = LR"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// The key's values as they were before the test, put back afterwards.
class SavedSettings {
public:
    SavedSettings() {
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer"}) saved_.push_back({name, read(name)});
    }
    ~SavedSettings() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::RegSetKeyValueW(HKEY_CURRENT_USER, settings_key, name, value->type, value->data.data(),
                                  static_cast<DWORD>(value->data.size()));
            else ::RegDeleteKeyValueW(HKEY_CURRENT_USER, settings_key, name);
        }
    }

private:
    struct Raw {
        DWORD type;
        std::vector<BYTE> data;
    };
    static std::optional<Raw> read(const wchar_t* name) {
        Raw raw{};
        DWORD bytes = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, settings_key, name, RRF_RT_ANY, &raw.type, nullptr, &bytes) !=
            ERROR_SUCCESS)
            return std::nullopt;
        raw.data.resize(bytes);
        if (::RegGetValueW(HKEY_CURRENT_USER, settings_key, name, RRF_RT_ANY, &raw.type, raw.data.data(), &bytes) !=
            ERROR_SUCCESS)
            return std::nullopt;
        raw.data.resize(bytes);
        return raw;
    }
    std::vector<std::pair<const wchar_t*, std::optional<Raw>>> saved_;
};

void set_value(const wchar_t* name, DWORD type, const void* data, std::size_t bytes) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, settings_key, name, type, data, static_cast<DWORD>(bytes)),
              ERROR_SUCCESS);
}

void set_text(const wchar_t* name, std::wstring_view text, DWORD type = REG_SZ) {
    set_value(name, type, text.data(), (text.size() + 1) * sizeof(wchar_t));  // with its NUL
}

TEST(ProxyDiscovery, TheProcessEnvironmentInAnyLetterCase) {
    test_support::set_env("NIMBRA_TEST_PROXY", "p\u00e4:1");
    const auto& real = platform::process_environment();
    EXPECT_EQ(real.get("NIMBRA_TEST_PROXY").text, "p\u00e4:1");
    EXPECT_EQ(real.get("nimbra_test_proxy").text, "p\u00e4:1") << "Windows names are the same in any case";
    test_support::set_env("NIMBRA_TEST_PROXY", "");
    EXPECT_EQ(real.get("NIMBRA_TEST_PROXY").state, EnvValue::State::value);
    test_support::unset_env("NIMBRA_TEST_PROXY");
    EXPECT_EQ(real.get("NIMBRA_TEST_PROXY").state, EnvValue::State::unset);
    // A lone surrogate is not Unicode text.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"NIMBRA_TEST_BAD", L"a\xd800z"));
    EXPECT_EQ(real.get("NIMBRA_TEST_BAD").state, EnvValue::State::not_unicode);
    ::SetEnvironmentVariableW(L"NIMBRA_TEST_BAD", nullptr);
}

TEST(ProxyDiscovery, TheUsersInternetSettingsInTheRegistry) {
    SavedSettings saved;
    const auto& settings = platform::user_internet_settings();
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, settings_key, L"ProxyEnable");
    EXPECT_FALSE(settings.read("ProxyEnable"));  // missing: nothing, in silence

    const DWORD on = 1;
    set_value(L"ProxyEnable", REG_DWORD, &on, sizeof on);
    set_text(L"ProxyServer", L"http=p1:81;https=p\u00e4:82");
    test::expect_a_proxy_for_each_scheme(settings);

    // Other types are not what the settings mean: a string switch, an expandable string.
    set_text(L"ProxyEnable", L"1");
    EXPECT_EQ(settings.read("ProxyEnable")->type, SettingsValue::Type::string);
    const test::FakeEnvironment no_variables;
    EXPECT_FALSE(resolve_proxy(*net::parse_url("ws://relay/tunnel"), {&no_variables, &settings}));
    set_value(L"ProxyEnable", REG_DWORD, &on, sizeof on);
    set_text(L"ProxyServer", L"p:8080", REG_EXPAND_SZ);
    EXPECT_EQ(settings.read("ProxyServer")->type, SettingsValue::Type::other);
    // A value stored without its NUL is read to its end all the same.
    set_value(L"ProxyServer", REG_SZ, L"p:8080", 6 * sizeof(wchar_t));
    EXPECT_EQ(settings.read("ProxyServer")->units, u"p:8080");
}

}  // namespace
}  // namespace nimbra::proxy_connect
