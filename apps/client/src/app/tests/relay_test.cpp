#include "app/relay.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::app {
namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

using Args = std::vector<std::string>;

TEST(ResolveRelayUrl, TheVariableUntrimmedUnlessBlank) {
    const std::string builtin(built_in_relay_url());
    EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, builtin},
        {"", builtin},
        {"   ", builtin},
        {"\t\n\u00a0", builtin},
        {"\xff\xfe", builtin},
        {"wss://relay.test", "wss://relay.test"},
        {" wss://relay.test ", " wss://relay.test "},
    };
    for (const auto& [variable, expected] : cases) {
        EXPECT_EQ(resolve_relay_url(variable), expected) << variable.value_or("(unset)");
#ifdef _WIN32
        // Windows keeps variables in UTF-16: bytes that are not UTF-8 never reach one.
        if (variable == "\xff\xfe") continue;
#endif
        test_support::ScopedEnv env(Vars{{"PYLK_SUPPORT_RELAY", variable}});
        EXPECT_EQ(resolve_relay_url(), expected) << variable.value_or("(unset)");
    }
}

TEST(BuildServiceArgs, RelayThenTheFourSwitches) {
    config::ClientConfig all_on;
    all_on.auto_accept = all_on.default_allow_control = all_on.audio_enabled = all_on.auto_update = true;
    config::ClientConfig all_off;
    all_off.auto_accept = all_off.default_allow_control = all_off.audio_enabled = all_off.auto_update = false;
    auto relay = [](config::ClientConfig c, std::optional<std::string> url) {
        c.relay_url = std::move(url);
        return c;
    };
    const Args on{"--auto-accept", "--allow-control", "--audio", "--auto-update"};
    const Args off{"--no-auto-accept", "--read-only", "--no-audio", "--no-auto-update"};
    auto join = [](Args a, const Args& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        config::ClientConfig config;
        std::string fallback;
        Args expected;
    };
    const std::vector<Case> cases{
        {"a relay with spaces is trimmed", relay(all_on, "  wss://r  "), "wss://fallback",
         join({"--relay", "wss://r"}, on)},
        {"no relay and an empty fallback: the flags only", relay(all_on, std::nullopt), "", on},
        {"a blank relay takes the fallback unchanged", relay(all_off, " \t "), " wss://f ",
         join({"--relay", " wss://f "}, off)},
        {"no relay takes the fallback", relay(all_off, std::nullopt), "wss://f", join({"--relay", "wss://f"}, off)},
        {"the defaults", config::ClientConfig{}, "", {"--no-auto-accept", "--read-only", "--audio", "--auto-update"}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_service_args(c.config, c.fallback), c.expected) << c.name;
}

TEST(BuildServiceArgs, ReadBackByTheScanItReproducesTheConfiguration) {
    config::ClientConfig config;
    config.relay_url = " wss://relay.test/x ";
    config.auto_accept = true;
    config.audio_enabled = false;
    config.autostart = true;
    Args args{"Nimbra-Support", "--install-service"};
    auto extra = build_service_args(config, "");
    args.insert(args.end(), extra.begin(), extra.end());
    auto options = scan_command_line(args);
    auto stored = install_service_config(options, config::ClientConfig{}, [] { return std::string("unused"); });
    config.relay_url = "wss://relay.test/x";
    config.autostart = false;
    EXPECT_EQ(stored, config);
}

TEST(InstallServiceConfig, RelayFromTheCommandLineThenTheFileThenTheResolver) {
    const std::string builtin(built_in_relay_url());
    auto cli = [](std::optional<std::string> relay) {
        CliOptions o;
        o.mode = LaunchMode::install_service;
        o.relay = std::move(relay);
        return o;
    };
    auto loaded = [](std::optional<std::string> relay) {
        config::ClientConfig c;
        c.relay_url = std::move(relay);
        c.autostart = true;
        return c;
    };
    struct Case {
        const char* name;
        CliOptions options;
        config::ClientConfig file;
        std::optional<std::string> variable;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"nothing anywhere: the built-in relay", cli(std::nullopt), loaded(std::nullopt), std::nullopt, builtin},
        {"a spaces-only variable: the built-in relay", cli(std::nullopt), loaded(std::nullopt), "   ", builtin},
        {"the variable", cli(std::nullopt), loaded(std::nullopt), "wss://env", "wss://env"},
        {"a blank file relay falls through", cli(std::nullopt), loaded("  "), "wss://env", "wss://env"},
        {"the file's relay unchanged", cli(std::nullopt), loaded(" wss://file "), "wss://env", " wss://file "},
        {"the command line first, untrimmed", cli(" wss://cli"), loaded("wss://file"), "wss://env", " wss://cli"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedEnv env(Vars{{"PYLK_SUPPORT_RELAY", c.variable}});
        auto stored = install_service_config(c.options, c.file, [] { return resolve_relay_url(); });
        EXPECT_EQ(stored.relay_url, c.expected);
        EXPECT_FALSE(stored.autostart);
        auto unchanged = c.file;
        unchanged.relay_url = stored.relay_url;
        unchanged.autostart = false;
        EXPECT_EQ(stored, unchanged);
    }
}

TEST(InstallServiceConfig, GivenSwitchesReplaceTheLoadedOnes) {
    config::ClientConfig file;
    file.relay_url = "wss://file";
    file.auto_accept = true;
    file.default_allow_control = false;
    file.audio_enabled = true;
    file.auto_update = true;
    CliOptions options;
    options.allow_control = true;
    options.audio = false;
    auto stored = install_service_config(options, file, [] { return std::string("unused"); });
    EXPECT_TRUE(stored.auto_accept);  // not given: kept
    EXPECT_TRUE(stored.default_allow_control);
    EXPECT_FALSE(stored.audio_enabled);
    EXPECT_TRUE(stored.auto_update);
    options.auto_accept = false;
    options.auto_update = false;
    stored = install_service_config(options, file, [] { return std::string("unused"); });
    EXPECT_FALSE(stored.auto_accept);
    EXPECT_FALSE(stored.auto_update);
}

}  // namespace
}  // namespace nimbra::app
