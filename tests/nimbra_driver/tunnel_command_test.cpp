// `nimbra-driver tunnel` as a user runs it: the relay URL it refuses, the credentials it
// never shows, and its stops by signal.
#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using test_support::Process;

std::map<std::string, std::optional<std::string>> environment() {
    std::map<std::string, std::optional<std::string>> env{{"PYLK_PASSWORD", "pylk-secret"}, {"NIMBRA_LOG", "info"}};
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        env.emplace(name, std::nullopt);
    return env;
}

TEST(TunnelCommand, AnUnusableRelayUrlEndsItWithTheReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://relay.example/", "unsupported relay scheme: ftp"},
        {"ws://op:hidden@[x/tunnel", "invalid --relay url: ws://***:***@[x/tunnel"},
    };
    for (const auto& [relay, error] : cases) {
        SCOPED_TRACE(relay);
        Process driver({NIMBRA_DRIVER, {"tunnel", "--relay", relay, "--local-port", "8081"}, environment()});
        EXPECT_EQ(driver.wait_exit(60s), 1);
        EXPECT_NE(driver.stderr_text().find(error + "\n"), std::string::npos) << driver.stderr_text();
        EXPECT_EQ(driver.stderr_text().find("hidden"), std::string::npos);
    }
}

TEST(TunnelCommand, RetriesAnUnreachableRelayUntilASignalStopsIt) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // Nothing listens on the discard port of the loopback interface.
        Process driver({NIMBRA_DRIVER, {"tunnel", "--relay", "ws://op:hidden@127.0.0.1:9", "--local-port", "8081"},
                        environment()});
        ASSERT_TRUE(driver.wait_for_stderr("warn: Verbindung zum Support-Server unterbrochen", 60s))
            << driver.stderr_text();
        driver.signal(sig);
        EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
        const std::string err = driver.stderr_text();
        EXPECT_NE(err.find("connecting outbound tunnel to relay relay=ws://***:***@127.0.0.1:9/tunnel"), std::string::npos)
            << err;
        EXPECT_NE(err.find("retry_secs=1"), std::string::npos) << err;
        EXPECT_EQ(err.find("hidden"), std::string::npos);
        EXPECT_EQ(err.find("pylk-secret"), std::string::npos);
    }
}

TEST(TunnelCommand, RefusesIncompleteArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"tunnel", "--relay", "ws://127.0.0.1:9"},
        {"tunnel", "--local-port", "8081"},
        {"tunnel", "--relay", "ws://127.0.0.1:9", "--local-port", "0"},
        {"tunnel", "--relay", "ws://127.0.0.1:9", "--local-port", "65536"},
        {"tunnel", "--relay", "ws://127.0.0.1:9", "--local-port"},
    };
    for (const auto& args : cases) {
        Process driver({NIMBRA_DRIVER, args, environment()});
        EXPECT_EQ(driver.wait_exit(60s), 2);
    }
}

}  // namespace
