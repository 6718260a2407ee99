// The autostart value in the user's Run key, written, read back as Windows reads it at
// sign-in, and removed.
#include "platform/autostart.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

namespace {

constexpr const wchar_t* run_key = LR"(Software\Microsoft\Windows\CurrentVersion\Run)";

struct Value {
    DWORD type = 0;
    std::wstring data;  // with its terminating zero, as stored
};

std::optional<Value> run_value(const wchar_t* name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    Value value;
    DWORD bytes = 0;
    std::optional<Value> out;
    if (::RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &bytes) == ERROR_SUCCESS) {
        value.data.resize(bytes / sizeof(wchar_t));
        if (::RegQueryValueExW(key, name, nullptr, &value.type, reinterpret_cast<BYTE*>(value.data.data()), &bytes) ==
            ERROR_SUCCESS)
            out = value;
    }
    ::RegCloseKey(key);
    return out;
}

std::size_t value_count() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    DWORD count = 0;
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                       nullptr);
    ::RegCloseKey(key);
    return count;
}

TEST(Autostart, TheRunValueHoldsOurQuotedPathOnceAndGoesWhenSwitchedOff) {
    ASSERT_TRUE(nimbra::platform::set_autostart(false));
    const std::size_t others = value_count();

    ASSERT_TRUE(nimbra::platform::set_autostart(true));
    ASSERT_TRUE(nimbra::platform::set_autostart(true));
    const auto value = run_value(L"Nimbra Support");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    const std::wstring self = nimbra::platform::current_executable()->native();
    EXPECT_EQ(value->data, L"\"" + self + L"\"" + std::wstring(1, L'\0')) << "the terminating zero is stored";
    EXPECT_EQ(value_count(), others + 1);
    EXPECT_EQ(nimbra::platform::autostart_location(),
              R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run\Nimbra Support)");

    ASSERT_TRUE(nimbra::platform::set_autostart(false));
    EXPECT_FALSE(run_value(L"Nimbra Support"));
    EXPECT_EQ(value_count(), others);
    EXPECT_TRUE(nimbra::platform::set_autostart(false)) << "off without a value succeeds";
}

}  // namespace
