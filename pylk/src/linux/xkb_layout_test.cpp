#include "linux/xkb_layout.h"

#include "platform/keyboard_layout.h"
#include "platform/virtual_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace pylk::x11 {
namespace {

namespace vk = platform::vk;

// A keymap compiled from the system's layout files, as setxkbmap would load it.
std::unique_ptr<XkbLayoutTable> layout_table(const char* layouts) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_rule_names names{"evdev", "pc105", layouts, "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    if (!keymap) return nullptr;
    auto table = std::make_unique<XkbLayoutTable>(keymap);
    xkb_keymap_unref(keymap);
    return table;
}

struct CharCase {
    char16_t ch;
    std::uint16_t answer;
};

TEST(XkbLayout, WhichKeyTypesACharacter) {
    auto us = layout_table("us");
    auto de = layout_table("de");
    ASSERT_TRUE(us && de) << "the XKB layout files are missing (xkb-data)";
    const CharCase us_cases[] = {
        {u'a', 'A'},
        {u'A', 0x100 | 'A'},
        {u'1', '1'},
        {u'!', 0x100 | '1'},
        {u' ', vk::space},
        {u'`', vk::oem_3},
        {u'~', 0x100 | vk::oem_3},
        {u'/', vk::oem_2},
        {u'*', 0x100 | '8'},
        {u'\r', vk::return_},
        {u'é', platform::no_key},
        {u'€', platform::no_key},
    };
    for (const auto& c : us_cases) EXPECT_EQ(us->key_for_char(c.ch, 0), c.answer) << "US " << int(c.ch);
    const CharCase de_cases[] = {
        {u'y', 'Y'},
        {u'z', 'Z'},
        {u'Z', 0x100 | 'Z'},
        {u'{', 0x600 | '7'},
        {u'@', 0x600 | 'Q'},
        {u'€', 0x600 | 'E'},
        {u'ä', vk::oem_7},
        {u'Ä', 0x100 | vk::oem_7},
        {u'ß', vk::oem_minus},
        {u'?', 0x100 | vk::oem_minus},
        {u'\\', 0x600 | vk::oem_minus},
        {u'|', 0x600 | vk::oem_102},
        {u'<', vk::oem_102},
        {u'/', 0x100 | '7'},
        {u'°', 0x100 | vk::oem_3},
        {u'^', platform::no_key},  // a dead key types nothing by itself
    };
    for (const auto& c : de_cases) EXPECT_EQ(de->key_for_char(c.ch, 0), c.answer) << "German " << int(c.ch);
}

TEST(XkbLayout, KeysAndScanCodesFollowThePosition) {
    auto us = layout_table("us");
    auto de = layout_table("de");
    ASSERT_TRUE(us && de);
    EXPECT_EQ(us->scan_code('Y', 0), 0x15);
    EXPECT_EQ(de->scan_code('Y', 0), 0x2C);
    EXPECT_EQ(de->scan_code('Z', 0), 0x15);
    EXPECT_EQ(us->scan_code(vk::lshift, 0), 0x2A);
    EXPECT_EQ(us->scan_code(vk::rcontrol, 0), 0xE01D);
    EXPECT_EQ(us->scan_code(vk::f24, 0), 0x76);
    EXPECT_EQ(us->scan_code(0x07, 0), 0) << "no such key";

    // evdev keycodes: the main Enter is 36, the keypad's 104; AD06 is 29, AB01 52.
    EXPECT_EQ(us->keycode_for(vk::return_, false, 0), 36u);
    EXPECT_EQ(us->keycode_for(vk::return_, true, 0), 104u);
    EXPECT_EQ(us->keycode_for('Y', false, 0), 29u);
    EXPECT_EQ(de->keycode_for('Y', false, 0), 52u);
    EXPECT_EQ(us->keycode_for(vk::shift, false, 0), us->keycode_for(vk::lshift, false, 0));
    EXPECT_EQ(us->keycode_for(vk::clear, false, 0), us->keycode_for(vk::numpad0 + 5, false, 0));
    EXPECT_EQ(us->keycode_for(vk::media_play_pause, false, 0), 172u);
    EXPECT_EQ(us->keycode_for(vk::f1 + 12, false, 0), 191u) << "F13";
    EXPECT_EQ(us->keycode_for(0xFF, false, 0), std::nullopt);
    EXPECT_FALSE(us->unused_keycodes().empty());
}

TEST(XkbLayout, WhatAKeyTypesWithCapsLock) {
    auto us = layout_table("us");
    auto de = layout_table("de");
    ASSERT_TRUE(us && de);
    EXPECT_EQ(us->typed_with_caps_lock('A', false, 0), u"A");
    EXPECT_EQ(us->typed_with_caps_lock('A', true, 0), u"a");
    EXPECT_EQ(us->typed_with_caps_lock('1', false, 0), u"1");
    EXPECT_EQ(us->typed_with_caps_lock('1', true, 0), u"!");
    EXPECT_EQ(de->typed_with_caps_lock(vk::oem_7, false, 0), u"Ä");
    EXPECT_EQ(de->typed_with_caps_lock(vk::oem_7, true, 0), u"ä");
    EXPECT_EQ(de->typed_with_caps_lock(0x07, false, 0), u"") << "not a key of this layout";
    EXPECT_EQ(de->typed_with_caps_lock(vk::oem_3, false, 0), u"") << "a dead key";
}

TEST(XkbLayout, EachGroupAnswersForItself) {
    auto both = layout_table("us,de");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->key_for_char(u'y', 0), 'Y');
    EXPECT_EQ(both->scan_code('Y', 0), 0x15);
    EXPECT_EQ(both->scan_code('Y', 1), 0x2C);
    EXPECT_EQ(both->key_for_char(u'ä', 1), vk::oem_7);
    EXPECT_EQ(both->key_for_char(u'ä', 0), platform::no_key);
    EXPECT_EQ(both->scan_code('Y', 2), 0x15) << "groups wrap around";
}

TEST(XkbLayout, EveryKeyOfTheTypingBlockGetsItsOwnCode) {
    for (const char* name : {"us", "de", "fr", "ru", "ch", "gb", "us(dvorak)"}) {
        SCOPED_TRACE(name);
        auto table = layout_table(name);
        ASSERT_TRUE(table);
        std::set<xkb_keycode_t> seen;
        for (int code = 1; code < 256; ++code) {
            if (auto key = table->keycode_for(static_cast<std::uint16_t>(code), false, 0)) {
                if (code == vk::clear || code == vk::numpad0 + 5 || (code >= vk::shift && code <= vk::menu)) continue;
                EXPECT_TRUE(seen.insert(*key).second) << "keycode " << *key << " twice, at vk " << code;
            }
        }
        for (char c = 'A'; c <= 'Z'; ++c) EXPECT_TRUE(table->keycode_for(c, false, 0)) << c;
    }
}

}  // namespace
}  // namespace pylk::x11
