#include "input/fake_platform.h"
#include "input/injection.h"
#include "input/input_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace pylk::input {
namespace {

using platform::InputRecord;
using platform::MouseRecord;
using testing::RecordingInjector;
namespace mf = platform::mouse_flag;

constexpr std::uint32_t abs_move = mf::move | mf::virtual_desk | mf::absolute;

struct Fixture {
    explicit Fixture(double px_per_notch = 180) {
        InputState state;
        state.px_per_notch = px_per_notch;
        injection.emplace(injector, layout, origin, std::move(state));
    }
    RecordingInjector injector;
    testing::LayoutModel layout;
    StreamOrigin origin;
    std::optional<InputInjection> injection;
};

struct MoveCase {
    const char* name;
    std::optional<StreamRect> stream;
    platform::ScreenRect screen;
    std::int32_t x, y;
    std::int32_t nx, ny;
};

TEST(MoveRecord, PlacesThePointerOnTheStreamedDisplay) {
    const MoveCase cases[] = {
        {"clamped onto the second display", StreamRect{1920, 0, 1920, 1080}, {0, 0, 3840, 1080}, 5000, -3, 65527, 30},
        {"no display published yet: desktop point (0, 0)", std::nullopt, {0, 0, 1920, 1080}, 800, 600, 17, 30},
        {"a display left of the primary one",
         StreamRect{-1280, 0, 1280, 1024},
         {-1280, 0, 3200, 1080},
         0,
         1023,
         10,
         62107},
        {"the last pixel of a single display",
         StreamRect{0, 0, 1920, 1080},
         {0, 0, 1920, 1080},
         1919,
         1079,
         65518,
         65505},
        {"a published zero size acts as one pixel",
         StreamRect{100, 50, 0, 0},
         {0, 0, 1920, 1080},
         300,
         300,
         3430,
         3064},
        {"an empty virtual screen divides by one", StreamRect{0, 0, 10, 10}, {0, 0, 0, 0}, 1, 1, 98304, 98304},
        {"extreme coordinates stay in range",
         StreamRect{0, 0, 1920, 1080},
         {0, 0, 1920, 1080},
         std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int32_t>::max(),
         17,
         65505},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(move_record(c.x, c.y, c.stream, c.screen), (MouseRecord{c.nx, c.ny, 0, abs_move}));
    }
}

TEST(Pointer, MoveReadsTheStreamOriginAndTheVirtualScreenEachTime) {
    Fixture f;
    f.injector.screen = {0, 0, 3840, 1080};
    f.injection->inject_event(Move{5000, -3});
    f.origin.publish({1920, 0, 1920, 1080});
    f.injection->inject_event(Move{5000, -3});
    EXPECT_EQ(f.injector.records(),
              (std::vector<InputRecord>{MouseRecord{8, 30, 0, abs_move}, MouseRecord{65527, 30, 0, abs_move}}));
}

struct EventsCase {
    const char* name;
    std::vector<InputEvent> events;
    std::vector<InputRecord> records;
};

void expect_records(const EventsCase& c, double px_per_notch = 180) {
    SCOPED_TRACE(c.name);
    Fixture f(px_per_notch);
    for (const auto& e : c.events) f.injection->inject_event(e);
    EXPECT_EQ(f.injector.records(), c.records);
}

TEST(Pointer, ButtonsSendOnlyChangesOfTheButtonsThatExist) {
    const EventsCase cases[] = {
        {"left press and release",
         {Button{1, true}, Button{1, false}},
         {MouseRecord{0, 0, 0, mf::left_down}, MouseRecord{0, 0, 0, mf::left_up}}},
        {"a second press while down sends nothing",
         {Button{1, true}, Button{1, true}},
         {MouseRecord{0, 0, 0, mf::left_down}}},
        {"a release of a button never pressed sends nothing", {Button{3, false}}, {}},
        {"middle and right",
         {Button{2, true}, Button{3, true}, Button{2, false}, Button{3, false}},
         {MouseRecord{0, 0, 0, mf::middle_down}, MouseRecord{0, 0, 0, mf::right_down},
          MouseRecord{0, 0, 0, mf::middle_up}, MouseRecord{0, 0, 0, mf::right_up}}},
        {"back and forward are the extra buttons",
         {Button{8, true}, Button{9, true}, Button{8, false}},
         {MouseRecord{0, 0, 1, mf::x_down}, MouseRecord{0, 0, 2, mf::x_down}, MouseRecord{0, 0, 1, mf::x_up}}},
        {"buttons 0, 4 to 7 and 10 to 15 are tracked silently",
         {Button{0, true}, Button{5, true}, Button{15, true}},
         {}},
        {"numbers above 15 are ignored", {Button{16, true}, Button{255, true}}, {}},
        {"a tracked button 5 is released by release-all without a record", {Button{5, true}, ReleaseAll{}}, {}},
    };
    for (const auto& c : cases) expect_records(c);
}

TEST(Pointer, WheelNotchesAreClampedAndTheVerticalAxisInverted) {
    const EventsCase cases[] = {
        {"down 25 notches is 20", {Wheel{0, 25}}, {MouseRecord{0, 0, -2400, mf::wheel}}},
        {"up 2", {Wheel{0, -2}}, {MouseRecord{0, 0, 240, mf::wheel}}},
        {"right 3", {Wheel{3, 0}}, {MouseRecord{0, 0, 360, mf::hwheel}}},
        {"left beyond the limit",
         {Wheel{std::numeric_limits<std::int32_t>::min(), 0}},
         {MouseRecord{0, 0, -2400, mf::hwheel}}},
        {"nothing", {Wheel{0, 0}}, {}},
        {"both axes, vertical first",
         {Wheel{1, 1}},
         {MouseRecord{0, 0, -120, mf::wheel}, MouseRecord{0, 0, 120, mf::hwheel}}},
    };
    for (const auto& c : cases) expect_records(c);

    Fixture f;
    f.injection->inject_event(Wheel{1, 1});
    ASSERT_EQ(f.injector.sent.size(), 1u) << "both axes go in one batch";
}

TEST(Pointer, PixelScrollKeepsFractions) {
    Fixture f;
    f.injection->inject_event(Scroll{0, 1.0});
    EXPECT_TRUE(f.injector.records().empty());
    EXPECT_NEAR(f.injection->state().scroll_remainder_y, -2.0 / 3.0, 1e-12);
    f.injection->inject_event(Scroll{0, 1.0});
    EXPECT_EQ(f.injector.records(), (std::vector<InputRecord>{MouseRecord{0, 0, -1, mf::wheel}}));
    EXPECT_NEAR(f.injection->state().scroll_remainder_y, -1.0 / 3.0, 1e-12);

    const EventsCase cases[] = {
        {"a whole notch of pixels", {Scroll{0, 180}}, {MouseRecord{0, 0, -120, mf::wheel}}},
        {"left and up, vertical first",
         {Scroll{-90, -90}},
         {MouseRecord{0, 0, 60, mf::wheel}, MouseRecord{0, 0, -60, mf::hwheel}}},
        {"fractions never round up", {Scroll{0, 1.49}, Scroll{0, 1.49}}, {MouseRecord{0, 0, -1, mf::wheel}}},
        {"a huge scroll saturates",
         {Scroll{0, 1e300}},
         {MouseRecord{0, 0, std::numeric_limits<std::int32_t>::min(), mf::wheel}}},
        {"not-a-number and infinity are ignored and leave the fractions alone",
         {Scroll{0, 90}, Scroll{std::nan(""), 0}, Scroll{0, std::numeric_limits<double>::infinity()}, Scroll{0, 90}},
         {MouseRecord{0, 0, -60, mf::wheel}, MouseRecord{0, 0, -60, mf::wheel}}},
    };
    for (const auto& c : cases) expect_records(c);
}

TEST(Pointer, PixelsPerNotchBelowOneActsAsOne) {
    for (double per_notch : {0.0, -5.0, 0.5, std::nan("")}) {
        SCOPED_TRACE(per_notch);
        expect_records({"one pixel is a notch", {Scroll{0, 1}}, {MouseRecord{0, 0, -120, mf::wheel}}}, per_notch);
    }
}

TEST(SendInputs, AShortSendSwitchesDesktopAndResendsTheRestOnce) {
    Fixture f;
    f.injector.inserted_counts = {1};
    f.injection->inject_event(Wheel{1, 1});
    ASSERT_EQ(f.injector.attempts.size(), 2u);
    EXPECT_EQ(f.injector.switches, 1);
    EXPECT_EQ(f.injector.attempts[1], (testing::Batch{MouseRecord{0, 0, 120, mf::hwheel}}));
    EXPECT_EQ(f.injector.records(),
              (std::vector<InputRecord>{MouseRecord{0, 0, -120, mf::wheel}, MouseRecord{0, 0, 120, mf::hwheel}}));

    // A second failure loses the records; nothing is tried a third time.
    Fixture g;
    g.injector.inserted_counts = {0, 0};
    g.injection->inject_event(Button{1, true});
    EXPECT_EQ(g.injector.attempts.size(), 2u);
    EXPECT_EQ(g.injector.switches, 1);
    EXPECT_TRUE(g.injector.records().empty());
    // The button counts as down all the same: its release is still sent.
    g.injection->inject_event(Button{1, false});
    EXPECT_EQ(g.injector.records(), (std::vector<InputRecord>{MouseRecord{0, 0, 0, mf::left_up}}));
}

TEST(ReleaseAll, WithNothingHeldSendsNothing) {
    expect_records({"release all", {ReleaseAll{}, ReleaseAllAtExit{}}, {}});
}

TEST(ReleaseAll, ReleasesKeysModifiersAndButtonsEachAlone) {
    Fixture f;
    for (InputEvent e : std::vector<InputEvent>{Key{0xFFE3, true}, Key{0xFF51, true}, Key{0x61, true}, Button{1, true},
                                                Button{9, true}, Button{6, true}})
        f.injection->inject_event(e);
    f.injector.clear();
    f.injection->inject_event(ReleaseAllAtExit{});
    using testing::key_up;
    EXPECT_EQ(f.injector.records(), (std::vector<InputRecord>{
                                        key_up('A', 0x1E),  // "a"
                                        key_up(platform::vk::left, 0x4B, platform::key_flag::extended),
                                        key_up(platform::vk::lcontrol, 0x1D),
                                        MouseRecord{0, 0, 0, mf::left_up},
                                        MouseRecord{0, 0, 2, mf::x_up},
                                    }));
    for (const auto& batch : f.injector.sent) EXPECT_EQ(batch.size(), 1u);
    EXPECT_TRUE(f.injection->state().pressed_keys.empty());
    EXPECT_TRUE(f.injection->state().held_modifiers.empty());
    for (bool b : f.injection->state().buttons) EXPECT_FALSE(b);

    f.injector.clear();
    f.injection->inject_event(ReleaseAll{});
    EXPECT_TRUE(f.injector.records().empty()) << "a second release-all has nothing left to release";
}

TEST(Clipboard, GoesToTheClipboardServiceOrIsDropped) {
    std::vector<ClipboardData> pasted;
    RecordingInjector injector;
    testing::LayoutModel layout;
    StreamOrigin origin;
    InputState state;
    state.clipboard = [&](ClipboardData d) { pasted.push_back(std::move(d)); };
    InputInjection with(injector, layout, origin, std::move(state));
    with.inject_event(Clipboard{ClipText{"a,b"}});
    with.inject_event(Clipboard{ClipPng{{0x89, 'P'}}});
    ASSERT_EQ(pasted.size(), 2u);
    EXPECT_EQ(std::get<ClipText>(pasted[0]).text, "a,b");
    EXPECT_EQ(std::get<ClipPng>(pasted[1]).png, (std::vector<std::uint8_t>{0x89, 'P'}));

    InputInjection without(injector, layout, origin, InputState{});
    without.inject_event(Clipboard{ClipText{"dropped"}});
    EXPECT_TRUE(injector.attempts.empty());
}

// The thread body, run on the test's thread over events queued beforehand.
std::vector<InputRecord> run_queued(std::vector<InputEvent> events, RecordingInjector& injector) {
    testing::LayoutModel layout;
    StreamOrigin origin;
    origin.publish({0, 0, 1920, 1080});
    InputInjection injection(injector, layout, origin, InputState{});
    auto [tx, rx] = common::make_channel<InputEvent>();
    for (auto& e : events) tx.send(std::move(e));
    { auto gone = std::move(tx); }
    run_input_thread(rx, injection);
    return injector.records();
}

TEST(InputThread, QueuedMovesCoalesceWithoutReorderingOtherEvents) {
    auto moves = [](int from, int to) {
        std::vector<InputEvent> v;
        for (int i = from; i <= to; ++i) v.emplace_back(std::in_place_type<Move>, i, i);
        return v;
    };
    auto at = [](int i) { return move_record(i, i, StreamRect{0, 0, 1920, 1080}, {0, 0, 1920, 1080}); };
    {
        RecordingInjector injector;
        auto events = moves(1, 10);
        events.push_back(Button{1, true});
        EXPECT_EQ(run_queued(events, injector),
                  (std::vector<InputRecord>{at(10), MouseRecord{0, 0, 0, mf::left_down}}));
        EXPECT_EQ(injector.switches, 1) << "the thread attaches to the input desktop once at its start";
    }
    {
        RecordingInjector injector;
        EXPECT_EQ(run_queued(moves(1, 10), injector), (std::vector<InputRecord>{at(10)}));
    }
    {
        RecordingInjector injector;
        auto events = moves(1, 3);
        events.push_back(Button{1, true});
        for (auto& e : moves(4, 6)) events.push_back(e);
        events.push_back(Button{1, false});
        events.push_back(Move{7, 7});
        EXPECT_EQ(run_queued(events, injector),
                  (std::vector<InputRecord>{at(3), MouseRecord{0, 0, 0, mf::left_down}, at(6),
                                            MouseRecord{0, 0, 0, mf::left_up}, at(7)}));
    }
}

TEST(InputThread, TellsThePlatformWhenIdleAndEndsWithTheLastSender) {
    RecordingInjector injector;
    testing::LayoutModel layout;
    StreamOrigin origin;
    InputInjection injection(injector, layout, origin, InputState{});
    auto [tx, rx] = common::make_channel<InputEvent>();
    std::thread thread(
        [&, rx = std::move(rx)]() mutable { run_input_thread(rx, injection, std::chrono::milliseconds(5)); });
    tx.send(Button{1, true});
    // The idle call comes once after the event; wait for it without a deadline of our own.
    while (injector.idles.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    { auto gone = std::move(tx); }
    thread.join();
    EXPECT_EQ(injector.idles, 1);
    EXPECT_EQ(injector.records(), (std::vector<InputRecord>{MouseRecord{0, 0, 0, mf::left_down}}));
}

}  // namespace
}  // namespace pylk::input
