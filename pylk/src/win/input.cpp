// Input injection on Windows: SendInput on the desktop that receives input, and the
// keyboard layout of the window that has the focus.
#include "platform/input.h"

#include <windows.h>

#include <string>
#include <vector>

namespace pylk::platform {
namespace {

// The records carry the system's own bits.
static_assert(mouse_flag::move == MOUSEEVENTF_MOVE && mouse_flag::left_down == MOUSEEVENTF_LEFTDOWN &&
              mouse_flag::left_up == MOUSEEVENTF_LEFTUP && mouse_flag::right_down == MOUSEEVENTF_RIGHTDOWN &&
              mouse_flag::right_up == MOUSEEVENTF_RIGHTUP && mouse_flag::middle_down == MOUSEEVENTF_MIDDLEDOWN &&
              mouse_flag::middle_up == MOUSEEVENTF_MIDDLEUP && mouse_flag::x_down == MOUSEEVENTF_XDOWN &&
              mouse_flag::x_up == MOUSEEVENTF_XUP && mouse_flag::wheel == MOUSEEVENTF_WHEEL &&
              mouse_flag::hwheel == MOUSEEVENTF_HWHEEL && mouse_flag::virtual_desk == MOUSEEVENTF_VIRTUALDESK &&
              mouse_flag::absolute == MOUSEEVENTF_ABSOLUTE);
static_assert(xbutton1 == XBUTTON1 && xbutton2 == XBUTTON2 && wheel_delta == WHEEL_DELTA);

// Keys of the enhanced keyboard whose scan code carries the 0xE0 prefix. Windows gives the
// prefix itself; a system that leaves it out (wine) still gets the extended flag right.
bool extended_key(std::uint16_t vk) {
    switch (vk) {
        case VK_LEFT:
        case VK_RIGHT:
        case VK_UP:
        case VK_DOWN:
        case VK_INSERT:
        case VK_DELETE:
        case VK_HOME:
        case VK_END:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_RCONTROL:
        case VK_RMENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS:
        case VK_DIVIDE:
        case VK_NUMLOCK:
        case VK_SNAPSHOT:
            return true;
        default:
            return false;
    }
}

// What the key types under the shift state (1 Shift, 2 Ctrl, 4 Alt; 6 is AltGr) with Caps
// Lock as given, leaving the keyboard's own state alone: its UTF-16 units, empty for nothing
// or a dead key.
std::u16string typed_by_key(std::uint16_t vk, unsigned shift_state, bool caps_lock, HKL layout) {
    BYTE state[256] = {};
    if (caps_lock) state[VK_CAPITAL] = 0x01;  // toggled on
    if (shift_state & 1) state[VK_SHIFT] = state[VK_LSHIFT] = 0x80;
    if (shift_state & 2) state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
    if (shift_state & 4) state[VK_MENU] = state[(shift_state & 2) ? VK_RMENU : VK_LMENU] = 0x80;
    const UINT scan = ::MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout);
    wchar_t out[8] = {};
    // Flag 4 (Windows 10 1607 on): the keyboard's own state, a pending dead key
    // included, is left as it was.
    const int n = ::ToUnicodeEx(vk, scan, state, out, 8, 4, layout);
    if (n <= 0) return {};  // nothing, or a dead key
    return std::u16string(reinterpret_cast<const char16_t*>(out), static_cast<std::size_t>(n));
}

INPUT to_input(const InputRecord& record) {
    INPUT in{};
    if (const auto* m = std::get_if<MouseRecord>(&record)) {
        in.type = INPUT_MOUSE;
        in.mi.dx = m->dx;
        in.mi.dy = m->dy;
        in.mi.mouseData = static_cast<DWORD>(m->mouse_data);
        in.mi.dwFlags = m->flags;  // the records carry the system's own MOUSEEVENTF bits
    } else {
        const auto& k = std::get<KeyRecord>(record);
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = k.vk;
        in.ki.wScan = k.scan;
        DWORD flags = 0;
        if (k.flags & key_flag::extended) flags |= KEYEVENTF_EXTENDEDKEY;
        if (k.flags & key_flag::key_up) flags |= KEYEVENTF_KEYUP;
        if (k.flags & key_flag::unicode) flags |= KEYEVENTF_UNICODE;
        in.ki.dwFlags = flags;
    }
    return in;
}

class WindowsInput final : public InputPlatform {
public:
    ~WindowsInput() override {
        if (desktop_) ::CloseDesktop(desktop_);
    }

    std::size_t send(std::span<const InputRecord> records) override {
        if (records.empty()) return 0;
        inputs_.clear();
        for (const auto& r : records) inputs_.push_back(to_input(r));
        return ::SendInput(static_cast<UINT>(inputs_.size()), inputs_.data(), sizeof(INPUT));
    }

    ScreenRect virtual_screen() override {
        return {::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
                ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    }

    // The secure desktop (logon, Ctrl+Alt+Del, elevation prompts) takes input from a
    // thread only while the thread is attached to it. The handle of the desktop left
    // behind is closed once the thread sits on the new one.
    void switch_to_input_desktop() override {
        HDESK input = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
        if (!input) return;
        if (!::SetThreadDesktop(input)) {
            ::CloseDesktop(input);
            return;
        }
        if (desktop_) ::CloseDesktop(desktop_);
        desktop_ = input;
    }

    LayoutId foreground_layout() override {
        const HWND window = ::GetForegroundWindow();
        const DWORD thread = window ? ::GetWindowThreadProcessId(window, nullptr) : 0;
        return reinterpret_cast<LayoutId>(::GetKeyboardLayout(thread));
    }

    std::uint16_t key_for_char(char16_t ch, LayoutId layout) override {
        const auto hkl = reinterpret_cast<HKL>(layout);
        const SHORT key = ::VkKeyScanExW(static_cast<WCHAR>(ch), hkl);
        if (key == -1) return no_key;
        // VkKeyScanExW also names the dead key that only puts an accent on the next
        // letter (^ and ´ on a German layout): pressed, it would type nothing now and
        // change the next character. Only a key that types the character itself counts.
        const auto vk = static_cast<std::uint16_t>(key & 0xFF);
        const auto shift_state = static_cast<unsigned>(key >> 8) & 7;
        if (typed_by_key(vk, shift_state, false, hkl) != std::u16string(1, ch)) return no_key;
        return static_cast<std::uint16_t>(key);
    }

    std::uint16_t scan_code(std::uint16_t vk, LayoutId layout) override {
        auto scan =
            static_cast<std::uint16_t>(::MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX, reinterpret_cast<HKL>(layout)));
        if (scan != 0 && (scan >> 8) == 0 && extended_key(vk)) scan |= 0xE000;
        return scan;
    }

    std::u16string typed_with_caps_lock(std::uint16_t vk, bool shift, LayoutId layout) override {
        return typed_by_key(vk, shift ? 1 : 0, true, reinterpret_cast<HKL>(layout));
    }

    bool caps_lock_on() override { return (::GetKeyState(VK_CAPITAL) & 0x0001) != 0; }

private:
    HDESK desktop_ = nullptr;
    std::vector<INPUT> inputs_;  // reused: no allocation per event once grown
};

}  // namespace

std::unique_ptr<InputPlatform> create_input_platform() { return std::make_unique<WindowsInput>(); }

}  // namespace pylk::platform
