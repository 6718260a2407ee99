// SendInput and the layout questions with the real calls under wine: a window of the
// test's own takes the focus and records what reaches it. The keyboard is US, or the one
// PYLK_TEST_KEYBOARD names ("de": scripts/wine-run-layout gives the program a German one).
#include "input/injection.h"
#include "platform/input.h"
#include "platform/virtual_keys.h"
#include "video/stream_origin.h"
#include "win/test_window.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <windowsx.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace pylk::platform {
namespace {

using namespace std::chrono_literals;

using win::testing::Seen;
using win::testing::TestWindow;

// An absolute move to a point of the desktop, as the pointer logic phrases it.
MouseRecord move_to(const ScreenRect& screen, int x, int y) {
    return {static_cast<std::int32_t>((static_cast<std::int64_t>(x - screen.left) * 65535) / (screen.width - 1)),
            static_cast<std::int32_t>((static_cast<std::int64_t>(y - screen.top) * 65535) / (screen.height - 1)), 0,
            mouse_flag::move | mouse_flag::absolute | mouse_flag::virtual_desk};
}

constexpr LANGID us_english = 0x0409, german = 0x0407;

// The language of the keyboard the run was given.
LANGID expected_keyboard() {
    const char* name = std::getenv("PYLK_TEST_KEYBOARD");
    return name && std::string_view(name) == "de" ? german : us_english;
}

class WindowsInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(window_.handle()) << "no test window (under wine it needs an X display: scripts/test-windows "
                                         "starts one)";
        input_ = create_input_platform();
        input_->switch_to_input_desktop();
        // Give the window manager's focus a moment to settle on the new window.
        for (int i = 0; i < 100 && ::GetForegroundWindow() != window_.handle(); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::GetForegroundWindow(), window_.handle());
        language_ = LOWORD(reinterpret_cast<UINT_PTR>(reinterpret_cast<HKL>(input_->foreground_layout())));
        ASSERT_EQ(language_, expected_keyboard()) << "the focused window's keyboard is not the one this run is for";
    }

    void TearDown() override {
        // A case that failed half-way must not leave Caps Lock on for the tests after it.
        if (input_ && input_->caps_lock_on())
            type({KeyRecord{VK_CAPITAL, 0x3A, 0}, KeyRecord{VK_CAPITAL, 0x3A, key_flag::key_up}});
    }

    void type(std::initializer_list<KeyRecord> keys) {
        std::vector<InputRecord> records(keys.begin(), keys.end());
        ASSERT_EQ(input_->send(records), records.size());
    }

    TestWindow window_;
    std::unique_ptr<InputPlatform> input_;
    LANGID language_ = 0;
};

TEST_F(WindowsInputTest, ClicksAndTheWheelReachTheWindowAtTheirPlace) {
    RECT client{};
    ::GetClientRect(window_.handle(), &client);
    POINT centre{(client.right - client.left) / 2, (client.bottom - client.top) / 2};
    ::ClientToScreen(window_.handle(), &centre);
    const ScreenRect screen = input_->virtual_screen();
    ASSERT_GT(screen.width, 0);
    ASSERT_GT(screen.height, 0);

    std::vector<InputRecord> click{move_to(screen, centre.x, centre.y), MouseRecord{0, 0, 0, mouse_flag::left_down},
                                   MouseRecord{0, 0, 0, mouse_flag::left_up}};
    ASSERT_EQ(input_->send(click), click.size());
    auto down = window_.wait_for(WM_LBUTTONDOWN);
    ASSERT_TRUE(down);
    POINT at{GET_X_LPARAM(down->l), GET_Y_LPARAM(down->l)};
    ::ClientToScreen(window_.handle(), &at);
    EXPECT_NEAR(at.x, centre.x, 1);
    EXPECT_NEAR(at.y, centre.y, 1);

    std::vector<InputRecord> wheel{MouseRecord{0, 0, -2 * wheel_delta, mouse_flag::wheel}};
    ASSERT_EQ(input_->send(wheel), 1u);
    auto turned = window_.wait_for(WM_MOUSEWHEEL);
    ASSERT_TRUE(turned);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(turned->w), -2 * wheel_delta);
}

TEST_F(WindowsInputTest, CharactersOfTheLayoutAndBeyondItAreTyped) {
    const LayoutId layout = input_->foreground_layout();
    // What the layout types with a key: the key and its shift state from the layout.
    for (char16_t ch : {u'a', u'Z', u'@', u'5'}) {
        SCOPED_TRACE(static_cast<int>(ch));
        window_.clear();
        const std::uint16_t key = input_->key_for_char(ch, layout);
        ASSERT_NE(key, no_key);
        const auto vk = static_cast<std::uint16_t>(key & 0xff);
        const bool shift = (key >> 8) & 1;
        const std::uint16_t scan = input_->scan_code(vk, layout);
        if (shift) type({KeyRecord{VK_SHIFT, input_->scan_code(VK_SHIFT, layout), 0}});
        type({KeyRecord{vk, scan, 0}, KeyRecord{vk, scan, key_flag::key_up}});
        if (shift) type({KeyRecord{VK_SHIFT, input_->scan_code(VK_SHIFT, layout), key_flag::key_up}});
        EXPECT_EQ(window_.wait_for_characters(1), std::u16string(1, ch));
    }
    // A character no key types goes as itself.
    window_.clear();
    type({KeyRecord{0, u'€', key_flag::unicode}, KeyRecord{0, u'€', key_flag::unicode | key_flag::key_up}});
    EXPECT_EQ(window_.wait_for_characters(1), u"€");
}

TEST_F(WindowsInputTest, LayoutAnswers) {
    const LayoutId layout = input_->foreground_layout();
    EXPECT_NE(layout, LayoutId{0});
    // The arrows and the editing block are extended keys: their scan code carries 0xE0.
    EXPECT_EQ(input_->scan_code(VK_RIGHT, layout) >> 8, 0xE0);
    EXPECT_EQ(input_->scan_code(VK_DELETE, layout) >> 8, 0xE0);
    EXPECT_EQ(input_->scan_code('A', layout), 0x1E);
    // Caps Lock turns letters to capitals, and Shift back.
    EXPECT_EQ(input_->typed_with_caps_lock('A', false, layout), u"A");
    EXPECT_EQ(input_->typed_with_caps_lock('A', true, layout), u"a");
    EXPECT_EQ(input_->typed_with_caps_lock(VK_SHIFT, false, layout), u"");
    // Z is where the layout has it.
    EXPECT_EQ(input_->scan_code('Z', layout), language_ == german ? 0x15 : 0x2C);
    if (language_ != german) return;
    // The accents are dead keys here: no character is answered with one, nor with a key
    // that types something else (wine 8 answers the key of "?" for a character outside the
    // Unix character set).
    for (char16_t ch : {u'^', u'´', u'`', u'Ω'}) EXPECT_EQ(input_->key_for_char(ch, layout), no_key) << int(ch);
    EXPECT_EQ(input_->key_for_char(u'ä', layout) >> 8, 0);
    EXPECT_EQ(input_->key_for_char(u'°', layout) >> 8, 1);
}

// A key event as the browser sends it.
struct Press {
    std::uint32_t keysym;
    bool down = true;
};

// The keysym the browser sends for a character.
std::uint32_t keysym_of(char32_t c) { return c < 0x100 ? c : 0x01000000 + c; }

// Each character pressed and released.
std::vector<Press> taps(std::u32string_view text) {
    std::vector<Press> presses;
    for (char32_t c : text) presses.insert(presses.end(), {{keysym_of(c), true}, {keysym_of(c), false}});
    return presses;
}
// The text typed while a modifier is held.
std::vector<Press> holding(std::uint32_t modifier, std::u32string_view text) {
    std::vector<Press> presses{{modifier, true}};
    for (auto p : taps(text)) presses.push_back(p);
    presses.push_back({modifier, false});
    return presses;
}

// The text typed with Caps Lock on (toggled on first, and off again after).
std::vector<Press> caps_locked(std::u32string_view text) {
    constexpr std::uint32_t caps_lock = 0xFFE5;
    std::vector<Press> presses{{caps_lock, true}, {caps_lock, false}};
    for (auto p : taps(text)) presses.push_back(p);
    presses.insert(presses.end(), {{caps_lock, true}, {caps_lock, false}});
    return presses;
}

// A character the window received, with the scan code of the key that typed it (0: it came
// as Unicode input).
struct Typed {
    char16_t ch;
    std::uint8_t scan;
    bool operator==(const Typed&) const = default;
};
void PrintTo(const Typed& t, std::ostream* out) { *out << "U+" << std::hex << int(t.ch) << "/" << int(t.scan); }

struct TypingCase {
    const char* name;
    LANGID keyboard;  // the case runs where the focused window has this keyboard
    std::vector<Press> presses;
    std::vector<Typed> typed;
};

constexpr std::uint32_t shift_l = 0xFFE1, control_l = 0xFFE3, altgraph = 0xFE03;

// The whole road of a viewer's keys: keysyms through the injection logic and the layout's
// answers to SendInput, and what the focused window receives from it.
TEST_F(WindowsInputTest, KeysymsAreTypedAsTheFocusedLayoutTypesThem) {
    const std::vector<TypingCase> cases{
        {"letters, with Shift for capitals",
         us_english,
         taps(U"aAzy"),
         {{u'a', 0x1E}, {u'A', 0x1E}, {u'z', 0x2C}, {u'y', 0x15}}},
        {"shifted symbols and the accents, which are no dead keys here",
         us_english,
         taps(U"@^~`"),
         {{u'@', 0x03}, {u'^', 0x07}, {u'~', 0x29}, {u'`', 0x29}}},
        {"what no key types goes as Unicode input", us_english, taps(U"ä€"), {{u'ä', 0}, {u'€', 0}}},
        {"with Caps Lock on, letters as sent",
         us_english,
         caps_locked(U"aA1"),
         {{u'a', 0x1E}, {u'A', 0x1E}, {u'1', 0x02}}},
        {"Ctrl+Z", us_english, holding(control_l, U"z"), {{0x1A, 0x2C}}},
        {"a viewer's AltGr (a browser on Linux) on a layout without it",
         us_english,
         holding(altgraph, U"@|"),
         {{u'@', 0x03}, {u'|', 0x2B}}},

        {"umlauts and ß are keys of their own, capitals take Shift",
         german,
         taps(U"äöüßÄ"),
         {{u'ä', 0x28}, {u'ö', 0x27}, {u'ü', 0x1A}, {u'ß', 0x0C}, {u'Ä', 0x28}}},
        {"with the viewer's Shift held: a capital as it is, a small letter with Shift lifted",
         german,
         holding(shift_l, U"Üü"),
         {{u'Ü', 0x1A}, {u'ü', 0x1A}}},
        {"with Caps Lock on, umlauts as sent", german, caps_locked(U"äÄ"), {{u'ä', 0x28}, {u'Ä', 0x28}}},
        {"z and y have swapped places",
         german,
         taps(U"zyZY"),
         {{u'z', 0x15}, {u'y', 0x2C}, {u'Z', 0x15}, {u'Y', 0x2C}}},
        {"symbols of this layout's keys",
         german,
         taps(U"#'+*<>?\"§&°"),
         {{u'#', 0x2B},
          {u'\'', 0x2B},
          {u'+', 0x1B},
          {u'*', 0x1B},
          {u'<', 0x56},
          {u'>', 0x56},
          {u'?', 0x0C},
          {u'"', 0x03},
          {u'§', 0x04},
          {u'&', 0x07},
          {u'°', 0x29}}},
        {"AltGr characters go as Unicode input",
         german,
         taps(U"@€{\\~|µ"),
         {{u'@', 0}, {u'€', 0}, {u'{', 0}, {u'\\', 0}, {u'~', 0}, {u'|', 0}, {u'µ', 0}}},
        {"with AltGr held, as a browser on Linux sends @ and €",
         german,
         holding(altgraph, U"@€"),
         {{u'@', 0}, {u'€', 0}}},
        {"a letter the viewer's dead key composed comes whole",
         german,
         taps(U"êéàñ"),
         {{u'ê', 0}, {u'é', 0}, {u'à', 0}, {u'ñ', 0}}},
        {"an accent alone (dead key, then space) is typed at once and leaves the next letter alone",
         german,
         taps(U"^e´e`a"),
         {{u'^', 0}, {u'e', 0x12}, {u'´', 0}, {u'e', 0x12}, {u'`', 0}, {u'a', 0x1E}}},
        {"a character of no European layout", german, taps(U"Ω"), {{u'Ω', 0}}},
        {"Ctrl+Z is the key that types z here", german, holding(control_l, U"z"), {{0x1A, 0x15}}},
    };

    StreamOrigin origin;
    input::InputInjection injection(*input_, *input_, origin, input::InputState{});
    // Sent after each case as Unicode input: once the window has it, everything before it
    // has arrived.
    constexpr char16_t fence = u'\uE000';
    int ran = 0;
    for (const auto& c : cases) {
        if (c.keyboard != language_) continue;
        ++ran;
        SCOPED_TRACE(c.name);
        window_.clear();
        for (auto p : c.presses) injection.inject_key(p.keysym, p.down);
        type({KeyRecord{0, fence, key_flag::unicode}, KeyRecord{0, fence, key_flag::unicode | key_flag::key_up}});
        EXPECT_TRUE(window_.wait_for_character(fence)) << "the fence after the case did not arrive as itself";

        std::vector<Typed> typed;
        std::vector<UINT> other_characters;  // with Alt down, or a dead key's accent
        for (const Seen& m : window_.seen()) {
            if (m.message == WM_CHAR && m.w == fence) break;
            if (m.message == WM_CHAR)
                typed.push_back({static_cast<char16_t>(m.w), static_cast<std::uint8_t>(m.l >> 16)});
            if (m.message == WM_SYSCHAR || m.message == WM_DEADCHAR || m.message == WM_SYSDEADCHAR)
                other_characters.push_back(m.message);
        }
        EXPECT_EQ(typed, c.typed);
        EXPECT_TRUE(other_characters.empty()) << other_characters.size() << " system or dead-key characters";
        for (int key : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN})
            EXPECT_FALSE(::GetAsyncKeyState(key) & 0x8000) << "key " << key << " is still down";
        EXPECT_TRUE(injection.state().pressed_keys.empty());
        EXPECT_TRUE(injection.state().held_modifiers.empty());
    }
    EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace pylk::platform
