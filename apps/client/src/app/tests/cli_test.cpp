#include "app/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::app {
namespace {

// The program's path first, the arguments appended: no string is moved along inside the
// vector (an insert at its front made GCC 12 at -O2 warn of an overread in that move).
std::vector<std::string> command_line(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/opt/nimbra/Nimbra-Support"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

CliOptions scan(const std::vector<std::string>& args) { return scan_command_line(command_line(args)); }

CliOptions with(auto change) {
    CliOptions options;
    change(options);
    return options;
}

struct ScanCase {
    const char* name;
    std::vector<std::string> args;
    CliOptions expected;
};

TEST(ScanCommandLine, EdgeCases) {
    const std::string invalid = "\xff\xfe relay";
    const std::vector<ScanCase> cases{
        {"no arguments", {}, {}},
        {"only the program path is skipped", {"--service-worker"}, with([](auto& o) {
             o.mode = LaunchMode::service_worker;
         })},
        {"relay last", {"--relay"}, {}},
        {"relay last after a value", {"--relay", "wss://a", "--relay"}, with([](auto& o) { o.relay = "wss://a"; })},
        {"a blank repeat keeps the earlier value", {"--relay", "wss://r", "--relay", "   "}, with([](auto& o) {
             o.relay = "wss://r";
         })},
        {"unicode blanks count as blank", {"--relay", "wss://r", "--relay", "\t\u00a0\u3000"}, with([](auto& o) {
             o.relay = "wss://r";
         })},
        {"spaces around a value are kept", {"--relay", "  wss://r  "}, with([](auto& o) { o.relay = "  wss://r  "; })},
        {"a later value wins", {"--relay", "wss://a", "--relay", "wss://b"}, with([](auto& o) {
             o.relay = "wss://b";
         })},
        {"a value option takes the next option as its value", {"--relay", "--control"}, with([](auto& o) {
             o.relay = "--control";
         })},
        {"even a mode", {"--relay", "--service"}, with([](auto& o) { o.relay = "--service"; })},
        {"the equals form is ignored", {"--relay=wss://r"}, {}},
        {"a capital letter", {"--Service"}, {}},
        {"a prefix", {"--servic"}, {}},
        {"an extension", {"--servicex"}, {}},
        {"a single dash", {"-service"}, {}},
        {"the last mode wins", {"--stop-service", "--start-service"}, with([](auto& o) {
             o.mode = LaunchMode::start_service;
         })},
        {"the last flag wins", {"--no-audio", "--audio"}, with([](auto& o) { o.audio = true; })},
        {"and the other way round", {"--auto-accept", "--no-auto-accept"}, with([](auto& o) {
             o.auto_accept = false;
         })},
        {"an invalid UTF-8 value is dropped", {"--relay", "wss://r", "--relay", invalid}, with([](auto& o) {
             o.relay = "wss://r";
         })},
        {"an invalid UTF-8 argument matches nothing", {"--service\xff", "--audio"}, with([](auto& o) {
             o.audio = true;
         })},
        {"unknown words between options",
         {"hello", "--device-id", "dev-0123456789abcdef", "world", "--control"},
         with([](auto& o) {
             o.device_id = "dev-0123456789abcdef";
             o.control = true;
         })},
        {"every option",
         {"--relay", "wss://r", "--device-id", "d", "--just-updated", "0.5.3", "--control", "--auto-accept",
          "--read-only", "--no-audio", "--no-auto-update", "--install-service"},
         with([](auto& o) {
             o.relay = "wss://r";
             o.device_id = "d";
             o.just_updated = "0.5.3";
             o.control = true;
             o.auto_accept = true;
             o.allow_control = false;
             o.audio = false;
             o.auto_update = false;
             o.mode = LaunchMode::install_service;
         })},
        {"the opposite switches",
         {"--no-auto-accept", "--allow-control", "--audio", "--auto-update"},
         with([](auto& o) {
             o.auto_accept = false;
             o.allow_control = true;
             o.audio = true;
             o.auto_update = true;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = scan(c.args);
        EXPECT_EQ(got.relay, c.expected.relay);
        EXPECT_EQ(got.device_id, c.expected.device_id);
        EXPECT_EQ(got.just_updated, c.expected.just_updated);
        EXPECT_EQ(got.control, c.expected.control);
        EXPECT_EQ(got.auto_accept, c.expected.auto_accept);
        EXPECT_EQ(got.allow_control, c.expected.allow_control);
        EXPECT_EQ(got.audio, c.expected.audio);
        EXPECT_EQ(got.auto_update, c.expected.auto_update);
        EXPECT_EQ(got.mode, c.expected.mode);
    }
}

TEST(ScanCommandLine, EveryModeOption) {
    const std::vector<std::pair<std::string, LaunchMode>> modes{
        {"--service", LaunchMode::service},
        {"--service-worker", LaunchMode::service_worker},
        {"--install-service", LaunchMode::install_service},
        {"--uninstall-service", LaunchMode::uninstall_service},
        {"--start-service", LaunchMode::start_service},
        {"--stop-service", LaunchMode::stop_service},
        {"--restart-service", LaunchMode::restart_service},
    };
    for (const auto& [option, mode] : modes) {
        EXPECT_EQ(scan({option}).mode, mode) << option;
        EXPECT_EQ(launch_mode_option(mode), option);
    }
    EXPECT_EQ(scan({"--help"}), CliOptions{});
    EXPECT_EQ(scan({"--version"}), CliOptions{});
}

// An option joined to its value would be passed over by the scan, and the session would go
// to another relay than the one written: such a command line is refused, naming the form
// that works. Only where an option stands: the value of a value option is never checked.
TEST(CheckCommandLine, RefusesAnOptionJoinedToItsValueAndFindsTheHelpRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool help;
        std::string refused;  // "" when accepted
    };
    const std::vector<Case> cases{
        {"no arguments", {}, false, ""},
        {"the separate form", {"--relay", "wss://r", "--read-only"}, false, ""},
        {"the joined relay",
         {"--relay=wss://r"},
         false,
         R"(Nimbra-Support: "--relay=wss://r" is not understood: write the value as the next argument, "--relay wss://r". See Nimbra-Support --help.)"},
        {"an empty joined value",
         {"--device-id="},
         false,
         R"(Nimbra-Support: "--device-id=" is not understood: write the value as the next argument, "--device-id ". See Nimbra-Support --help.)"},
        {"a flag with a value",
         {"--read-only=true"},
         false,
         R"(Nimbra-Support: "--read-only=true" is not understood: --read-only takes no value. See Nimbra-Support --help.)"},
        {"a mode with a value",
         {"--install-service=yes"},
         false,
         R"(Nimbra-Support: "--install-service=yes" is not understood: --install-service takes no value. See Nimbra-Support --help.)"},
        {"the first of two is named",
         {"--relay=wss://a", "--control=1"},
         false,
         R"(Nimbra-Support: "--relay=wss://a" is not understood: write the value as the next argument, "--relay wss://a". See Nimbra-Support --help.)"},
        {"a joined form as a value is a value", {"--relay", "--relay=wss://r"}, false, ""},
        {"unknown words stay unknown", {"--colour=red", "x=y", "--Relay=wss://r"}, false, ""},
        {"help", {"--help"}, true, ""},
        {"the short help", {"--read-only", "-h"}, true, ""},
        {"help as a value is a value", {"--device-id", "--help"}, false, ""},
        {"help with a refused form",
         {"--relay=wss://r", "--help"},
         true,
         R"(Nimbra-Support: "--relay=wss://r" is not understood: write the value as the next argument, "--relay wss://r". See Nimbra-Support --help.)"},
        {"a value option last", {"--relay"}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = check_command_line(command_line(c.args));
        EXPECT_EQ(got.help, c.help);
        EXPECT_EQ(got.refused.value_or(""), c.refused);
    }
}

TEST(UsageText, NamesEveryOptionAndTheDefaultRelay) {
    const std::string usage = usage_text("https://relay.example");
    for (const char* option : {"--relay URL",
                               "--device-id ID",
                               "--just-updated VERSION",
                               "--control",
                               "--auto-accept",
                               "--no-auto-accept",
                               "--allow-control",
                               "--read-only",
                               "--audio",
                               "--no-audio",
                               "--auto-update",
                               "--no-auto-update",
                               "--service",
                               "--service-worker",
                               "--install-service",
                               "--uninstall-service",
                               "--start-service",
                               "--stop-service",
                               "--restart-service",
                               "--help",
                               "PYLK_SUPPORT_RELAY",
                               "https://relay.example"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace nimbra::app
