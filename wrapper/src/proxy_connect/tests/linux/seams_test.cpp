// The Linux side of the environment and Internet Settings seams, for real.
#include "proxy_connect/proxy.h"
#include "proxy_connect/tests/settings_checks.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nimbra::proxy_connect {
namespace {

using platform::EnvValue;
using platform::SettingsValue;

// The real environment by exact names, and the settings file.
TEST(ProxyDiscovery, TheProcessEnvironmentAndTheSettingsFile) {
    test_support::TempDir dir;
    test_support::ScopedEnv env({{"XDG_CONFIG_HOME", dir.path().string()},
                                 {"NIMBRA_TEST_PROXY", "p:1"},
                                 {"nimbra_test_proxy", std::nullopt},
                                 {"NIMBRA_TEST_BAD", "\xff"}});
    const auto& real = platform::process_environment();
    EXPECT_EQ(real.get("NIMBRA_TEST_PROXY").text, "p:1");
    EXPECT_EQ(real.get("nimbra_test_proxy").state, EnvValue::State::unset);
    EXPECT_EQ(real.get("NIMBRA_TEST_BAD").state, EnvValue::State::not_unicode);

    const auto& file = platform::user_internet_settings();
    EXPECT_FALSE(file.read("ProxyEnable"));  // no file: nothing, in silence
    std::filesystem::create_directories(dir.path() / "nimbra-support");
    auto write = [&](const std::string& text) {
        std::ofstream(dir.path() / "nimbra-support" / "internet-settings.json") << text;
    };
    write(R"({"ProxyEnable": 1, "ProxyServer": "http=p1:81;https=p\u00e4:82"})");
    test::expect_a_proxy_for_each_scheme(file);
    auto tunnel = net::parse_url("ws://relay/tunnel");

    write(R"({"ProxyEnable": "1", "ProxyServer": "p:8080"})");
    EXPECT_EQ(file.read("ProxyEnable")->type, SettingsValue::Type::string);
    EXPECT_FALSE(resolve_proxy(*tunnel, {&real, &file}));
    write(R"({"ProxyEnable": 1, "ProxyServer": "p:8080", )");
    EXPECT_FALSE(file.read("ProxyEnable"));  // unreadable: nothing
}

}  // namespace
}  // namespace nimbra::proxy_connect
