#include "video/video_message.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

using namespace std::chrono_literals;
using pylk::VideoHeader;

TEST(VideoHeader, IsSixteenBigEndianBytesAndReadsBack) {
    VideoHeader h{true, true, 0x01020304u, 0xA0B0C0D0u, 2, 4, 3, 0x0110};
    std::array<std::uint8_t, 16> bytes{};
    pylk::write_video_header(bytes, h);
    const std::array<std::uint8_t, 16> expected{1, 3, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 2, 4, 3, 0, 0x01, 0x10};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(pylk::read_video_header(bytes), h);

    VideoHeader plain{false, false, 1, 0, 0, 1, 1, 0};
    pylk::write_video_header(bytes, plain);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(pylk::read_video_header(bytes), plain);
}

TEST(VideoHeader, ReadingRefusesShortOrForeignMessages) {
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_FALSE(pylk::read_video_header(bytes));  // kind 0
    bytes[0] = 1;
    EXPECT_FALSE(pylk::read_video_header(std::span<const std::uint8_t>(bytes).first(15)));
    EXPECT_TRUE(pylk::read_video_header(bytes));
}

TEST(PipeField, TenthsOfAMillisecondSaturatingOrWallClockWithAMarker) {
    const pylk::Clock::time_point t0{};
    const std::chrono::system_clock::time_point wall{std::chrono::milliseconds(0x123456789ABull)};
    EXPECT_EQ(pylk::pipe_field(t0, t0 + 12345us, -1, wall), 123u);
    EXPECT_EQ(pylk::pipe_field(t0 + 1s, t0, -1, wall), 0u);  // captured "after" now
    EXPECT_EQ(pylk::pipe_field(t0, t0 + std::chrono::hours(200), -1, wall), 4294967295u);
    EXPECT_EQ(pylk::pipe_field(t0, t0 + 5ms, 0, wall), 0x456789ABu);  // ms since the epoch, low 32 bits
}

TEST(StripeKbps, TwiceTheEvenShareDoubledAgainForPaintOver) {
    struct Case {
        std::uint32_t target;
        std::size_t stripes;
        bool paintover;
        std::uint32_t kbps;
    };
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {0, 4, false, 1},         {0, 4, true, 2},
        {3, 4, false, 1},         {10000, 3, false, 6666},
        {10000, 3, true, 13332},  {10000, 1, false, 20000},
        {max, 1, false, max},     {max, 2, true, max},
        {1u << 30, 1, true, max}, {(1u << 30) - 1, 2, true, 2 * ((1u << 30) - 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pylk::stripe_kbps(c.target, c.stripes, c.paintover), c.kbps)
            << c.target << " / " << c.stripes << (c.paintover ? " paint-over" : "");
}
