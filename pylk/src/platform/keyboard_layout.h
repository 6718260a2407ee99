// The questions that keyboard injection asks of the keyboard layout of the window
// that has the focus. Answers are in Windows terms: virtual-key codes, set-1 scan
// codes with their 0xE0/0xE1 prefix, and shift states 1 Shift, 2 Ctrl, 4 Alt
// (6 is AltGr).
#pragma once

#include <cstdint>
#include <string>

namespace pylk::platform {

// Names one keyboard layout; only meaningful to the KeyboardLayout that gave it.
using LayoutId = std::uintptr_t;

// No key types the character (the answer of key_for_char).
constexpr std::uint16_t no_key = 0xFFFF;

class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;
    // The layout of the focused window, asked afresh on every call.
    virtual LayoutId foreground_layout() = 0;
    // Which key types the character, and under which shift state: the virtual key in
    // the low byte, the shift state in the high byte; no_key when no key does.
    virtual std::uint16_t key_for_char(char16_t ch, LayoutId layout) = 0;
    // The key's scan code with its 0xE0 or 0xE1 prefix in the high byte; 0 for none.
    virtual std::uint16_t scan_code(std::uint16_t vk, LayoutId layout) = 0;
    // What the key types with Caps Lock on (and Shift down when `shift`), leaving
    // the keyboard's state alone: its UTF-16 units, empty for nothing or a dead key.
    virtual std::u16string typed_with_caps_lock(std::uint16_t vk, bool shift, LayoutId layout) = 0;
    // Whether Caps Lock is toggled on.
    virtual bool caps_lock_on() = 0;
};

}  // namespace pylk::platform
