// The driver's settings and autostart commands as a user runs them, in a private home.
#include "nimbra_driver/driver_runs.h"
#include "support/build_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using nimbra::driver_test::file_text;

nimbra::driver_test::DriverRun driver(const std::vector<std::string>& args, const fs::path& home,
                                      const fs::path& program_data) {
    return nimbra::driver_test::run_driver(args, {{"HOME", home.string()},
                                                  {"XDG_CONFIG_HOME", std::nullopt},
                                                  {"ProgramData", program_data.string()},
                                                  {"PROGRAMDATA", std::nullopt}});
}

TEST(DriverConfig, SaveShowAndAutostartAsAUserWouldRunThem) {
    test_support::TempDir dir;
    const fs::path home = dir / "home", program_data = dir / "data";
    fs::create_directories(home);

    const std::string defaults =
        "{\n  \"relay_url\": null,\n  \"auto_accept\": false,\n  \"default_allow_control\": false,\n"
        "  \"audio_enabled\": true,\n  \"auto_update\": true,\n  \"autostart\": false\n}\n";
    auto shown = driver({"config", "show"}, home, program_data);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, defaults);

    const fs::path user_file = home / ".config" / "nimbra-support" / "config.json";
    auto saved =
        driver({"config", "save", R"({"auto_accept":true,"relay_url":"wss://relay.example"})"}, home, program_data);
    ASSERT_EQ(saved.code, 0) << saved.err;
    EXPECT_EQ(saved.out, "saved: " + user_file.string() + "\n");
    const std::string written =
        "{\n  \"relay_url\": \"wss://relay.example\",\n  \"auto_accept\": true,\n  \"default_allow_control\": false,\n"
        "  \"audio_enabled\": true,\n  \"auto_update\": true,\n  \"autostart\": false\n}\n";
    EXPECT_EQ(file_text(user_file), written);
    EXPECT_EQ(driver({"config", "show"}, home, program_data).out, written);

    auto refused = driver({"config", "save", R"({"auto_accept":1})"}, home, program_data);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("error: invalid type: integer `1`, expected a boolean"), std::string::npos)
        << refused.err;
    EXPECT_EQ(file_text(user_file), written) << "a refused record changes nothing";

    const fs::path service_file = program_data / "nimbra-support" / "service.json";
    auto service = driver({"config", "save", "--service", R"({"auto_update":false})"}, home, program_data);
    ASSERT_EQ(service.code, 0) << service.err;
    EXPECT_EQ(service.out, "saved: " + service_file.string() + "\n");
    auto service_shown = driver({"config", "show", "--service"}, home, program_data);
    EXPECT_NE(service_shown.out.find("\"auto_update\": false"), std::string::npos) << service_shown.out;

    const fs::path entry = home / ".config" / "autostart" / "nimbra-support.desktop";
    for (int k = 0; k < 2; ++k) {
        auto on = driver({"autostart", "on"}, home, program_data);
        ASSERT_EQ(on.code, 0) << on.err;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
    EXPECT_NE(file_text(entry).find("\nExec=\"" + fs::canonical(NIMBRA_DRIVER).string() + "\"\n"), std::string::npos)
        << file_text(entry);
    EXPECT_EQ(driver({"autostart", "off"}, home, program_data).code, 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(driver({"autostart", "sideways"}, home, program_data).code, 2);
}

}  // namespace
