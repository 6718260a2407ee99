// The keyboard layout questions answered from an XKB keymap: which virtual key a
// key of the keyboard is in each group (layout), which key and shift state type a
// character, what a key types with Caps Lock, and the scan code of a key. Keys are
// named by their position; virtual keys follow the group's characters the way
// Windows layouts assign them (letters and digits by what they type, punctuation
// by position).
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pylk::x11 {

class XkbLayoutTable {
public:
    // Takes a reference on the keymap.
    explicit XkbLayoutTable(xkb_keymap* keymap);
    ~XkbLayoutTable();
    XkbLayoutTable(const XkbLayoutTable&) = delete;
    XkbLayoutTable& operator=(const XkbLayoutTable&) = delete;

    // The group's answers. Groups past the keymap's wrap around, as XKB does.
    std::uint16_t key_for_char(char16_t ch, std::uint32_t group);
    std::uint16_t scan_code(std::uint16_t vk, std::uint32_t group);
    std::u16string typed_with_caps_lock(std::uint16_t vk, bool shift, std::uint32_t group);
    // The keycode to press for a virtual key; `extended` picks the keypad's Enter.
    std::optional<xkb_keycode_t> keycode_for(std::uint16_t vk, bool extended, std::uint32_t group);

    // Keys that type nothing in any group, highest first: free to borrow.
    std::vector<xkb_keycode_t> unused_keycodes() const;
    // Everything a key types, in all groups and levels (empty: nothing).
    std::vector<xkb_keysym_t> keysyms(xkb_keycode_t key) const;
    // The real modifier mask of a named modifier ("Mod2"), 0 when the keymap has none.
    xkb_mod_mask_t mod_mask(const char* name) const;

    xkb_keymap* keymap() const { return keymap_; }

private:
    struct Key {
        xkb_keycode_t code;
        std::uint16_t vk;
        std::uint16_t scan;
        bool types_characters;  // looked up for characters (not keypad or function keys)
    };
    struct Group {
        std::vector<Key> keys;  // by keycode
        std::map<std::uint16_t, xkb_keycode_t> by_vk;
        std::optional<xkb_keycode_t> keypad_enter;
    };
    Group& group(std::uint32_t index);
    Group build(xkb_layout_index_t index) const;
    xkb_layout_index_t wrap(std::uint32_t group) const;
    // The shift state (1 Shift, 2 Ctrl, 4 Alt, 6 AltGr) that selects the level; none
    // when it takes modifiers that have no such meaning.
    std::optional<std::uint8_t> shift_state(xkb_keycode_t key, xkb_layout_index_t layout,
                                            xkb_level_index_t level) const;

    xkb_keymap* keymap_;
    xkb_state* probe_;  // scratch state for what keys type under given modifiers
    std::map<xkb_layout_index_t, Group> groups_;
};

// UTF-16 units of a scalar value (none for 0 or a surrogate).
std::u16string utf16_of(char32_t cp);

}  // namespace pylk::x11
