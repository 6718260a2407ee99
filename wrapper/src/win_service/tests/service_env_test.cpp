#include "win_service/service_env.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using nimbra::win_service::ScopedAccountChecks;
using test_support::ScopedEnv;

TEST(ServiceDataDir, FromProgramDataInAnyCaseElseTheMachineFolder) {
    using std::filesystem::path;
    struct Case {
        const char* name;  // the one variable set, in this spelling
        std::optional<std::string> value;
        path dir;
    };
#ifdef _WIN32
    const path machine_folder = u8"C:\\ProgramData\\nimbra-support";
#else
    const path machine_folder = u8"/var/lib/nimbra-support";
#endif
    const Case cases[] = {
        {"ProgramData", "/srv/pd", u8"/srv/pd/nimbra-support"},
        {"PROGRAMDATA", "/srv/upper", u8"/srv/upper/nimbra-support"},
        {"ProgramData", std::nullopt, machine_folder},
        // A set but empty value is used as it stands.
        {"ProgramData", "", u8"nimbra-support"},
        // A name that is not ASCII stays the same name.
        {"ProgramData", "/srv/Gr\u00fc\u00dfe", u8"/srv/Gr\u00fc\u00dfe/nimbra-support"},
    };
    for (const auto& c : cases) {
        ScopedEnv env({{"ProgramData", std::nullopt}, {"PROGRAMDATA", std::nullopt}});
        if (c.value) test_support::set_env(c.name, *c.value);
        EXPECT_EQ(nimbra::win_service::service_data_dir(), c.dir) << c.name;
    }
}

TEST(AccountChecks, ReplacedWhileTheScopeLives) {
    const bool elevated = nimbra::win_service::is_elevated();
    const bool local_system = nimbra::win_service::is_local_system();
    {
        ScopedAccountChecks checks([] { return true; }, [] { return false; });
        EXPECT_TRUE(nimbra::win_service::is_elevated());
        EXPECT_FALSE(nimbra::win_service::is_local_system());
        {
            ScopedAccountChecks inner(nullptr, [] { return true; });
            EXPECT_EQ(nimbra::win_service::is_elevated(), elevated) << "an empty function keeps the real check";
            EXPECT_TRUE(nimbra::win_service::is_local_system());
        }
        EXPECT_TRUE(nimbra::win_service::is_elevated());
        EXPECT_FALSE(nimbra::win_service::is_local_system());
    }
    EXPECT_EQ(nimbra::win_service::is_elevated(), elevated);
    EXPECT_EQ(nimbra::win_service::is_local_system(), local_system);
}

}  // namespace
