// `nimbra-driver tunnel-probe` as a user runs it, against a relay in the test process.
#include "support/build_file.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tunnel/tests/test_relay.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using test_support::Process;
using namespace nimbra::tunnel;

struct Probe {
    int code = -1;
    std::string out;
};

Probe probe(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> all = {"tunnel-probe"};
    all.insert(all.end(), args.begin(), args.end());
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        env.emplace(name, std::nullopt);
    Process driver({NIMBRA_DRIVER, all, env});
    Probe p;
    p.code = driver.wait_exit(std::chrono::seconds(60)).value_or(-1);
    p.out = driver.stdout_text();
    return p;
}

TEST(TunnelProbe, SaysHowItReachedTheRelayOrWhyNot) {
    test_support::TempDir dir;
    auto pki = test::make_test_pki("IP:127.0.0.1");
    std::ofstream(dir / "ca.pem") << pki.ca_pem;
    test::EchoRelay plain({});
    test::RelayOptions secure_options;
    secure_options.tls = pki;
    test::EchoRelay secure(secure_options);

    auto direct = probe({plain.url()});
    EXPECT_EQ(direct.code, 0);
    EXPECT_EQ(direct.out, "connected directly\n");

    auto with_ca = probe({secure.url(), "--ca", (dir / "ca.pem").string()});
    EXPECT_EQ(with_ca.code, 0);
    EXPECT_EQ(with_ca.out, "connected directly\n");

    // Only the given root makes the test relay trusted; the error comes with its cause.
    auto without_ca = probe({secure.url()});
    EXPECT_EQ(without_ca.code, 1);
    EXPECT_TRUE(without_ca.out.starts_with("failed to connect to relay " + secure.url() + ": ")) << without_ca.out;
    EXPECT_NE(without_ca.out.find("unable to get local issuer certificate"), std::string::npos) << without_ca.out;

    auto invalid = probe({"ws://user:pw@[x/tunnel"});
    EXPECT_EQ(invalid.code, 1);
    EXPECT_TRUE(invalid.out.starts_with("invalid ws url: ws://***:***@[x/tunnel: ")) << invalid.out;
}

}  // namespace
