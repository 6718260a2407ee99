// What the server asks of the system in general, against the real system: variables as
// UTF-8 text, set and unset told apart, the final path of a name outside ASCII.
#include "platform/system.h"

#include "common/path_text.h"
#include "support/env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#ifdef __linux__
#include <sched.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace pylk::platform;

TEST(PlatformSystem, VariablesAreUtf8TextAndAnEmptyOneIsSet) {
    const std::string name = "PYLK_PLATFORM_TEST_VALUE";
    const std::string value =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
    test_support::set_env(name, value);
    EXPECT_EQ(environment_variable(name.c_str()), value);
    EXPECT_EQ(test_support::get_env(name), value);
    test_support::set_env(name, "");
    EXPECT_EQ(environment_variable(name.c_str()), "");
    test_support::unset_env(name);
    EXPECT_EQ(environment_variable(name.c_str()), std::nullopt);
    EXPECT_EQ(test_support::get_env(name), std::nullopt);
}

TEST(PlatformSystem, CanonicalPathsOfNamesOutsideAscii) {
    test_support::TempDir tmp;
    const fs::path folder = tmp / "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5";
    fs::create_directories(folder / "sub");
    auto canonical = canonical_path(folder / "sub" / "..");
    ASSERT_TRUE(canonical) << canonical.error();
    EXPECT_TRUE(canonical->is_absolute());
    EXPECT_EQ(common::path_to_utf8(canonical->filename()), "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5");
    EXPECT_TRUE(fs::equivalent(*canonical, folder));
    EXPECT_FALSE(canonical_path(folder / "missing"));
}

#ifdef __linux__
TEST(PlatformSystem, APinnedThreadCountsOnlyTheProcessorsItMayRunOn) {
    std::thread([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(usable_processor_count(), 1u);
    }).join();
}
#endif

TEST(PlatformSystem, FactsOfTheMachine) {
    EXPECT_GT(processor_count(), 0u);
    EXPECT_GT(usable_processor_count(), 0u);
    EXPECT_LE(usable_processor_count(), processor_count());
    EXPECT_FALSE(os_name().empty());
    // Linux names none when neither XDG_CONFIG_HOME nor HOME is set; every test machine has one.
    EXPECT_TRUE(local_app_data_folder());
}

}  // namespace
