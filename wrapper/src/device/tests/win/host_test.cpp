// The Windows side of the host facts against what the system's own tools and calls report:
// reg.exe for registry values, GetUserNameW for the signed-in user, the display settings.
#include "common/win/text.h"
#include "device/device.h"
#include "platform/host.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <regex>
#include <string>

namespace nimbra::device {
namespace {

// A REG_SZ value as `reg query` prints it ("    Name    REG_SZ    text"); empty when missing.
std::string reg_query(const std::string& key, const std::string& name) {
    FILE* pipe = ::_popen(("reg query \"" + key + "\" /v " + name + " 2>nul").c_str(), "r");
    if (!pipe) return {};
    std::string found;
    char line[512];
    const std::regex row("\\s+" + name + "\\s+REG_SZ\\s+(.*?)\\s*");
    std::smatch match;
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        if (std::regex_match(text, match, row)) found = match[1];
    }
    ::_pclose(pipe);
    return found;
}

TEST(WindowsHost, TheMachineGuidAndTheDeviceIdDerivedFromIt) {
    const std::string guid = reg_query(R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "MachineGuid");
    ASSERT_FALSE(guid.empty()) << "reg.exe finds no MachineGuid";
    EXPECT_EQ(platform::machine_guid(), guid);
    EXPECT_EQ(platform::platform_word(), "windows");
    EXPECT_EQ(device_id(), derive_device_id("windows", guid));
    // A missing value gives nothing rather than an empty text.
    if (reg_query(R"(HKLM\SYSTEM\HardwareConfig)", "LastConfig").empty()) {
        EXPECT_EQ(platform::last_config(), std::nullopt);
    }
}

TEST(WindowsHost, TheOsFactsAreTheCurrentVersionsValues) {
    const std::string key = R"(HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
    const auto facts = platform::os_facts();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->product_name, reg_query(key, "ProductName"));
    EXPECT_EQ(facts->build.value_or(""), reg_query(key, "CurrentBuildNumber"));
    std::string version = reg_query(key, "DisplayVersion");
    if (version.empty()) version = reg_query(key, "ReleaseId");
    EXPECT_EQ(facts->version.value_or(""), version);
}

TEST(WindowsHost, TheSessionsUserIsTheSignedInUser) {
    wchar_t name[256];
    DWORD size = 256;
    ASSERT_TRUE(::GetUserNameW(name, &size));
    const auto user = platform::session_user_name();
    ASSERT_TRUE(user);
    EXPECT_EQ(::CompareStringOrdinal(common::win::widen(*user).c_str(), -1, name, -1, TRUE), CSTR_EQUAL) << *user;
}

// Unset, set to nothing and set are three answers; Windows finds a name in any letter case.
TEST(WindowsHost, EnvironmentVariables) {
    test_support::set_env("NIMBRA_TEST_VALUE", "Gr\u00fc\u00dfe \u20ac");
    EXPECT_EQ(platform::env_var("NIMBRA_TEST_VALUE"), "Gr\u00fc\u00dfe \u20ac");
    EXPECT_EQ(platform::env_var("nimbra_test_value"), "Gr\u00fc\u00dfe \u20ac");
    const std::string long_value(20000, 'v');  // more than a first guess of the size holds
    test_support::set_env("NIMBRA_TEST_VALUE", long_value);
    EXPECT_TRUE(platform::env_var("NIMBRA_TEST_VALUE") == long_value);
    test_support::set_env("NIMBRA_TEST_VALUE", "");
    EXPECT_EQ(platform::env_var("NIMBRA_TEST_VALUE"), "");
    test_support::unset_env("NIMBRA_TEST_VALUE");
    EXPECT_EQ(platform::env_var("NIMBRA_TEST_VALUE"), std::nullopt);
}

TEST(WindowsHost, MonitorsAreTheDesktopsDisplaysWithThePrimaryAtTheOrigin) {
    const auto list = platform::monitors();
    if (list.empty()) GTEST_SKIP() << "no display attached to the desktop";
    int primaries = 0;
    for (const auto& m : list) {
        EXPECT_GT(m.width, 0u);
        EXPECT_GT(m.height, 0u);
        if (m.primary) {
            ++primaries;
            EXPECT_EQ(m.x, 0);
            EXPECT_EQ(m.y, 0);
            EXPECT_EQ(static_cast<int>(m.width), ::GetSystemMetrics(SM_CXSCREEN));
            EXPECT_EQ(static_cast<int>(m.height), ::GetSystemMetrics(SM_CYSCREEN));
        }
    }
    EXPECT_EQ(primaries, 1);
}

}  // namespace
}  // namespace nimbra::device
