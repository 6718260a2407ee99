#include "linux/xkb_layout.h"

#include "platform/keyboard_layout.h"
#include "platform/virtual_keys.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

namespace pylk::x11 {
namespace {

namespace vk = platform::vk;

// Keys whose virtual key never changes with the layout, by XKB key name, with the
// scan code Windows gives them.
struct FixedKey {
    const char* name;
    std::uint16_t vk;
    std::uint16_t scan;
};
constexpr FixedKey fixed_keys[] = {
    {"ESC", vk::escape, 0x01},      {"BKSP", vk::back, 0x0E},       {"TAB", vk::tab, 0x0F},
    {"RTRN", vk::return_, 0x1C},    {"CAPS", vk::capital, 0x3A},    {"LFSH", vk::lshift, 0x2A},
    {"RTSH", vk::rshift, 0x36},     {"LCTL", vk::lcontrol, 0x1D},   {"RCTL", vk::rcontrol, 0xE01D},
    {"LALT", vk::lmenu, 0x38},      {"RALT", vk::rmenu, 0xE038},    {"LWIN", vk::lwin, 0xE05B},
    {"RWIN", vk::rwin, 0xE05C},     {"COMP", vk::apps, 0xE05D},     {"SPCE", vk::space, 0x39},
    {"PRSC", vk::snapshot, 0xE037}, {"SCLK", vk::scroll, 0x46},     {"PAUS", vk::pause, 0xE11D},
    {"INS", vk::insert, 0xE052},    {"DELE", vk::delete_, 0xE053},  {"HOME", vk::home, 0xE047},
    {"END", vk::end, 0xE04F},       {"PGUP", vk::prior, 0xE049},    {"PGDN", vk::next, 0xE051},
    {"UP", vk::up, 0xE048},         {"LEFT", vk::left, 0xE04B},     {"DOWN", vk::down, 0xE050},
    {"RGHT", vk::right, 0xE04D},    {"NMLK", vk::numlock, 0x45},    {"KPDV", vk::divide, 0xE035},
    {"KPMU", vk::multiply, 0x37},   {"KPSU", vk::subtract, 0x4A},   {"KPAD", vk::add, 0x4E},
    {"KPDL", vk::decimal, 0x53},    {"KP0", vk::numpad0, 0x52},     {"KP1", vk::numpad0 + 1, 0x4F},
    {"KP2", vk::numpad0 + 2, 0x50}, {"KP3", vk::numpad0 + 3, 0x51}, {"KP4", vk::numpad0 + 4, 0x4B},
    {"KP5", vk::numpad0 + 5, 0x4C}, {"KP6", vk::numpad0 + 6, 0x4D}, {"KP7", vk::numpad0 + 7, 0x47},
    {"KP8", vk::numpad0 + 8, 0x48}, {"KP9", vk::numpad0 + 9, 0x49},
};
// The keypad's middle key is also Clear (its navigation meaning).
constexpr const char* clear_key = "KP5";
constexpr const char* keypad_enter_key = "KPEN";
constexpr std::uint16_t keypad_enter_scan = 0xE01C;

constexpr std::array<std::uint16_t, 24> function_scans{0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42,
                                                       0x43, 0x44, 0x57, 0x58, 0x64, 0x65, 0x66, 0x67,
                                                       0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x76};

// Media keys have no fixed position; they are found by what they type.
struct MediaKey {
    xkb_keysym_t keysym;
    std::uint16_t vk;
    std::uint16_t scan;
};
constexpr MediaKey media_keys[] = {
    {0x1008FF12, vk::volume_mute, 0xE020},      {0x1008FF11, vk::volume_down, 0xE02E},
    {0x1008FF13, vk::volume_up, 0xE030},        {0x1008FF14, vk::media_play_pause, 0xE022},
    {0x1008FF15, vk::media_stop, 0xE024},       {0x1008FF16, vk::media_prev_track, 0xE010},
    {0x1008FF17, vk::media_next_track, 0xE019},
};

// The typing block: where a key sits decides its scan code and, for punctuation,
// its virtual key; `letter` is the US letter or digit at that place.
struct TypingKey {
    const char* name;
    std::uint16_t scan;
    char letter;        // 0: a punctuation key
    std::uint16_t oem;  // its virtual key when it types punctuation
};
constexpr TypingKey typing_keys[] = {
    {"TLDE", 0x29, 0, vk::oem_3},     {"AE01", 0x02, '1', 0},
    {"AE02", 0x03, '2', 0},           {"AE03", 0x04, '3', 0},
    {"AE04", 0x05, '4', 0},           {"AE05", 0x06, '5', 0},
    {"AE06", 0x07, '6', 0},           {"AE07", 0x08, '7', 0},
    {"AE08", 0x09, '8', 0},           {"AE09", 0x0A, '9', 0},
    {"AE10", 0x0B, '0', 0},           {"AE11", 0x0C, 0, vk::oem_minus},
    {"AE12", 0x0D, 0, vk::oem_plus},  {"AD01", 0x10, 'Q', 0},
    {"AD02", 0x11, 'W', 0},           {"AD03", 0x12, 'E', 0},
    {"AD04", 0x13, 'R', 0},           {"AD05", 0x14, 'T', 0},
    {"AD06", 0x15, 'Y', 0},           {"AD07", 0x16, 'U', 0},
    {"AD08", 0x17, 'I', 0},           {"AD09", 0x18, 'O', 0},
    {"AD10", 0x19, 'P', 0},           {"AD11", 0x1A, 0, vk::oem_4},
    {"AD12", 0x1B, 0, vk::oem_6},     {"AC01", 0x1E, 'A', 0},
    {"AC02", 0x1F, 'S', 0},           {"AC03", 0x20, 'D', 0},
    {"AC04", 0x21, 'F', 0},           {"AC05", 0x22, 'G', 0},
    {"AC06", 0x23, 'H', 0},           {"AC07", 0x24, 'J', 0},
    {"AC08", 0x25, 'K', 0},           {"AC09", 0x26, 'L', 0},
    {"AC10", 0x27, 0, vk::oem_1},     {"AC11", 0x28, 0, vk::oem_7},
    {"BKSL", 0x2B, 0, vk::oem_5},     {"AB01", 0x2C, 'Z', 0},
    {"AB02", 0x2D, 'X', 0},           {"AB03", 0x2E, 'C', 0},
    {"AB04", 0x2F, 'V', 0},           {"AB05", 0x30, 'B', 0},
    {"AB06", 0x31, 'N', 0},           {"AB07", 0x32, 'M', 0},
    {"AB08", 0x33, 0, vk::oem_comma}, {"AB09", 0x34, 0, vk::oem_period},
    {"AB10", 0x35, 0, vk::oem_2},     {"LSGT", 0x56, 0, vk::oem_102},
};
// Further codes for punctuation keys whose place is taken by a letter of the layout.
constexpr std::uint16_t spare_oem_codes[] = {0xDF, 0xE1, 0xE3, 0xE4, 0x92, 0x93, 0x94, 0x95, 0x96};

bool is_latin_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::u16string utf16_of(char32_t cp) {
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {};
    if (cp <= 0xFFFF) return std::u16string(1, static_cast<char16_t>(cp));
    cp -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

XkbLayoutTable::XkbLayoutTable(xkb_keymap* keymap) : keymap_(xkb_keymap_ref(keymap)), probe_(xkb_state_new(keymap)) {}

XkbLayoutTable::~XkbLayoutTable() {
    xkb_state_unref(probe_);
    xkb_keymap_unref(keymap_);
}

xkb_layout_index_t XkbLayoutTable::wrap(std::uint32_t group) const {
    const xkb_layout_index_t n = xkb_keymap_num_layouts(keymap_);
    return n == 0 ? 0 : group % n;
}

xkb_mod_mask_t XkbLayoutTable::mod_mask(const char* name) const {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, name);
    return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
}

std::optional<std::uint8_t> XkbLayoutTable::shift_state(xkb_keycode_t key, xkb_layout_index_t layout,
                                                        xkb_level_index_t level) const {
    if (level == 0) return 0;
    const xkb_mod_mask_t shift = mod_mask("Shift"), control = mod_mask("Control"), alt = mod_mask("Mod1"),
                         level3 = mod_mask("Mod5");
    std::array<xkb_mod_mask_t, 16> masks{};
    const std::size_t n = xkb_keymap_key_get_mods_for_level(keymap_, key, layout, level, masks.data(), masks.size());
    std::optional<std::uint8_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const xkb_mod_mask_t m = masks[i];
        if (m & ~(shift | control | alt | level3)) continue;  // Caps Lock, Num Lock and the like
        std::uint8_t state = 0;
        if (m & shift) state |= 1;
        if (m & control) state |= 2;
        if (m & alt) state |= 4;
        if (m & level3) state |= 6;  // AltGr is Ctrl+Alt to Windows
        if (!best || state < *best) best = state;
    }
    return best;
}

XkbLayoutTable::Group XkbLayoutTable::build(xkb_layout_index_t layout) const {
    Group g;
    auto first_keysym = [&](xkb_keycode_t key) -> xkb_keysym_t {
        if (xkb_keymap_num_layouts_for_key(keymap_, key) == 0) return XKB_KEY_NoSymbol;
        const xkb_layout_index_t l = layout % xkb_keymap_num_layouts_for_key(keymap_, key);
        const xkb_keysym_t* syms = nullptr;
        return xkb_keymap_key_get_syms_by_level(keymap_, key, l, 0, &syms) > 0 ? syms[0] : XKB_KEY_NoSymbol;
    };
    std::set<std::uint16_t> taken;
    auto add = [&](xkb_keycode_t code, std::uint16_t code_vk, std::uint16_t scan, bool types) {
        g.keys.push_back({code, code_vk, scan, types});
        g.by_vk.emplace(code_vk, code);  // the first key wins
        taken.insert(code_vk);
    };

    for (const auto& f : fixed_keys) {
        const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, f.name);
        if (code == XKB_KEYCODE_INVALID) continue;
        const bool types =
            f.vk == vk::space || f.vk == vk::tab || f.vk == vk::return_ || f.vk == vk::back || f.vk == vk::escape;
        add(code, f.vk, f.scan, types);
    }
    if (auto code = xkb_keymap_key_by_name(keymap_, clear_key); code != XKB_KEYCODE_INVALID)
        g.by_vk.emplace(vk::clear, code);
    if (auto code = xkb_keymap_key_by_name(keymap_, keypad_enter_key); code != XKB_KEYCODE_INVALID) {
        g.keypad_enter = code;
        g.keys.push_back({code, vk::return_, keypad_enter_scan, false});
    }
    for (int f = 0; f < 24; ++f) {
        char name[5];
        std::snprintf(name, sizeof name, "FK%02d", f + 1);
        const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, name);
        if (code != XKB_KEYCODE_INVALID) add(code, static_cast<std::uint16_t>(vk::f1 + f), function_scans[f], false);
    }

    // Letters and digits first, by what the key types, so that punctuation never takes their codes.
    std::vector<const TypingKey*> punctuation;
    for (const auto& t : typing_keys) {
        const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, t.name);
        if (code == XKB_KEYCODE_INVALID || first_keysym(code) == XKB_KEY_NoSymbol) continue;
        const char32_t c = xkb_keysym_to_utf32(xkb_keysym_to_lower(first_keysym(code)));
        std::uint16_t code_vk = 0;
        if (is_latin_letter(c)) code_vk = static_cast<std::uint16_t>(c - 'a' + 'A');
        else if (t.letter >= '0' && t.letter <= '9') code_vk = static_cast<std::uint16_t>(t.letter);
        if (code_vk == 0 || taken.contains(code_vk)) {
            punctuation.push_back(&t);
            continue;
        }
        add(code, code_vk, t.scan, true);
    }
    // Then the rest: a letter place whose key types another script keeps its US letter.
    std::size_t next_spare = 0;
    for (const TypingKey* t : punctuation) {
        const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, t->name);
        const char32_t c = xkb_keysym_to_utf32(first_keysym(code));
        std::uint16_t code_vk = t->oem;
        if (t->letter && t->letter > '9' && c > 0x7F) code_vk = static_cast<std::uint16_t>(t->letter);
        if (code_vk == 0 || taken.contains(code_vk)) {
            while (next_spare < std::size(spare_oem_codes) && taken.contains(spare_oem_codes[next_spare])) ++next_spare;
            if (next_spare == std::size(spare_oem_codes)) continue;
            code_vk = spare_oem_codes[next_spare];
        }
        add(code, code_vk, t->scan, true);
    }

    std::set<xkb_keycode_t> placed;
    for (const auto& k : g.keys) placed.insert(k.code);
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
    for (const auto& m : media_keys) {
        for (xkb_keycode_t code = min; code <= max; ++code) {
            if (!placed.contains(code) && first_keysym(code) == m.keysym) {
                add(code, m.vk, m.scan, false);
                break;
            }
        }
    }
    std::sort(g.keys.begin(), g.keys.end(), [](const Key& a, const Key& b) { return a.code < b.code; });
    return g;
}

XkbLayoutTable::Group& XkbLayoutTable::group(std::uint32_t index) {
    const xkb_layout_index_t layout = wrap(index);
    auto it = groups_.find(layout);
    if (it == groups_.end()) it = groups_.emplace(layout, build(layout)).first;
    return it->second;
}

std::uint16_t XkbLayoutTable::key_for_char(char16_t ch, std::uint32_t index) {
    if (ch == 0 || (ch >= 0xD800 && ch <= 0xDFFF)) return platform::no_key;
    const xkb_layout_index_t layout = wrap(index);
    const Group& g = group(index);
    // The fewest modifiers win; among equals, the lowest keycode.
    std::optional<std::uint16_t> best;
    std::uint8_t best_state = 0xFF;
    for (const auto& k : g.keys) {
        if (!k.types_characters) continue;
        const xkb_layout_index_t n = xkb_keymap_num_layouts_for_key(keymap_, k.code);
        if (n == 0) continue;
        const xkb_layout_index_t l = layout % n;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, k.code, l);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap_, k.code, l, level, &syms) != 1) continue;
            if (xkb_keysym_to_utf32(syms[0]) != ch) continue;
            auto state = shift_state(k.code, l, level);
            if (state && *state < best_state) {
                best_state = *state;
                best = static_cast<std::uint16_t>(*state << 8 | k.vk);
            }
        }
    }
    return best.value_or(platform::no_key);
}

std::uint16_t XkbLayoutTable::scan_code(std::uint16_t code_vk, std::uint32_t index) {
    const Group& g = group(index);
    auto it = g.by_vk.find(code_vk);
    if (it == g.by_vk.end()) return 0;
    for (const auto& k : g.keys)
        if (k.code == it->second && k.vk == code_vk) return k.scan;
    return 0;
}

std::u16string XkbLayoutTable::typed_with_caps_lock(std::uint16_t code_vk, bool shift, std::uint32_t index) {
    const auto code = keycode_for(code_vk, false, index);
    if (!code) return {};
    xkb_state_update_mask(probe_, shift ? mod_mask("Shift") : 0, 0, mod_mask("Lock"), 0, 0, wrap(index));
    return utf16_of(xkb_state_key_get_utf32(probe_, *code));
}

std::optional<xkb_keycode_t> XkbLayoutTable::keycode_for(std::uint16_t code_vk, bool extended, std::uint32_t index) {
    Group& g = group(index);
    if (code_vk == vk::return_ && extended && g.keypad_enter) return g.keypad_enter;
    // The generic modifier codes stand for their left keys.
    if (code_vk == vk::shift) code_vk = vk::lshift;
    else if (code_vk == vk::control) code_vk = vk::lcontrol;
    else if (code_vk == vk::menu) code_vk = vk::lmenu;
    auto it = g.by_vk.find(code_vk);
    if (it == g.by_vk.end()) return std::nullopt;
    return it->second;
}

std::vector<xkb_keycode_t> XkbLayoutTable::unused_keycodes() const {
    std::vector<xkb_keycode_t> codes;
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
    for (xkb_keycode_t code = max; code >= min && code >= 8; --code)
        if (keysyms(code).empty()) codes.push_back(code);
    return codes;
}

std::vector<xkb_keysym_t> XkbLayoutTable::keysyms(xkb_keycode_t key) const {
    std::vector<xkb_keysym_t> all;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, key);
    for (xkb_layout_index_t l = 0; l < layouts; ++l) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, key, l);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap_, key, l, level, &syms);
            all.insert(all.end(), syms, syms + std::max(n, 0));
        }
    }
    return all;
}

}  // namespace pylk::x11
