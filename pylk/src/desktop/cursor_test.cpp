#include "desktop/cursor_image.h"
#include "desktop/cursor_watcher.h"
#include "desktop/fake_desktop.h"
#include "video/test_viewers.h"

#include <gtest/gtest.h>

#include <thread>

namespace pylk::desktop {
namespace {

using platform::CursorBitmap;
using platform::CursorIcon;
using Pixel = std::array<std::uint8_t, 4>;

// A bitmap of w × h pixels given as B, G, R, A quadruples.
CursorBitmap bitmap(int w, int h, const std::vector<Pixel>& pixels) {
    CursorBitmap b{w, h, {}};
    for (const auto& p : pixels) b.pixels.insert(b.pixels.end(), p.begin(), p.end());
    return b;
}

CursorBitmap filled(int w, int h, Pixel p) { return bitmap(w, h, std::vector<Pixel>(std::size_t(w) * h, p)); }

std::vector<Pixel> rgba_pixels(const CursorImage& image) {
    std::vector<Pixel> out;
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4)
        out.push_back({image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]});
    return out;
}

constexpr Pixel clear{0, 0, 0, 0}, black{0, 0, 0, 255}, white{255, 255, 255, 255};

TEST(CursorImage, ColourBitmapsBecomeStraightRgba) {
    struct Case {
        const char* what;
        CursorIcon icon;
        std::vector<Pixel> expected;  // R, G, B, A
    };
    const Case cases[] = {
        {"alpha is un-premultiplied, rounded, capped at 255; alpha 0 is fully clear",
         {0, 0, std::nullopt, bitmap(4, 1, {{64, 64, 64, 128}, {10, 20, 30, 0}, {200, 100, 1, 100}, {1, 2, 3, 255}})},
         {{128, 128, 128, 128}, clear, {3, 255, 255, 100}, {3, 2, 1, 255}}},
        {"no alpha and no mask: every pixel is opaque",
         {0, 0, std::nullopt, bitmap(2, 1, {{1, 2, 3, 0}, {4, 5, 6, 0}})},
         {{3, 2, 1, 255}, {6, 5, 4, 255}}},
        {"no alpha: a mask pixel of 0 shows the colour, any other hides it",
         {0, 0, bitmap(2, 2, {{0, 9, 9, 9}, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}),
          bitmap(2, 1, {{1, 2, 3, 0}, {4, 5, 6, 0}})},
         {{3, 2, 1, 255}, clear}},
        {"no alpha and a mask narrower than the colour: nothing shows",
         {0, 0, filled(1, 1, {0, 0, 0, 0}), bitmap(2, 1, {{1, 2, 3, 0}, {4, 5, 6, 0}})},
         {clear, clear}},
        {"no alpha and a mask outside the size limits: treated as missing, so opaque",
         {0, 0, filled(513, 1, {0, 0, 0, 0}), bitmap(1, 1, {{1, 2, 3, 0}})},
         {{3, 2, 1, 255}}},
        {"a colour bitmap too wide falls back to the monochrome mask",
         {0, 0, bitmap(1, 2, {{0, 0, 0, 0}, {1, 0, 0, 0}}), filled(513, 1, {1, 1, 1, 255})},
         {white}},
        {"a colour bitmap whose pixels could not be read falls back to the mask",
         {0, 0, bitmap(1, 2, {{0, 0, 0, 0}, {0, 0, 0, 0}}), CursorBitmap{1, 1, {}}},
         {black}},
    };
    for (const auto& c : cases) {
        const auto image = cursor_image(c.icon);
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(rgba_pixels(*image), c.expected) << c.what;
    }
}

TEST(CursorImage, MonochromeMasksFollowTheAndXorTable) {
    // 4 × 1 image: AND 0/0/1/1, XOR 0/1/0/1.
    const CursorIcon four{0, 0, bitmap(4, 2, {{0}, {0}, {1}, {1}, {0}, {1}, {0}, {1}}), std::nullopt};
    const auto image = cursor_image(four);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 4u);
    ASSERT_EQ(image->height, 1u);
    // The transparent pixel sits next to the inverting one, so it becomes its white outline.
    EXPECT_EQ(rgba_pixels(*image), (std::vector<Pixel>{black, white, white, black}));

    // An I-beam stroke in a 5 × 5 field: AND 1 everywhere, XOR 1 on the middle column's three pixels.
    std::vector<Pixel> mask(50, Pixel{1, 1, 1, 1});
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) mask[25 + y * 5 + x] = (x == 2 && y >= 1 && y <= 3) ? Pixel{1} : Pixel{0};
    const auto beam = cursor_image({0, 0, bitmap(5, 10, mask), std::nullopt});
    ASSERT_TRUE(beam);
    const auto px = rgba_pixels(*beam);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            const bool stroke = x == 2 && y >= 1 && y <= 3;
            const bool outline = !stroke && x >= 1 && x <= 3;  // every row touches the stroke's 3 × 5 surround
            EXPECT_EQ(px[y * 5 + x], stroke ? black : outline ? white : clear) << x << "," << y;
        }

    // A 32 × 64 mask is a 32 × 32 cursor.
    const auto big = cursor_image({0, 0, filled(32, 64, {1, 0, 0, 0}), std::nullopt});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 32u);
    EXPECT_EQ(big->height, 32u);
}

TEST(CursorImage, NothingIsMadeWithoutAUsableBitmap) {
    const CursorIcon cases[] = {
        {0, 0, std::nullopt, std::nullopt},
        {0, 0, filled(513, 2, {0, 0, 0, 0}), std::nullopt},
        {0, 0, filled(32, 1025 * 2, {0, 0, 0, 0}), filled(0, 4, {1, 1, 1, 1})},
        {0, 0, CursorBitmap{4, 4, {}}, CursorBitmap{4, 4, {1, 2, 3}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(cursor_image(c));
}

TEST(CursorMessage, HasItsFixedBigEndianLayout) {
    const CursorImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(cursor_message(image, 0x12345, 0x0203, 0xa1b2c3d4),
              (std::vector<std::uint8_t>{3,    0,    0,    2, 0, 1, 0x23, 0x45, 2, 3, 0xa1,
                                         0xb2, 0xc3, 0xd4, 1, 2, 3, 4,    5,    6, 7, 8}));
    EXPECT_EQ(hidden_cursor_message(9),
              (std::vector<std::uint8_t>{3, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}));
}

struct CursorWatching : ::testing::Test {
    boost::asio::io_context io;  // outlives the Hub, whose subscribers hold queues made on it
    std::shared_ptr<Hub> hub = new_hub().value();
    std::shared_ptr<testing::FakeCursorData> data = std::make_shared<testing::FakeCursorData>();

    std::uint32_t serial_of(const OutMessage& m) {
        const auto& b = *m.binary;
        return std::uint32_t{b[10]} << 24 | std::uint32_t{b[11]} << 16 | std::uint32_t{b[12]} << 8 | b[13];
    }
};

TEST_F(CursorWatching, SendsOnlyChangesOfShapeOrVisibilityEachWithTheNextSerial) {
    auto viewer = pylk::testing::add_viewer(*hub, io);
    auto other = pylk::testing::add_viewer(*hub, io, false);
    data->icons[1] = {3, 4, std::nullopt, filled(2, 2, {0, 0, 255, 255})};
    data->icons[2] = {0, 0, std::nullopt, filled(1, 1, {255, 0, 0, 255})};
    data->state = platform::CursorState{1, true};
    CursorWatcher watcher(hub, std::make_unique<testing::FakeCursorSource>(data));

    EXPECT_TRUE(watcher.poll());
    EXPECT_FALSE(watcher.poll());  // unchanged
    data->state = platform::CursorState{1, false};
    EXPECT_TRUE(watcher.poll());
    data->state = platform::CursorState{1, true};  // the same cursor shows again: sent again
    EXPECT_TRUE(watcher.poll());
    data->state = platform::CursorState{2, true};
    EXPECT_TRUE(watcher.poll());
    watcher.forget();  // as after a time without viewers
    EXPECT_TRUE(watcher.poll());

    const auto got = viewer.take();
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(serial_of(got[i]), i + 1);
    EXPECT_EQ(got[0].binary->size(), 14u + 16);
    EXPECT_EQ((*got[0].binary)[7], 3);  // hotspot x
    EXPECT_EQ((*got[0].binary)[9], 4);  // hotspot y
    EXPECT_EQ(*got[1].binary, hidden_cursor_message(2));
    // Shown again: the same picture as the first time.
    EXPECT_TRUE(std::equal(got[0].binary->begin() + 14, got[0].binary->end(), got[2].binary->begin() + 14,
                           got[2].binary->end()));
    // One buffer for the cache and every queue, whatever the viewer's switches.
    const auto other_got = other.take();
    ASSERT_EQ(other_got.size(), 5u);
    EXPECT_EQ(other_got[4].binary, got[4].binary);
    EXPECT_EQ(hub->cursor.copy(), got[4].binary);
}

TEST_F(CursorWatching, ACursorThatCannotBeReadIsNotTriedAgainUntilItChanges) {
    auto viewer = pylk::testing::add_viewer(*hub, io);
    data->state = platform::CursorState{5, true};  // no icon for handle 5
    CursorWatcher watcher(hub, std::make_unique<testing::FakeCursorSource>(data));
    EXPECT_FALSE(watcher.poll());
    EXPECT_FALSE(watcher.poll());
    EXPECT_EQ(data->icon_reads, 1);
    data->icons[6] = {0, 0, filled(600, 2, {0, 0, 0, 0}), std::nullopt};  // readable but unusable
    data->state = platform::CursorState{6, true};
    EXPECT_FALSE(watcher.poll());
    EXPECT_FALSE(watcher.poll());
    EXPECT_EQ(data->icon_reads, 2);
    data->state.reset();  // the platform cannot say: the round is skipped
    EXPECT_FALSE(watcher.poll());
    EXPECT_TRUE(viewer.take().empty());
    EXPECT_FALSE(hub->cursor.copy());
}

TEST_F(CursorWatching, DoesNoWorkWithoutViewersAndSendsAtOnceToTheFirstOneAfterAPause) {
    data->icons[1] = {0, 0, std::nullopt, filled(1, 1, {1, 2, 3, 255})};
    data->state = platform::CursorState{1, true};
    std::atomic<bool> stop{false};
    CursorWatcher watcher(hub, std::make_unique<testing::FakeCursorSource>(data));
    std::thread thread([&] { watcher.run(stop); });

    auto wait_for = [](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    {
        auto viewer = pylk::testing::add_viewer(*hub, io);
        EXPECT_TRUE(wait_for([&] { return viewer.queue.size() == 1; }));
        hub->unsubscribe(viewer.subscriber->id);
    }
    // Nobody watches: the cursor is not even asked for.
    const int reads = data->state_reads;
    for (int i = 0; i < 10 && data->state_reads == reads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(data->state_reads - reads, 1);  // a poll already under way when the viewer left
    // The same, unchanged cursor goes to the next viewer.
    auto late = pylk::testing::add_viewer(*hub, io);
    EXPECT_TRUE(wait_for([&] { return late.queue.size() == 1; }));
    stop = true;
    thread.join();
    EXPECT_EQ(late.take().at(0).binary->size(), 18u);  // 1 × 1 picture: 14 + 4
}

}  // namespace
}  // namespace pylk::desktop
