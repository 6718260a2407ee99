// SendInput and the layout questions with the real calls under wine: a window of the
// test's own takes the focus and records what reaches it.
#include "platform/input.h"
#include "win/test_window.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <windowsx.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
    }

    void type(std::initializer_list<KeyRecord> keys) {
        std::vector<InputRecord> records(keys.begin(), keys.end());
        ASSERT_EQ(input_->send(records), records.size());
    }

    TestWindow window_;
    std::unique_ptr<InputPlatform> input_;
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
}

}  // namespace
}  // namespace pylk::platform
