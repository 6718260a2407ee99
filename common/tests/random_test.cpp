#include "common/random.h"

#include <gtest/gtest.h>

#include <set>

TEST(Random, HexHasTwoLowercaseDigitsPerByteAndDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto h = common::random_hex(16);
        ASSERT_EQ(h.size(), 32u);
        for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(common::random_hex(0), "");
}
