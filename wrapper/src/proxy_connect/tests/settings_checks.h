// What the real Internet Settings of either system must answer once a test has stored
// ProxyEnable as the number 1 and ProxyServer as "http=p1:81;https=pä:82".
#pragma once

#include "proxy_connect/proxy.h"
#include "proxy_connect/tests/fake_sources.h"

#include <gtest/gtest.h>

namespace nimbra::proxy_connect::test {

inline void expect_a_proxy_for_each_scheme(const platform::InternetSettings& settings) {
    using platform::SettingsValue;
    auto enable = settings.read("ProxyEnable");
    ASSERT_TRUE(enable);
    EXPECT_EQ(enable->type, SettingsValue::Type::dword);
    EXPECT_EQ(enable->dword, 1u);
    auto server = settings.read("ProxyServer");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->type, SettingsValue::Type::string);
    EXPECT_EQ(server->units, u"http=p1:81;https=p\u00e4:82");
    const FakeEnvironment no_variables;
    EXPECT_EQ(resolve_proxy(*net::parse_url("ws://relay/tunnel"), {&no_variables, &settings})->href(), "http://p1:81/");
}

}  // namespace nimbra::proxy_connect::test
