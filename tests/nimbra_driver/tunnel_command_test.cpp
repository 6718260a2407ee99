// `nimbra-driver tunnel` as a user runs it: the relay URL it refuses, the credentials it
// never shows, the banner against our relay program and its stops by signal.
#include "support/build_file.h"
#include "support/process.h"
#include "support/relay_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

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
        Process driver({NIMBRA_DRIVER,
                        {"tunnel", "--relay", "ws://op:hidden@127.0.0.1:9", "--local-port", "8081"},
                        environment()});
        ASSERT_TRUE(driver.wait_for_stderr("warn: Verbindung zum Support-Server unterbrochen", 60s))
            << driver.stderr_text();
        driver.signal(sig);
        EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
        const std::string err = driver.stderr_text();
        EXPECT_NE(err.find("connecting outbound tunnel to relay relay=ws://***:***@127.0.0.1:9/tunnel"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("retry_secs=1"), std::string::npos) << err;
        EXPECT_EQ(err.find("hidden"), std::string::npos);
        EXPECT_EQ(err.find("pylk-secret"), std::string::npos);
    }
}

TEST(TunnelCommand, ShowsTheSessionOfOurRelayAndCtrlCEndsItThere) {
    // A first Ctrl+C ends the session at the relay; SIGTERM leaves it for a hand-over.
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        test_support::RelayProcess relay(NIMBRA_RELAY, 0);
        Process driver({NIMBRA_DRIVER, {"tunnel", "--relay", relay.tunnel_url(), "--local-port", "9"}, environment()});
        const std::regex banner(
            R"(Session-Code : (\d{6})\n(?:.*\n)*  Supporter-URL: http://127\.0\.0\.1:(\d+)/s/(\d{6})/\n)");
        std::smatch match;
        std::string out;
        const auto shown = [&] {
            out = driver.stdout_text();
            return std::regex_search(out, match, banner);
        };
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!shown() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(shown()) << out << driver.stderr_text();
        EXPECT_EQ(match[2].str(), std::to_string(relay.port()));
        EXPECT_EQ(match[1].str(), match[3].str());
        ASSERT_TRUE(relay.logged("register"));

        driver.signal(sig);
        EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
        if (sig == SIGINT) EXPECT_TRUE(relay.logged("close_session"));
        else EXPECT_EQ(relay.process().stdout_text().find("close_session"), std::string::npos);
    }
}

TEST(TunnelCommand, AutoAcceptIsRegisteredOnlyWhenAsked) {
    // --auto-accept (and the benchmark's --tcp-nodelay) may stand anywhere among the others.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--local-port", "9"}, R"("auto_accept":false)"},
        {{"--auto-accept", "--local-port", "9", "--tcp-nodelay"}, R"("auto_accept":true)"},
    };
    for (const auto& [extra, registered] : cases) {
        SCOPED_TRACE(registered);
        test_support::RelayProcess relay(NIMBRA_RELAY, 0);
        std::vector<std::string> args = {"tunnel", "--relay", relay.tunnel_url()};
        args.insert(args.end(), extra.begin(), extra.end());
        Process driver({NIMBRA_DRIVER, args, environment()});
        ASSERT_TRUE(relay.logged("register")) << driver.stderr_text();
        const std::string out = relay.process().stdout_text();
        const auto line = out.substr(out.find("register"));
        EXPECT_NE(line.substr(0, line.find('\n')).find(registered), std::string::npos) << out;
        driver.signal(SIGINT);
        EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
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
