#include "video/capture.h"

#include "video/fake_duplication.h"
#include "video/log_capture_test.h"

#include "support/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>

namespace pylk {
namespace {

using platform::AcquireStatus;
using platform::FrameInfo;
using platform::MoveRect;
using platform::PixelRect;
using platform::RawRect;
using ::testing::HasSubstr;
using ::testing::Not;

// Waits for a condition that the capture thread brings about.
template <class F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Waits for the first image and takes its damage. The event is set after the image
// is counted, so waiting for the event (not the count) leaves nothing stale behind.
bool took_first_image(DesktopCapture& capture) {
    if (!eventually([&] { return capture.frame_ready()->is_set(); })) return false;
    return capture.take_damage().rects.size() == 1;
}

Step frame(std::vector<RawRect> dirty, std::vector<MoveRect> moves = {}) {
    Step s;
    s.dirty = std::move(dirty);
    s.moves = std::move(moves);
    return s;
}

std::unique_ptr<DesktopCapture> start(std::shared_ptr<FakeDesktop> desktop) {
    auto capture = DesktopCapture::start(fake_source(desktop));
    EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error());
    return capture.ok() ? std::move(capture.value()) : nullptr;
}

// Pixels of `rect` in the capture equal those of the desktop.
void expect_same_pixels(DesktopCapture& capture, FakeDesktop& desktop, PixelRect rect) {
    std::vector<std::uint8_t> copy(desktop.image.size());
    ASSERT_TRUE(capture.copy_rows(copy, 0, desktop.height));
    std::lock_guard lock(desktop.mutex);
    for (auto y = rect.top; y < rect.bottom; ++y) {
        const std::size_t at = (std::size_t(y) * desktop.width + rect.left) * 4;
        ASSERT_TRUE(
            std::equal(copy.begin() + at, copy.begin() + at + (rect.right - rect.left) * 4, desktop.image.begin() + at))
            << "row " << y;
    }
}

TEST(PushDirtyRect, ClampsAndDropsEmptyRectangles) {
    struct Case {
        RawRect in;
        std::optional<PixelRect> out;
    };
    const Case cases[] = {
        {{10, 20, 30, 40}, PixelRect{10, 20, 30, 40}},
        {{50, 0, 100, 10}, PixelRect{50, 0, 64, 10}},  // beyond the right edge
        {{-5, -5, 5, 5}, PixelRect{0, 0, 5, 5}},
        {{70, 0, 90, 10}, std::nullopt},  // wholly outside
        {{-20, 0, -1, 10}, std::nullopt},
        {{10, 10, 10, 20}, std::nullopt},  // empty
        {{10, 60, 20, 80}, std::nullopt},
        {{20, 10, 10, 20}, std::nullopt},  // inverted
    };
    for (const auto& c : cases) {
        std::vector<DirtyRect> list;
        push_dirty_rect(64, 48, list, c.in);
        if (c.out) {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0], *c.out);
        } else {
            EXPECT_TRUE(list.empty()) << c.in.left << "," << c.in.top << "," << c.in.right << "," << c.in.bottom;
        }
    }
}

TEST(PushDirtyRect, FormatsTheDamageLog) {
    std::vector<DirtyRect> rects{{0, 0, 1920, 1080}, {1, 2, 3, 4}};
    EXPECT_EQ(format_dirty_list(rects), "[(0, 0, 1920, 1080), (1, 2, 3, 4)]");
    EXPECT_EQ(format_dirty_list({}), "[]");
}

TEST(Capture, StartsOnAThreadNamedCaptureAndCopiesTheFirstImageWhole) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->paint({0, 0, 64, 48}, 1);
    // DXGI reports a first frame with no rectangles at all; it is copied whole anyway.
    Step first;
    first.info.has_metadata = false;
    desktop->push(first);
    auto capture = start(desktop);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->size(), (Size{64, 48}));
    EXPECT_EQ(desktop->open_thread_name, "capture");
    ASSERT_TRUE(capture->wait_first_frame(std::chrono::seconds(20)));
    // The frame is counted as it is copied; the event follows a moment later.
    ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
    auto damage = capture->take_damage();
    EXPECT_FALSE(capture->frame_ready()->is_set());
    EXPECT_EQ(damage.rects, (std::vector<DirtyRect>{{0, 0, 64, 48}}));
    EXPECT_FALSE(damage.display_changed);
    expect_same_pixels(*capture, *desktop, {0, 0, 64, 48});
    EXPECT_TRUE(capture->take_damage().rects.empty());
}

TEST(Capture, FirstOpenFailureIsTheStartReply) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->open_errors.push_back("no display attached to the desktop (no displays available for capture)");
    auto capture = DesktopCapture::start(fake_source(desktop));
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error(), "no display attached to the desktop (no displays available for capture)");
    EXPECT_EQ(desktop->opens, 1);  // no retry
}

TEST(Capture, NoReplyInTimeIsATimeOut) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CaptureSource source{[released]() -> common::Result<std::unique_ptr<platform::Duplication>> {
                             released.wait();
                             return common::make_error("gone");
                         },
                         {}};
    auto capture = DesktopCapture::start(source, std::chrono::milliseconds(20));
    release.set_value();
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error(), "timed out starting capture");
}

TEST(Capture, MovesComeBeforeDirtyRectanglesAndOnlyThoseAreCopied) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->push(Step{});
    auto capture = start(desktop);
    ASSERT_TRUE(capture && took_first_image(*capture));

    desktop->paint({20, 0, 30, 10}, 50);
    desktop->paint({0, 30, 5, 48}, 90);
    desktop->paint({60, 40, 64, 48}, 120);
    MoveRect move{0, 0, {20, 0, 30, 10}};
    desktop->push(frame({{0, 30, 5, 60}, {60, 40, 99, 99}, {100, 100, 120, 120}}, {move}));
    ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
    auto damage = capture->take_damage();
    EXPECT_EQ(damage.rects, (std::vector<DirtyRect>{{20, 0, 30, 10}, {0, 30, 5, 48}, {60, 40, 64, 48}}));
    for (const auto& r : damage.rects) expect_same_pixels(*capture, *desktop, r);
    std::lock_guard lock(desktop->mutex);
    ASSERT_EQ(desktop->copies.size(), 2u);
    EXPECT_FALSE(desktop->copies[1].whole);
    EXPECT_EQ(desktop->copies[1].rects, damage.rects);
}

TEST(Capture, PointerOnlyAndEmptyFramesCopyNothing) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->push(Step{});
    auto capture = start(desktop);
    ASSERT_TRUE(capture && took_first_image(*capture));

    Step pointer = frame({{0, 0, 10, 10}});
    pointer.info.image_updated = false;
    Step no_metadata = frame({{0, 0, 10, 10}});
    no_metadata.info.has_metadata = false;
    Step outside = frame({{100, 100, 200, 200}});
    Step unreadable = frame({{0, 0, 10, 10}});
    unreadable.rects_fail = true;
    for (const Step& s : {pointer, no_metadata, outside, unreadable}) desktop->push(s);
    ASSERT_TRUE(eventually([&] { return desktop->drained(); }));
    // One more real frame shows the thread went past all of them.
    desktop->push(frame({{1, 1, 2, 2}}));
    ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
    EXPECT_EQ(capture->take_damage().rects, (std::vector<DirtyRect>{{1, 1, 2, 2}}));
    std::lock_guard lock(desktop->mutex);
    EXPECT_EQ(desktop->copies.size(), 2u);  // the first image and the last frame
    EXPECT_EQ(desktop->released, desktop->acquired);
}

TEST(Capture, MoreThan32RectanglesAreCopiedAsOneImage) {
    for (std::size_t count : {32u, 33u}) {
        auto desktop = std::make_shared<FakeDesktop>();
        desktop->push(Step{});
        auto capture = start(desktop);
        ASSERT_TRUE(capture && took_first_image(*capture));

        std::vector<RawRect> rects;
        for (std::size_t i = 0; i < count; ++i) {
            const auto x = std::int32_t(i % 8) * 8, y = std::int32_t(i / 8) * 8;
            rects.push_back({x, y, x + 3, y + 5});
            desktop->paint({std::uint32_t(x), std::uint32_t(y), std::uint32_t(x + 3), std::uint32_t(y + 5)},
                           static_cast<std::uint8_t>(i));
        }
        // Pixels outside the rectangles change too but must not be copied.
        desktop->paint({63, 47, 64, 48}, 200);
        desktop->push(frame(rects));
        ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
        auto damage = capture->take_damage();
        EXPECT_EQ(damage.rects.size(), count);
        for (const auto& r : damage.rects) expect_same_pixels(*capture, *desktop, r);
        std::vector<std::uint8_t> copy(64 * 48 * 4);
        ASSERT_TRUE(capture->copy_rows(copy, 0, 48));
        EXPECT_EQ(copy[(47 * 64 + 63) * 4], 0) << "a pixel outside every rectangle was copied";
        std::lock_guard lock(desktop->mutex);
        EXPECT_EQ(desktop->copies.back().whole, count > 32) << count;
    }
}

TEST(Capture, CopyErrorsCostOnlyThatFrame) {
    auto desktop = std::make_shared<FakeDesktop>();
    Step broken;
    broken.copy_error = "Map: device removed";
    desktop->push(broken);  // the first image fails ...
    testing::LogCapture logs({"pylk::win::capture"});
    auto capture = start(desktop);
    ASSERT_TRUE(capture);
    desktop->push(frame({{1, 1, 2, 2}}));  // ... so the next frame is still copied whole
    ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
    EXPECT_EQ(capture->take_damage().rects, (std::vector<DirtyRect>{{0, 0, 64, 48}}));
    EXPECT_THAT(logs.text(), HasSubstr("capture: Map: device removed"));
    std::lock_guard lock(desktop->mutex);
    EXPECT_EQ(desktop->released, desktop->acquired);
}

TEST(Capture, ReopensAfterAnInterruptionAndCopiesWholeAgain) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->push(Step{});
    testing::LogCapture logs({"pylk::win::capture"});
    auto capture = start(desktop);
    ASSERT_TRUE(capture && took_first_image(*capture));

    {
        std::lock_guard lock(desktop->mutex);
        desktop->open_errors = {"DuplicateOutput: busy", "DuplicateOutput: busy"};
    }
    desktop->paint({0, 0, 64, 48}, 77);
    Step lost;
    lost.status = AcquireStatus::interrupted;
    lost.interruption = "keyed mutex abandoned";
    desktop->push(lost);
    desktop->push(frame({}));  // the re-opened duplication's first frame, with no rectangles
    ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
    auto damage = capture->take_damage();
    EXPECT_EQ(damage.rects, (std::vector<DirtyRect>{{0, 0, 64, 48}}));
    EXPECT_FALSE(damage.display_changed);
    expect_same_pixels(*capture, *desktop, {0, 0, 64, 48});
    const std::string text = logs.text();
    EXPECT_THAT(text, HasSubstr("desktop duplication interrupted (keyed mutex abandoned); reopening"));
    EXPECT_THAT(text, HasSubstr("reopening capture: DuplicateOutput: busy"));
    std::lock_guard lock(desktop->mutex);
    EXPECT_EQ(desktop->opens, 4);
}

// A desktop whose duplications keep an image of their own (or not), painted, and its
// capture with the first image taken; nothing when the capture did not start.
std::unique_ptr<DesktopCapture> start_painted(const std::shared_ptr<FakeDesktop>& desktop, bool keeps_image) {
    desktop->keeps_image = keeps_image;
    desktop->paint({0, 0, 64, 48}, 1);
    desktop->push(Step{});
    auto capture = start(desktop);
    if (!capture || !took_first_image(*capture)) return nullptr;
    return capture;
}

TEST(Capture, AKeptImageIsReadInPlaceAndUpdatedOnlyWhereDamaged) {
    auto desktop = std::make_shared<FakeDesktop>();
    auto capture = start_painted(desktop, true);
    ASSERT_TRUE(capture);
    expect_same_pixels(*capture, *desktop, {0, 0, 64, 48});

    desktop->paint({10, 5, 30, 20}, 60);
    desktop->paint({63, 47, 64, 48}, 200);  // changed, but not reported
    desktop->push(frame({{10, 5, 30, 20}}));
    ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
    EXPECT_EQ(capture->take_damage().rects, (std::vector<DirtyRect>{{10, 5, 30, 20}}));
    expect_same_pixels(*capture, *desktop, {10, 5, 30, 20});
    const std::uint8_t* read_at = nullptr;
    std::uint8_t corner = 0;
    ASSERT_TRUE(capture->read_pixels(48, [&](std::span<const std::uint8_t> pixels) {
        read_at = pixels.data();
        corner = pixels[(47 * 64 + 63) * 4];
    }));
    std::lock_guard lock(desktop->mutex);
    EXPECT_EQ(read_at, desktop->kept) << "the frame loop reads the duplication's own image, no copy of it";
    EXPECT_NE(corner, desktop->image[(47 * 64 + 63) * 4]) << "a pixel outside every rectangle was brought in";
    ASSERT_EQ(desktop->copies.size(), 2u);
    EXPECT_EQ(desktop->copies[0].rects, (std::vector<PixelRect>{{0, 0, 64, 48}}));
    EXPECT_EQ(desktop->copies[1].rects, (std::vector<PixelRect>{{10, 5, 30, 20}}));
}

// A re-opened duplication, of either kind, takes over the picture with its first
// whole frame; until then (its first frame may fail) the last picture stays whole.
TEST(Capture, AReopenedDuplicationTakesOverThePictureWithItsFirstWholeFrame) {
    for (const auto& [before, after] : {std::pair{true, true}, {true, false}, {false, true}}) {
        SCOPED_TRACE(std::string(before ? "keeps" : "copies") + " then " + (after ? "keeps" : "copies"));
        auto desktop = std::make_shared<FakeDesktop>();
        auto capture = start_painted(desktop, before);
        ASSERT_TRUE(capture);
        const std::vector<std::uint8_t> first = desktop->image;

        desktop->paint({0, 0, 64, 48}, 77);
        {
            std::lock_guard lock(desktop->mutex);
            desktop->keeps_image = after;
        }
        Step lost;
        lost.status = AcquireStatus::interrupted;
        Step broken;
        broken.copy_error = "the new image cannot be read yet";
        desktop->push(lost);
        desktop->push(broken);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(desktop->mutex);
            return desktop->steps.empty() && desktop->released == desktop->acquired - 1;  // `lost` is not released
        }));
        std::vector<std::uint8_t> copy(first.size());
        ASSERT_TRUE(capture->copy_rows(copy, 0, 48));
        EXPECT_TRUE(copy == first) << "the picture changed before a whole new image came";
        EXPECT_TRUE(capture->take_damage().rects.empty());

        desktop->push(frame({{1, 1, 2, 2}}));  // still the new duplication's first image: whole
        ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
        EXPECT_EQ(capture->take_damage().rects, (std::vector<DirtyRect>{{0, 0, 64, 48}}));
        expect_same_pixels(*capture, *desktop, {0, 0, 64, 48});
    }
}

TEST(Capture, ADisplayBackAtAnotherSizeEndsTheThread) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->push(Step{});
    auto capture = start(desktop);
    ASSERT_TRUE(capture && took_first_image(*capture));

    desktop->resize(80, 48);
    Step lost;
    lost.status = AcquireStatus::interrupted;
    desktop->push(lost);
    ASSERT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
    auto damage = capture->take_damage();
    EXPECT_TRUE(damage.display_changed);
    EXPECT_TRUE(damage.rects.empty());
    // The buffer keeps its old size; a copy at the new size is refused.
    std::vector<std::uint8_t> bigger(80 * 48 * 4);
    EXPECT_TRUE(capture->copy_rows(bigger, 0, 48));
    EXPECT_FALSE(capture->copy_rows(bigger, 0, 49));
    capture->stop();  // the thread has ended by itself
}

TEST(Capture, DamageLogFollowsTheVariable) {
    for (bool on : {false, true}) {
        if (on) {
            test_support::set_env("PYLK_DEBUG_DAMAGE", "");
        } else {
            test_support::unset_env("PYLK_DEBUG_DAMAGE");
        }
        auto desktop = std::make_shared<FakeDesktop>();
        desktop->push(Step{});
        desktop->push(frame({{1, 2, 3, 4}}));
        testing::LogCapture logs({"pylk::win::capture"});
        auto capture = start(desktop);
        ASSERT_TRUE(capture);
        ASSERT_TRUE(eventually([&] { return desktop->drained() && capture->buffer()->lock()->frames == 2; }));
        capture->stop();
        if (on) {
            EXPECT_THAT(logs.text(), HasSubstr("frame dirty [(0, 0, 64, 48)]"));
            EXPECT_THAT(logs.text(), HasSubstr("frame dirty [(1, 2, 3, 4)]"));
        } else {
            EXPECT_THAT(logs.text(), Not(HasSubstr("frame dirty")));
        }
    }
    test_support::unset_env("PYLK_DEBUG_DAMAGE");
}

TEST(Capture, TakeDamageOnAnEmptyListStillResetsTheEvent) {
    auto desktop = std::make_shared<FakeDesktop>();
    auto capture = start(desktop);
    ASSERT_TRUE(capture);
    capture->frame_ready()->set();
    auto damage = capture->take_damage();
    EXPECT_TRUE(damage.rects.empty());
    EXPECT_FALSE(capture->frame_ready()->is_set());
}

}  // namespace
}  // namespace pylk

namespace pylk {
namespace {

struct NotAStdException {};

TEST(CaptureDeathTest, AnExceptionOnTheCaptureThreadEndsTheProcessWithCode1AndALogLine) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* logged;
    };
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("the display went away"); },
         "capture loop ended: thread capture: the display went away"},
        {"anything else", [] { throw NotAStdException{}; },
         "capture loop ended: thread capture: an exception that is not a std::exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSource source{[fail = c.fail]() -> common::Result<std::unique_ptr<platform::Duplication>> {
                                 fail();
                                 return common::make_error("not reached");
                             },
                             {}};
        // start() may return first (the thread's end closes its reply channel); the
        // process ends all the same.
        EXPECT_EXIT(
            {
                (void)DesktopCapture::start(source, std::chrono::minutes(2));
                std::this_thread::sleep_for(std::chrono::minutes(2));
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(1), c.logged);
    }
}

}  // namespace
}  // namespace pylk
