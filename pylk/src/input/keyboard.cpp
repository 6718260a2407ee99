// Keysyms from the browser become key presses of the focused window's layout:
// modifiers as their left or right keys, named keys from a fixed table, characters
// as the key that types them (with Shift adjusted around it), and whatever the
// layout cannot type with at most Shift as Unicode input.
#include "input/injection.h"
#include "platform/virtual_keys.h"

#include <algorithm>
#include <array>

namespace pylk::input {
namespace {

using platform::KeyRecord;
namespace vk = platform::vk;
namespace key_flag = platform::key_flag;

struct KeyEntry {
    std::uint32_t keysym;
    std::uint16_t vk;
};

constexpr std::array<KeyEntry, 11> modifiers{{
    {0xFFE1, vk::lshift},
    {0xFFE2, vk::rshift},
    {0xFFE3, vk::lcontrol},
    {0xFFE4, vk::rcontrol},
    {0xFFE7, vk::lwin},
    {0xFFE8, vk::rwin},
    {0xFFE9, vk::lmenu},
    {0xFFEA, vk::rmenu},
    {0xFFEB, vk::lwin},
    {0xFFEC, vk::rwin},
    {0xFE03, vk::rmenu},  // ISO_Level3_Shift (AltGraph)
}};

constexpr KeyEntry named_keys[] = {
    {0x0020, vk::space},
    {0xFF08, vk::back},
    {0xFF09, vk::tab},
    {0xFE20, vk::tab},  // ISO_Left_Tab
    {0xFF0D, vk::return_},
    {0xFF8D, vk::return_},  // KP_Enter
    {0xFF13, vk::pause},
    {0xFF14, vk::scroll},
    {0xFF1B, vk::escape},
    {0xFF50, vk::home},
    {0xFF95, vk::home},
    {0xFF51, vk::left},
    {0xFF96, vk::left},
    {0xFF52, vk::up},
    {0xFF97, vk::up},
    {0xFF53, vk::right},
    {0xFF98, vk::right},
    {0xFF54, vk::down},
    {0xFF99, vk::down},
    {0xFF55, vk::prior},
    {0xFF9A, vk::prior},
    {0xFF56, vk::next},
    {0xFF9B, vk::next},
    {0xFF57, vk::end},
    {0xFF9C, vk::end},
    {0xFF61, vk::snapshot},
    {0xFF63, vk::insert},
    {0xFF9E, vk::insert},
    {0xFF67, vk::apps},
    {0xFF7F, vk::numlock},
    {0xFF9D, vk::clear},  // KP_Begin
    {0xFFFF, vk::delete_},
    {0xFF9F, vk::delete_},
    {0xFFAA, vk::multiply},
    {0xFFAB, vk::add},
    {0xFFAD, vk::subtract},
    {0xFFAE, vk::decimal},
    {0xFFAF, vk::divide},
    {0xFFE5, vk::capital},
    {0x1008FF11, vk::volume_down},
    {0x1008FF12, vk::volume_mute},
    {0x1008FF13, vk::volume_up},
    {0x1008FF14, vk::media_play_pause},
    {0x1008FF15, vk::media_stop},
    {0x1008FF16, vk::media_prev_track},
    {0x1008FF17, vk::media_next_track},
};

constexpr std::uint32_t altgraph = 0xFE03;  // ISO_Level3_Shift

bool has_prefix(std::uint16_t scan) { return (scan & 0xE000) == 0xE000; }

// UTF-16 units of a scalar value.
std::u16string utf16(char32_t cp) {
    if (cp <= 0xFFFF) return std::u16string(1, static_cast<char16_t>(cp));
    cp -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

}  // namespace

std::optional<std::uint16_t> modifier_vk(std::uint32_t keysym) {
    for (const auto& m : modifiers)
        if (m.keysym == keysym) return m.vk;
    return std::nullopt;
}

std::optional<std::uint16_t> named_key_vk(std::uint32_t keysym) {
    if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return static_cast<std::uint16_t>(vk::numpad0 + (keysym - 0xFFB0));
    if (keysym >= 0xFFBE && keysym <= 0xFFD5) return static_cast<std::uint16_t>(vk::f1 + (keysym - 0xFFBE));
    for (const auto& k : named_keys)
        if (k.keysym == keysym) return k.vk;
    return std::nullopt;
}

bool is_extended_key(std::uint32_t keysym, std::uint16_t code) {
    if (keysym == 0xFF8D) return true;                       // KP_Enter
    if (keysym >= 0xFF95 && keysym <= 0xFF9F) return false;  // the keypad's navigation keys
    switch (code) {
        case vk::prior:
        case vk::next:
        case vk::end:
        case vk::home:
        case vk::left:
        case vk::up:
        case vk::right:
        case vk::down:
        case vk::snapshot:
        case vk::insert:
        case vk::delete_:
        case vk::lwin:
        case vk::rwin:
        case vk::apps:
        case vk::divide:
        case vk::numlock:
        case vk::rcontrol:
        case vk::rmenu:
            return true;
        default:
            return false;
    }
}

std::vector<std::uint16_t> held_shift_keys(const HeldModifiers& held) {
    std::vector<std::uint16_t> keys;
    for (const auto& [keysym, code] : held)
        if (code == vk::lshift || code == vk::rshift) keys.push_back(code);
    return keys;
}

bool modifier_held(const HeldModifiers& held) {
    return std::any_of(held.begin(), held.end(), [](const auto& entry) {
        const auto& [keysym, code] = entry;
        return code != vk::lshift && code != vk::rshift && keysym != altgraph;
    });
}

KeyRecord InputInjection::key_input(std::uint16_t code, bool extended, std::uint32_t flags) {
    const std::uint16_t scan = layout_.scan_code(code, layout_.foreground_layout());
    if (extended || has_prefix(scan)) flags |= key_flag::extended;
    return KeyRecord{code, static_cast<std::uint16_t>(scan & 0xFF), flags};
}

void InputInjection::type_with_modifiers(std::uint16_t code, bool extended, std::uint8_t shift_fix,
                                         std::vector<platform::InputRecord> before) {
    std::vector<platform::InputRecord> batch = std::move(before);
    // Right Shift carries the extended flag in these records whatever its scan code says.
    auto shift_record = [&](std::uint16_t shift, std::uint32_t flags) {
        return key_input(shift, shift == vk::rshift, flags);
    };
    if (shift_fix == 1) {
        batch.push_back(shift_record(vk::lshift, 0));
        batch.push_back(key_input(code, extended));
        batch.push_back(shift_record(vk::lshift, key_flag::key_up));
    } else if (shift_fix == 2) {
        const auto shifts = held_shift_keys(state_.held_modifiers);
        for (auto s : shifts) batch.push_back(shift_record(s, key_flag::key_up));
        batch.push_back(key_input(code, extended));
        for (auto s : shifts) batch.push_back(shift_record(s, 0));
    } else {
        batch.push_back(key_input(code, extended));
    }
    send_inputs(batch);
}

std::optional<std::uint8_t> InputInjection::shift_state_for_char(std::span<const std::uint8_t> candidates,
                                                                 std::uint16_t code, platform::LayoutId layout,
                                                                 char16_t wanted) {
    for (auto s : candidates) {
        const std::u16string typed = layout_.typed_with_caps_lock(code, s == 1, layout);
        if (typed.size() == 1 && typed[0] == wanted) return s;
    }
    return std::nullopt;
}

void InputInjection::type_unicode(char32_t cp, std::vector<platform::InputRecord> before) {
    std::vector<platform::InputRecord> batch = std::move(before);
    for (char16_t unit : utf16(cp)) {
        batch.push_back(KeyRecord{0, unit, key_flag::unicode});
        batch.push_back(KeyRecord{0, unit, key_flag::unicode | key_flag::key_up});
    }
    send_inputs(batch);
}

// The viewer's AltGraph is right Alt here. On a layout without AltGr a character typed
// while it is down comes as a system key (Alt+@: a menu shortcut, nothing typed), so right
// Alt is let go before the first character and stays up until the viewer lets go of
// AltGraph. Right Alt's release straight after its press would open the window's menu; an
// unassigned key pressed in between keeps it closed.
std::vector<platform::InputRecord> InputInjection::let_go_of_altgraph() {
    auto held = state_.held_modifiers.find(altgraph);
    if (held == state_.held_modifiers.end() || held->second == 0) return {};
    held->second = 0;
    return {key_input(vk::menu_mask, false), key_input(vk::menu_mask, false, key_flag::key_up),
            key_input(vk::rmenu, true, key_flag::key_up)};
}

void InputInjection::inject_key(std::uint32_t keysym, bool down) {
    if (auto code = modifier_vk(keysym)) {
        const bool extended = is_extended_key(keysym, *code);
        auto held = state_.held_modifiers.find(keysym);
        if (down) {
            if (held != state_.held_modifiers.end()) return;  // modifiers do not repeat
            state_.held_modifiers.emplace(keysym, *code);
            send_one(key_input(*code, extended));
        } else {
            if (held == state_.held_modifiers.end()) return;
            const bool let_go = held->second == 0;  // already up on the desktop
            state_.held_modifiers.erase(held);
            if (!let_go) send_one(key_input(*code, extended, key_flag::key_up));
        }
        return;
    }

    auto pressed = state_.pressed_keys.find(keysym);
    if (!down) {
        // A key typed as Unicode input was released at its press already.
        if (pressed == state_.pressed_keys.end()) return;
        const PressedKey key = pressed->second;
        state_.pressed_keys.erase(pressed);
        send_one(key_input(key.vk, key.extended, key_flag::key_up));
        return;
    }
    if (pressed != state_.pressed_keys.end()) {  // the browser's auto-repeat
        const PressedKey key = pressed->second;
        type_with_modifiers(key.vk, key.extended, key.shift_fix);
        return;
    }
    if (auto code = named_key_vk(keysym)) {
        const bool extended = is_extended_key(keysym, *code);
        state_.pressed_keys[keysym] = PressedKey{*code, extended, 0};
        send_one(key_input(*code, extended));
        return;
    }

    // A character.
    const char32_t cp = keysym < 0x01000000 ? keysym : keysym - 0x01000000;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return;
    const bool cmd = modifier_held(state_.held_modifiers);
    std::vector<platform::InputRecord> before;
    if (!cmd) before = let_go_of_altgraph();
    if (cp > 0xFFFF) return type_unicode(cp, std::move(before));

    const platform::LayoutId layout = layout_.foreground_layout();
    const std::uint16_t h = layout_.key_for_char(static_cast<char16_t>(cp), layout);
    const auto code = static_cast<std::uint16_t>(h & 0xFF);
    std::uint8_t shift_state = static_cast<std::uint8_t>(h >> 8);
    if (h == platform::no_key || (shift_state >= 2 && !cmd)) return type_unicode(cp, std::move(before));

    if (!cmd && layout_.caps_lock_on()) {
        const std::uint8_t plain = shift_state & 1;
        const std::array<std::uint8_t, 2> candidates{plain, static_cast<std::uint8_t>(plain ^ 1)};
        auto found = shift_state_for_char(candidates, code, layout, static_cast<char16_t>(cp));
        if (!found) return type_unicode(cp, std::move(before));
        shift_state = *found;
    }

    const std::size_t shifts_held = held_shift_keys(state_.held_modifiers).size();
    std::uint8_t shift_fix = 0;
    if (shift_state & 1) {
        if (!cmd && shifts_held == 0) shift_fix = 1;
    } else {
        if (!cmd && shifts_held > 0) shift_fix = 2;
    }
    state_.pressed_keys[keysym] = PressedKey{code, false, shift_fix};
    type_with_modifiers(code, false, shift_fix, std::move(before));
}

}  // namespace pylk::input
