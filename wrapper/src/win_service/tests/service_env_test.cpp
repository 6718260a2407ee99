#include "platform/service_env.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

namespace {

using nimbra::platform::ScopedAccountChecks;
using test_support::ScopedEnv;

#ifdef _WIN32
// The known folder, whatever the environment says: a service's environment names another
// folder under wine, and installer, service and worker must still meet in one.
TEST(ServiceDataDir, TheKnownFolderWhateverTheEnvironmentSays) {
    using std::filesystem::path;
    wchar_t* known = nullptr;
    ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &known)));
    const path expected = path(known) / "nimbra-support";
    ::CoTaskMemFree(known);
    const std::optional<std::string> values[] = {"C:\\users\\Public", "", "C:\\Gr\u00fc\u00dfe", std::nullopt};
    for (const auto& value : values) {
        ScopedEnv env({{"ProgramData", value}, {"PROGRAMDATA", value}});
        EXPECT_EQ(nimbra::platform::service_data_dir(), expected) << value.value_or("(unset)");
    }
}
#else
// Linux has no known folder: the variable stands in for it, so that tests and drivers can
// point the service's files elsewhere.
TEST(ServiceDataDir, FromProgramDataInAnyCaseElseTheMachineFolder) {
    using std::filesystem::path;
    struct Case {
        const char* name;  // the one variable set, in this spelling
        std::optional<std::string> value;
        path dir;
    };
    const Case cases[] = {
        {"ProgramData", "/srv/pd", u8"/srv/pd/nimbra-support"},
        {"PROGRAMDATA", "/srv/upper", u8"/srv/upper/nimbra-support"},
        {"ProgramData", std::nullopt, u8"/var/lib/nimbra-support"},
        // A set but empty value is used as it stands.
        {"ProgramData", "", u8"nimbra-support"},
        // A name that is not ASCII stays the same name.
        {"ProgramData", "/srv/Gr\u00fc\u00dfe", u8"/srv/Gr\u00fc\u00dfe/nimbra-support"},
    };
    for (const auto& c : cases) {
        ScopedEnv env({{"ProgramData", std::nullopt}, {"PROGRAMDATA", std::nullopt}});
        if (c.value) test_support::set_env(c.name, *c.value);
        EXPECT_EQ(nimbra::platform::service_data_dir(), c.dir) << c.name;
    }
}
#endif

// Tests put their own folder in place of the machine's, nested scopes undone in turn.
TEST(ServiceDataDir, ReplacedWhileTheScopeLives) {
    using std::filesystem::path;
    const path machine = nimbra::platform::service_data_dir();
    {
        nimbra::platform::ScopedDataFolder outer(path(u8"/srv/\u00e4u\u00dfer"));
        EXPECT_EQ(nimbra::platform::service_data_dir(), path(u8"/srv/\u00e4u\u00dfer") / "nimbra-support");
        {
            nimbra::platform::ScopedDataFolder inner(path("/srv/inner"));
            EXPECT_EQ(nimbra::platform::service_data_dir(), path("/srv/inner") / "nimbra-support");
        }
        EXPECT_EQ(nimbra::platform::service_data_dir(), path(u8"/srv/\u00e4u\u00dfer") / "nimbra-support");
    }
    EXPECT_EQ(nimbra::platform::service_data_dir(), machine);
}

TEST(AccountChecks, ReplacedWhileTheScopeLives) {
    const bool elevated = nimbra::platform::is_elevated();
    const bool local_system = nimbra::platform::is_local_system();
    {
        ScopedAccountChecks checks([] { return true; }, [] { return false; });
        EXPECT_TRUE(nimbra::platform::is_elevated());
        EXPECT_FALSE(nimbra::platform::is_local_system());
        {
            ScopedAccountChecks inner(nullptr, [] { return true; });
            EXPECT_EQ(nimbra::platform::is_elevated(), elevated) << "an empty function keeps the real check";
            EXPECT_TRUE(nimbra::platform::is_local_system());
        }
        EXPECT_TRUE(nimbra::platform::is_elevated());
        EXPECT_FALSE(nimbra::platform::is_local_system());
    }
    EXPECT_EQ(nimbra::platform::is_elevated(), elevated);
    EXPECT_EQ(nimbra::platform::is_local_system(), local_system);
}

}  // namespace
