#include "support/xvfb.h"

#include <gtest/gtest.h>

TEST(Xvfb, StartsOnAFreeDisplayAndAnswersClients) {
    test_support::Xvfb a(640, 480);
    test_support::Xvfb b(320, 240);
    EXPECT_NE(a.display(), b.display());
    EXPECT_EQ(a.run("xdpyinfo >/dev/null"), 0);
    EXPECT_EQ(b.run("xdpyinfo | grep -q '320x240 pixels'"), 0);
}
