// The X11 side against a real Xvfb: where the pointer lands, which events a window
// of our own receives, German characters, and that nothing stays held.
#include <gtest/gtest.h>

#include "input/injection.h"
#include "input/input_thread.h"
#include "linux/x_input.h"
#include "linux/x_test_client.h"
#include "support/xvfb.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace pylk::x11 {
namespace {

using input::InputInjection;
using input::InputState;
using testing::eventually;
using testing::SeenEvent;
using testing::TestClient;

constexpr int width = 1024, height = 768;

// The keysym the browser sends for a character.
std::uint32_t keysym_of(char32_t c) { return c < 0x100 ? c : 0x01000000 + c; }

struct Desk {
    Desk() : xvfb(width, height), client(xvfb.display()), platform(xvfb.display()) {
        origin.publish({0, 0, width, height});
        injection.emplace(platform, platform, origin, InputState{});
        injection->switch_to_input_desktop();
    }

    void press(std::uint32_t keysym) { injection->inject_key(keysym, true); }
    void release(std::uint32_t keysym) { injection->inject_key(keysym, false); }
    void tap(std::uint32_t keysym) {
        press(keysym);
        release(keysym);
    }
    void type(const std::u32string& text) {
        for (char32_t c : text) tap(keysym_of(c));
    }
    // What the window saw typed once `expected` has arrived (or whatever came).
    std::u32string typed_after(const std::u32string& expected) {
        client.wait_until([&](const auto&) { return client.typed().size() >= expected.size(); });
        return client.typed();
    }

    test_support::Xvfb xvfb;
    TestClient client;
    XInputPlatform platform;
    StreamOrigin origin;
    std::optional<InputInjection> injection;
};

std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
        else if (c < 0x10000)
            out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        else
            out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                    static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
}

TEST(XInput, ThePointerLandsWhereAsked) {
    Desk d;
    struct Case {
        StreamRect stream;
        std::int32_t x, y;
        int px, py;
    };
    const Case cases[] = {
        {{0, 0, width, height}, 100, 200, 100, 200}, {{0, 0, width, height}, 5000, -3, width - 1, 0},
        {{512, 0, 512, 768}, 10, 10, 522, 10},  // the right half as the streamed display
        {{0, 0, width, height}, 0, 0, 0, 0},         {{0, 0, width, height}, 1023, 767, 1023, 767},
    };
    for (const auto& c : cases) {
        d.origin.publish(c.stream);
        d.injection->inject_event(input::Move{c.x, c.y});
        ASSERT_TRUE(eventually([&] {
            auto p = d.client.pointer();
            return p.x == c.px && p.y == c.py;
        })) << "wanted "
            << c.px << "," << c.py << " got " << d.client.pointer().x << "," << d.client.pointer().y;
    }
    EXPECT_TRUE(d.client.wait_until([](const auto& events) {
        return !events.empty() && events.back().type == MotionNotify && events.back().x == 1023;
    }));
}

TEST(XInput, ButtonsAndTheWheelReachTheWindow) {
    Desk d;
    d.injection->inject_event(input::Move{300, 400});
    for (std::uint8_t b : {1, 2, 3, 8, 9}) {
        d.injection->inject_event(input::Button{b, true});
        d.injection->inject_event(input::Button{b, false});
    }
    d.injection->inject_event(input::Wheel{0, 2});   // two notches down
    d.injection->inject_event(input::Wheel{-1, 0});  // one left
    d.injection->inject_event(input::Scroll{0, -90});
    d.injection->inject_event(input::Scroll{0, -90});   // together one notch up
    d.injection->inject_event(input::Scroll{0, 1e12});  // no more than 20 notches at once
    // A middle click after the scroll: once it has arrived, every wheel press the scroll
    // caused has arrived too, so the count below cannot be taken too early.
    d.injection->inject_event(input::Button{2, true});
    d.injection->inject_event(input::Button{2, false});

    std::vector<unsigned> expected = {1, 2, 3, 8, 9, 5, 5, 6, 4};
    expected.insert(expected.end(), 20, 5);
    expected.push_back(2);
    std::vector<unsigned> pressed;
    const bool sentinel_seen = d.client.wait_until([&](const std::vector<SeenEvent>& events) {
        pressed.clear();
        for (const auto& e : events)
            if (e.type == ButtonPress) pressed.push_back(e.detail);
        // The first middle click is the fifth press; the sentinel is any later one.
        return std::count(pressed.begin(), pressed.end(), 2u) >= 2;
    });
    ASSERT_TRUE(sentinel_seen) << pressed.size() << " presses";
    EXPECT_EQ(pressed, expected);
    for (const auto& e : d.client.events()) {
        if (e.type == ButtonPress) {
            EXPECT_EQ(std::make_pair(e.x, e.y), std::make_pair(300, 400));
        }
    }
}

TEST(XInput, TypesTextWithShiftOnAUsLayout) {
    Desk d;
    ASSERT_EQ(d.xvfb.run("setxkbmap us"), 0);
    const std::u32string text = U"Hello, World! ~{a+b}=\"c\"; 1/2?";
    d.type(text);
    EXPECT_EQ(utf8(d.typed_after(text)), utf8(text));

    // The viewer holding Shift itself gives the same characters.
    d.client.clear();
    d.press(XK_Shift_L);
    d.type(U"ABC!");
    d.release(XK_Shift_L);
    d.type(U"abc");
    EXPECT_EQ(utf8(d.typed_after(U"ABC!abc")), "ABC!abc");
}

TEST(XInput, CtrlCArrivesAsAKeyCombination) {
    Desk d;
    d.press(XK_Control_L);
    d.tap('c');
    d.release(XK_Control_L);
    ASSERT_TRUE(d.client.wait_until([](const auto& events) {
        for (const auto& e : events)
            if (e.type == KeyPress && e.keysym == XK_c) return true;
        return false;
    }));
    for (const auto& e : d.client.events()) {
        if (e.type == KeyPress && e.keysym == XK_c) {
            EXPECT_TRUE(e.state & ControlMask);
        }
    }
}

TEST(XInput, TypesTheCharactersOfAGermanLayout) {
    Desk d;
    ASSERT_EQ(d.xvfb.run("setxkbmap de"), 0);
    // Umlauts and ß are keys of their own, the rest needs Shift or AltGr (typed as
    // Unicode through a borrowed key), ^ is a dead key, y and z have swapped places.
    const std::u32string text = U"äöüÄÖÜß?§°@€{[]}\\|~<>yzYZ^µ";
    d.type(text);
    EXPECT_EQ(utf8(d.typed_after(text)), utf8(text));
    // z is the key in the top row here.
    for (const auto& e : d.client.events()) {
        if (e.type == KeyPress && e.keysym == XK_z) {
            EXPECT_EQ(e.detail, 29u);
        }
    }
}

TEST(XInput, CharactersOutsideTheLayoutAndTheirBorrowedKeys) {
    Desk d;
    ASSERT_EQ(d.xvfb.run("setxkbmap us"), 0);
    // The first keys load the layout; the first key sent through XTest makes the
    // server switch the core keyboard to the XTest device, which loads it once more.
    d.type(U"éa");
    ASSERT_EQ(utf8(d.typed_after(U"éa")), "éa");
    (void)d.platform.key_for_char(u'a', d.platform.foreground_layout());
    const unsigned loads = d.platform.keymap_loads();
    const std::u32string text = U"ñ😀éÅ€";
    d.type(text);
    EXPECT_EQ(utf8(d.typed_after(U"éa" + text)), utf8(U"éa" + text));
    EXPECT_EQ(d.platform.keymap_loads(), loads) << "borrowing keys needs no new copy of the layout";

    const auto borrowed = d.platform.borrowed_keycodes();
    ASSERT_FALSE(borrowed.empty());
    // They keep their characters for a while, for clients that read events late.
    EXPECT_TRUE(eventually([&] {
        d.injection->idle();
        return d.platform.borrowed_keycodes().empty();
    }));
    for (unsigned code : borrowed) EXPECT_TRUE(d.client.keysyms_of(code).empty()) << "keycode " << code;
}

TEST(XInput, CapsLockAndTheKeypad) {
    Desk d;
    d.tap(XK_Caps_Lock);
    d.type(U"aA1éÉ");  // the last two through borrowed keys
    EXPECT_EQ(utf8(d.typed_after(U"aA1éÉ")), "aA1éÉ");
    d.tap(XK_Caps_Lock);
    ASSERT_TRUE(d.client.wait_until([](const auto& events) {
        int releases = 0;
        for (const auto& e : events) releases += e.type == KeyRelease && e.keysym == XK_Caps_Lock;
        return releases == 2;
    }));
    d.client.clear();
    d.tap(XK_KP_7);
    d.tap(XK_KP_Home);
    ASSERT_TRUE(d.client.wait_until([](const auto& events) {
        int presses = 0;
        for (const auto& e : events) presses += e.type == KeyPress;
        return presses >= 2;
    }));
    std::vector<unsigned long> keysyms;
    for (const auto& e : d.client.events())
        if (e.type == KeyPress) keysyms.push_back(e.keysym);
    EXPECT_EQ(keysyms, (std::vector<unsigned long>{XK_KP_7, XK_Home}));
}

TEST(XInput, ReleaseAllLeavesNothingDown) {
    Desk d;
    d.injection->inject_event(input::Move{10, 10});
    for (std::uint32_t k : {XK_Shift_L, XK_Control_L, XK_Alt_L, XK_a, XK_Left, XK_F5}) d.press(k);
    d.injection->inject_event(input::Button{1, true});
    d.injection->inject_event(input::Button{3, true});
    ASSERT_TRUE(eventually([&] { return d.client.keys_down().size() >= 6; }));
    ASSERT_TRUE(eventually([&] { return (d.client.pointer().mask & (Button1Mask | Button3Mask)) != 0; }));

    d.injection->inject_event(input::ReleaseAll{});
    EXPECT_TRUE(eventually([&] { return d.client.keys_down().empty(); }));
    EXPECT_TRUE(eventually([&] { return (d.client.pointer().mask & 0x1F00) == 0; }));
}

TEST(XInput, TheInputThreadCarriesEventsInOrder) {
    test_support::Xvfb xvfb(width, height);
    TestClient client(xvfb.display());
    XInputPlatform platform(xvfb.display());
    StreamOrigin origin;
    origin.publish({0, 0, width, height});
    InputInjection injection(platform, platform, origin, InputState{});
    auto [tx, rx] = common::make_channel<InputEvent>();
    std::thread thread([&, rx = std::move(rx)]() mutable { input::run_input_thread(rx, injection); });
    for (int i = 0; i < 1000; ++i) tx.send(input::Move{i % width, i % height});
    tx.send(input::Button{1, true});
    tx.send(input::Button{1, false});
    tx.send(input::Key{'x', true});
    tx.send(input::Key{'x', false});
    tx.send(input::Move{700, 50});
    ASSERT_TRUE(client.wait_until([](const auto& events) {
        return !events.empty() && events.back().type == MotionNotify && events.back().x == 700;
    }));
    { auto gone = std::move(tx); }
    thread.join();
    std::vector<int> kinds;
    for (const auto& e : client.events())
        if (e.type != MotionNotify) kinds.push_back(e.type);
    EXPECT_EQ(kinds, (std::vector<int>{ButtonPress, ButtonRelease, KeyPress, KeyRelease}));
    EXPECT_EQ(client.typed(), U"x");
}

TEST(XInput, ALostDisplayDoesNotEndTheProcess) {
    auto xvfb = std::make_unique<test_support::Xvfb>(width, height);
    XInputPlatform platform(xvfb->display());
    platform.switch_to_input_desktop();
    const platform::InputRecord record = platform::MouseRecord{0, 0, 0, platform::mouse_flag::left_down};
    ASSERT_EQ(platform.send(std::span(&record, 1)), 1u);
    xvfb.reset();
    // Without re-attaching: another test's server may take over the display number.
    EXPECT_TRUE(eventually([&] { return platform.send(std::span(&record, 1)) == 0; }));
    EXPECT_EQ(platform.key_for_char(u'a', platform.foreground_layout()), platform::no_key);
}

TEST(XInput, WithoutADisplayEventsAreDropped) {
    XInputPlatform platform(":59999");  // no server there
    StreamOrigin origin;
    InputInjection injection(platform, platform, origin, InputState{});
    injection.switch_to_input_desktop();
    injection.inject_event(input::Move{1, 1});
    injection.inject_event(input::Key{'b', true});
    injection.inject_event(input::Button{1, true});
    injection.inject_event(input::ReleaseAll{});
    EXPECT_TRUE(injection.state().pressed_keys.empty());
    EXPECT_EQ(platform.virtual_screen(), (platform::ScreenRect{0, 0, 0, 0}));
}

}  // namespace
}  // namespace pylk::x11
