// The worker's side of Ctrl+Alt+Del up to the policy; the request to the service itself
// runs in tests/support/service-sandbox.
#include "win_service/secure_attention.h"

#include "win_service/service_control.h"
#include "win_service/service_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nimbra::win_service {
namespace {

TEST(RequestSas, OutsideTheServiceWorkerItRefusesFirst) {
    ScopedAccountChecks not_the_service([] { return true; }, [] { return false; });
    auto requested = request_sas();
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error(), "Strg+Alt+Entf erfordert den aktiven Windows SYSTEM-Dienst.");
}

#ifndef _WIN32  // Windows reads the registry itself, whose policy value is the machine's (tests/win)
TEST(ReadSasPolicy, TheValueOrNoneWhenAbsentOrUnreadable) {
    test_support::TempDir dir;
    const auto file = dir / "registry.json";
    EXPECT_EQ(read_sas_policy(file), std::nullopt);
    ASSERT_TRUE(platform::write_machine_value(sas_policy_key, sas_policy_value, 3, file));
    EXPECT_EQ(read_sas_policy(file), 3u);
    ASSERT_TRUE(platform::write_machine_value(sas_policy_key, sas_policy_value, 2, file));
    EXPECT_EQ(read_sas_policy(file), 2u);
    std::ofstream(file, std::ios::trunc) << "{\""
                                         << "broken";
    EXPECT_EQ(read_sas_policy(file), std::nullopt);

    EXPECT_TRUE(sas_policy_allows_services(1));
    EXPECT_TRUE(sas_policy_allows_services(3));
    EXPECT_FALSE(sas_policy_allows_services(2));
    EXPECT_FALSE(sas_policy_allows_services(0));
    EXPECT_FALSE(sas_policy_allows_services(std::nullopt));
}
#endif

}  // namespace
}  // namespace nimbra::win_service
