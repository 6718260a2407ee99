#include <gtest/gtest.h>

#include "manifest/semver.h"

namespace nimbra::manifest {
namespace {

SemVer v(std::string_view text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed ? "" : parsed.error());
    return parsed ? *parsed : SemVer{};
}

TEST(SemVer, OrdersByPrecedence) {
    // Each row: older < newer.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"0.5.1", "0.5.2"},
        {"0.5.2", "0.5.10"},
        {"0.5.99", "0.6.0"},
        {"0.9.9", "1.0.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-9", "1.0.0-a"},
        {"2.0.0", "10.0.0"},
    };
    for (auto [older, newer] : rows) {
        EXPECT_LT(v(older), v(newer)) << older << " < " << newer;
        EXPECT_GT(v(newer), v(older)) << newer << " > " << older;
    }
    EXPECT_EQ(v("1.0.0+build.5"), v("1.0.0+other"));  // build metadata has no rank
}

TEST(SemVer, ReadsItsParts) {
    auto parsed = v("0.5.2");
    EXPECT_EQ(parsed.major, 0u);
    EXPECT_EQ(parsed.minor, 5u);
    EXPECT_EQ(parsed.patch, 2u);
    EXPECT_TRUE(parsed.pre.empty());
    EXPECT_TRUE(parsed.build.empty());
    EXPECT_EQ(v("1.2.3-rc.1+b.7").to_string(), "1.2.3-rc.1+b.7");
}

TEST(SemVer, RefusesWhatIsNoVersion) {
    for (std::string_view bad :
         {"", "0.5", "0.5.2.1", "v0.5.2", "00.5.2", "0.05.2", "0.5.x", "0.5.2-", "0.5.2-rc..1", "0.5.2-01", "0.5.2+",
          "0.5.2+a_b", " 0.5.2", "0.5.2 ", "18446744073709551616.0.0", "not-a-version"}) {
        auto parsed = parse_semver(bad);
        ASSERT_FALSE(parsed.ok()) << "\"" << bad << "\"";
        EXPECT_NE(parsed.error().find("invalid version"), std::string::npos);
    }
}

}  // namespace
}  // namespace nimbra::manifest
