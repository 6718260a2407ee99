// The driver's settings and device commands under Windows as a user runs them: the settings
// under APPDATA in a folder whose name is not ASCII, and the identity from the registry.
#include "common/path_text.h"
#include "common/win/text.h"
#include "device/device.h"
#include "nimbra_driver/driver_runs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <windows.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using nimbra::driver_test::file_text;

nimbra::driver_test::DriverRun driver(const std::vector<std::string>& args,
                                      std::map<std::string, std::optional<std::string>> env = {}) {
    // wine starts its desktop process for the first program that asks for the desktop; it
    // must be this one, not the driver, whose output pipes it would inherit and hold open.
    static const HWND desktop = ::GetDesktopWindow();
    (void)desktop;
    return nimbra::driver_test::run_driver(args, std::move(env));
}

TEST(DriverConfig, SavedSettingsReadBackFromAFolderWhoseNameIsNotAscii) {
    test_support::TempDir dir;
    const fs::path roaming = dir / "Jürgen Ä€ Ω" / "AppData" / "Roaming";
    const fs::path local = dir / "Jürgen Ä€ Ω" / "AppData" / "Local";
    fs::create_directories(roaming);
    fs::create_directories(local);
    const std::map<std::string, std::optional<std::string>> env = {{"APPDATA", common::path_to_utf8(roaming)},
                                                                   {"LOCALAPPDATA", common::path_to_utf8(local)}};

    const std::string written =
        "{\n  \"relay_url\": \"wss://relay.example/ü\",\n  \"auto_accept\": true,\n  \"default_allow_control\": "
        "false,\n"
        "  \"audio_enabled\": true,\n  \"auto_update\": true,\n  \"autostart\": false\n}\n";
    const fs::path file = roaming / "nimbra-support" / "config.json";
    auto saved = driver({"config", "save", R"({"auto_accept":true,"relay_url":"wss://relay.example/ü"})"}, env);
    ASSERT_EQ(saved.code, 0) << saved.err;
    EXPECT_EQ(saved.out, "saved: " + common::path_to_utf8(file) + "\n");
    EXPECT_EQ(file_text(file), written);
    EXPECT_EQ(driver({"config", "show"}, env).out, written);

    // Without APPDATA the local folder holds them.
    auto local_env = env;
    local_env["APPDATA"] = std::nullopt;
    auto saved_locally = driver({"config", "save", R"({"autostart":true})"}, local_env);
    ASSERT_EQ(saved_locally.code, 0) << saved_locally.err;
    EXPECT_EQ(saved_locally.out, "saved: " + common::path_to_utf8(local / "nimbra-support" / "config.json") + "\n");
    EXPECT_EQ(file_text(file), written) << "the roaming file stays as it was";
}

TEST(DriverDeviceInfo, TheIdentityComesFromTheMachineGuid) {
    wchar_t guid[128];
    DWORD bytes = sizeof guid;
    ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, LR"(SOFTWARE\Microsoft\Cryptography)", L"MachineGuid",
                             RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &bytes),
              ERROR_SUCCESS);
    auto run = driver({"device-info"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto info = nlohmann::json::parse(run.out);
    EXPECT_EQ(info["device_id"], nimbra::device::derive_device_id("windows", common::win::narrow(guid)));
    EXPECT_EQ(driver({"device-info"}).out, run.out) << "the same every run";
    ASSERT_TRUE(info["displays"].is_array());
    ASSERT_FALSE(info["displays"].empty());
    EXPECT_EQ(info["displays"][0]["is_primary"], true);
}

}  // namespace
