#include "input/fake_platform.h"
#include "input/injection.h"
#include "platform/virtual_keys.h"

#include <gtest/gtest.h>

namespace pylk::input {
namespace {

using platform::InputRecord;
using platform::KeyRecord;
using testing::key;
using testing::key_up;
using testing::LayoutModel;
namespace vk = platform::vk;
constexpr std::uint32_t ext = platform::key_flag::extended;
constexpr std::uint32_t uni = platform::key_flag::unicode;

const KeyRecord lshift = key(vk::lshift, 0x2A), lshift_up = key_up(vk::lshift, 0x2A);
const KeyRecord rshift = key(vk::rshift, 0x36, ext), rshift_up = key_up(vk::rshift, 0x36, ext);
const KeyRecord mask = key(vk::menu_mask, 0), mask_up = key_up(vk::menu_mask, 0);
KeyRecord unicode(char16_t unit) { return {0, unit, uni}; }
KeyRecord unicode_up(char16_t unit) { return {0, unit, uni | platform::key_flag::key_up}; }

struct Press {
    std::uint32_t keysym;
    bool down = true;
};
Press up(std::uint32_t keysym) { return {keysym, false}; }

struct KeyCase {
    const char* name;
    platform::LayoutId layout;
    bool caps_lock;
    std::vector<Press> before;  // sent first; their records are not checked
    std::vector<Press> presses;
    std::vector<InputRecord> records;
};

// The injection over a recording injector and the layout model.
struct Typist {
    testing::RecordingInjector injector;
    LayoutModel layout;
    StreamOrigin origin;
    InputInjection injection{injector, layout, origin, InputState{}};
};

void check(const std::vector<KeyCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Typist t;
        t.layout.current = c.layout;
        t.layout.caps_lock = c.caps_lock;
        for (auto p : c.before) t.injection.inject_key(p.keysym, p.down);
        t.injector.clear();
        for (auto p : c.presses) t.injection.inject_key(p.keysym, p.down);
        EXPECT_EQ(t.injector.records(), c.records);
    }
}

TEST(Keyboard, ShiftIsAdjustedSoThatTheLayoutTypesTheCharacter) {
    check({
        {"capital A presses Shift around its key-down; its release is the key-up alone",
         LayoutModel::us,
         false,
         {},
         {{0x41}, up(0x41)},
         {lshift, key('A', 0x1E), lshift_up, key_up('A', 0x1E)}},
        {"with Shift_L held, only the key", LayoutModel::us, false, {{0xFFE1}}, {{0x41}}, {key('A', 0x1E)}},
        {"small a with Shift held releases Shift around it",
         LayoutModel::us,
         false,
         {{0xFFE1}},
         {{0x61}},
         {lshift_up, key('A', 0x1E), lshift}},
        {"Shift_R carries the extended flag in the fix",
         LayoutModel::us,
         false,
         {{0xFFE2}},
         {{0x61}},
         {rshift_up, key('A', 0x1E), rshift}},
        {"both Shift keys held",
         LayoutModel::us,
         false,
         {{0xFFE1}, {0xFFE2}},
         {{0x31}},
         {lshift_up, rshift_up, key('1', 0x02), lshift, rshift}},
        {"a shifted symbol", LayoutModel::us, false, {}, {{0x40}}, {lshift, key('2', 0x03), lshift_up}},
        {"German: y and z swap keys", LayoutModel::de, false, {}, {{0x79}, {0x7A}}, {key('Y', 0x2C), key('Z', 0x15)}},
        {"German: an umlaut is a key of its own", LayoutModel::de, false, {}, {{0xE4}}, {key(vk::oem_7, 0x28)}},
        {"German: the paragraph sign is Shift+3",
         LayoutModel::de,
         false,
         {},
         {{0xA7}},
         {lshift, key('3', 0x04), lshift_up}},
    });
}

TEST(Keyboard, CapsLockIsTakenIntoAccount) {
    check({
        {"small a with Caps Lock is Shift+A", LayoutModel::us, true, {}, {{0x61}}, {lshift, key('A', 0x1E), lshift_up}},
        {"capital A with Caps Lock is the key alone", LayoutModel::us, true, {}, {{0x41}}, {key('A', 0x1E)}},
        {"digits are not affected", LayoutModel::us, true, {}, {{0x31}}, {key('1', 0x02)}},
        {"shifted symbols are not affected",
         LayoutModel::de,
         true,
         {},
         {{0x3F}},
         {lshift, key(vk::oem_4, 0x0C), lshift_up}},
        {"German umlaut with Caps Lock",
         LayoutModel::de,
         true,
         {},
         {{0xE4}, {0xC4}},
         {lshift, key(vk::oem_7, 0x28), lshift_up, key(vk::oem_7, 0x28)}},
        {"Control_L held: c is the C key alone, Caps Lock or not",
         LayoutModel::us,
         true,
         {{0xFFE3}},
         {{0x63}},
         {key('C', 0x2E)}},
    });
}

TEST(Keyboard, CapsLockWithAKeyThatCannotGiveTheCharacterFallsBackToUnicode) {
    testing::RecordingInjector injector;
    LayoutModel layout;
    layout.caps_lock = true;
    layout.caps_overrides[{'A', false}] = u"";
    layout.caps_overrides[{'A', true}] = u"\u00C5";
    StreamOrigin origin;
    InputInjection injection(injector, layout, origin, InputState{});
    injection.inject_key(0x61, true);
    injection.inject_key(0x61, false);
    EXPECT_EQ(injector.records(), (std::vector<InputRecord>{unicode(u'a'), unicode_up(u'a')}));
}

TEST(Keyboard, CommandModifiersSendThePlainKey) {
    check({
        {"Ctrl+C",
         LayoutModel::us,
         false,
         {},
         {{0xFFE3}, {0x63}, up(0x63), up(0xFFE3)},
         {key(vk::lcontrol, 0x1D), key('C', 0x2E), key_up('C', 0x2E), key_up(vk::lcontrol, 0x1D)}},
        {"Ctrl+Shift+C sends no Shift fix", LayoutModel::us, false, {{0xFFE3}, {0xFFE1}}, {{0x43}}, {key('C', 0x2E)}},
        {"Ctrl with a capital letter and no Shift held adds no Shift",
         LayoutModel::us,
         false,
         {{0xFFE3}},
         {{0x43}},
         {key('C', 0x2E)}},
        {"AltGraph alone is no command modifier: the AltGr character goes as Unicode, right Alt let go first",
         LayoutModel::de,
         false,
         {},
         {{0xFE03}, {0x7B}, up(0x7B)},
         {key(vk::rmenu, 0x38, ext), mask, mask_up, key_up(vk::rmenu, 0x38, ext), unicode(u'{'), unicode_up(u'{')}},
        {"Alt_R is one, although it sends the same key",
         LayoutModel::de,
         false,
         {},
         {{0xFFEA}, {0x7B}},
         {key(vk::rmenu, 0x38, ext), key('7', 0x08)}},
        {"Win+E", LayoutModel::us, false, {}, {{0xFFEB}, {0x65}}, {key(vk::lwin, 0x5B, ext), key('E', 0x12)}},
        {"Ctrl with a character the layout lacks still goes as Unicode",
         LayoutModel::us,
         false,
         {{0xFFE3}},
         {{0xE9}},
         {unicode(0xE9), unicode_up(0xE9)}},
    });
}

// Right Alt held while a character is typed makes it a system key on a layout without AltGr:
// for the viewer's AltGraph it is let go once, before the first character.
TEST(Keyboard, TheViewersAltGraphIsLetGoForItsCharacters) {
    const KeyRecord rmenu = key(vk::rmenu, 0x38, ext), rmenu_up = key_up(vk::rmenu, 0x38, ext);
    check({
        {"a character of the layout: right Alt let go, then the key with its Shift",
         LayoutModel::us,
         false,
         {},
         {{0xFE03}, {0x7C}, up(0x7C), up(0xFE03)},
         {rmenu, mask, mask_up, rmenu_up, lshift, key(vk::oem_5, 0x2B), lshift_up, key_up(vk::oem_5, 0x2B)}},
        {"once: the next character and the release of AltGraph send nothing more",
         LayoutModel::de,
         false,
         {{0xFE03}, {0x40}, up(0x40)},
         {{0x010020AC}, up(0x010020AC), up(0xFE03)},
         {unicode(0x20AC), unicode_up(0x20AC)}},
        {"above U+FFFF too",
         LayoutModel::us,
         false,
         {{0xFE03}},
         {{0x0101F600}},
         {mask, mask_up, rmenu_up, unicode(0xD83D), unicode_up(0xD83D), unicode(0xDE00), unicode_up(0xDE00)}},
        {"pressed again, it is right Alt again",
         LayoutModel::de,
         false,
         {{0xFE03}, {0x40}, up(0x40), up(0xFE03)},
         {{0xFE03}, up(0xFE03)},
         {rmenu, rmenu_up}},
        {"named keys leave it down",
         LayoutModel::us,
         false,
         {{0xFE03}},
         {{0xFF51}, up(0xFF51)},
         {key(vk::left, 0x4B, ext), key_up(vk::left, 0x4B, ext)}},
        {"with Ctrl held (a Windows browser sends Control_L with AltGraph) the keys go as they are",
         LayoutModel::de,
         false,
         {{0xFFE3}, {0xFE03}},
         {{0x40}},
         {key('Q', 0x10)}},
    });

    // Release-all has nothing left to send for it either.
    Typist t;
    t.injection.inject_key(0xFE03, true);
    t.injection.inject_key(0x40, true);
    t.injection.inject_key(0x40, false);
    t.injector.clear();
    t.injection.release_all();
    EXPECT_TRUE(t.injector.records().empty());
    EXPECT_TRUE(t.injection.state().held_modifiers.empty());
}

TEST(Keyboard, UnicodeInputForWhatTheLayoutCannotType) {
    check({
        {"an AltGr character is typed as Unicode and its release sends nothing",
         LayoutModel::de,
         false,
         {},
         {{0x7B}, up(0x7B)},
         {unicode(u'{'), unicode_up(u'{')}},
        {"the euro sign by its Unicode keysym",
         LayoutModel::de,
         false,
         {},
         {{0x010020AC}},
         {unicode(0x20AC), unicode_up(0x20AC)}},
        {"a character outside the layout", LayoutModel::us, false, {}, {{0xE9}}, {unicode(0xE9), unicode_up(0xE9)}},
        {"above U+FFFF: a surrogate pair, high first",
         LayoutModel::us,
         false,
         {},
         {{0x0101F600}},
         {unicode(0xD83D), unicode_up(0xD83D), unicode(0xDE00), unicode_up(0xDE00)}},
        {"a surrogate code point sends nothing", LayoutModel::us, false, {}, {{0x0100D800}, {0x0100DFFF}}, {}},
        {"beyond U+10FFFF sends nothing", LayoutModel::us, false, {}, {{0x01110000}, {0xFFFFFFFF}}, {}},
        {"a Latin-1 keysym is its own code point",
         LayoutModel::us,
         false,
         {},
         {{0xFF}},
         {unicode(u'ÿ'), unicode_up(u'ÿ')}},
    });
}

TEST(Keyboard, NamedKeysAndModifiers) {
    check({
        {"Return and KP_Enter differ by the extended flag",
         LayoutModel::us,
         false,
         {},
         {{0xFF0D}, {0xFF8D}},
         {key(vk::return_, 0x1C), key(vk::return_, 0x1C, ext)}},
        {"Home and KP_Home likewise",
         LayoutModel::us,
         false,
         {},
         {{0xFF50}, {0xFF95}},
         {key(vk::home, 0x47, ext), key(vk::home, 0x47)}},
        {"a prefixed scan code makes the record extended",
         LayoutModel::us,
         false,
         {},
         {{0xFF13}},
         {key(vk::pause, 0x1D, ext)}},
        {"space is never looked up",
         LayoutModel::us,
         false,
         {},
         {{0x20}, up(0x20)},
         {key(vk::space, 0x39), key_up(vk::space, 0x39)}},
        {"F1 and F24, KP_0",
         LayoutModel::us,
         false,
         {},
         {{0xFFBE}, {0xFFD5}, {0xFFB0}},
         {key(vk::f1, 0x3B), key(vk::f24, 0), key(vk::numpad0, 0x52)}},
        {"Caps_Lock is a key, not a modifier",
         LayoutModel::us,
         false,
         {},
         {{0xFFE5}, up(0xFFE5)},
         {key(vk::capital, 0x3A), key_up(vk::capital, 0x3A)}},
        {"media keys", LayoutModel::us, false, {}, {{0x1008FF12}}, {key(vk::volume_mute, 0x20, ext)}},
        {"a second press of a held modifier sends nothing", LayoutModel::us, false, {{0xFFE1}}, {{0xFFE1}}, {}},
        {"Super_L and Meta_L are both the left Win key",
         LayoutModel::us,
         false,
         {},
         {{0xFFE7}, {0xFFEB}, up(0xFFE7), up(0xFFEB)},
         {key(vk::lwin, 0x5B, ext), key(vk::lwin, 0x5B, ext), key_up(vk::lwin, 0x5B, ext),
          key_up(vk::lwin, 0x5B, ext)}},
        {"releases of what is not held send nothing",
         LayoutModel::us,
         false,
         {},
         {up(0xFFE1), up(0x41), up(0xFF51)},
         {}},
    });
}

TEST(Keyboard, RepeatsRepeatWhatThePressSent) {
    check({
        {"capital A repeats the whole Shift sequence",
         LayoutModel::us,
         false,
         {},
         {{0x41}, {0x41}, up(0x41)},
         {lshift, key('A', 0x1E), lshift_up, lshift, key('A', 0x1E), lshift_up, key_up('A', 0x1E)}},
        {"an arrow repeats its key-down",
         LayoutModel::us,
         false,
         {},
         {{0xFF51}, {0xFF51}, up(0xFF51)},
         {key(vk::left, 0x4B, ext), key(vk::left, 0x4B, ext), key_up(vk::left, 0x4B, ext)}},
        {"the release uses the key of the press even after a layout change",
         LayoutModel::de,
         false,
         {{0x79}},
         {up(0x79)},
         {key_up('Y', 0x2C)}},
    });
}

TEST(Keyboard, SendsEachPressAsOneBatch) {
    Typist t;
    t.injection.inject_key(0x41, true);
    t.injection.inject_key(0x0101F600, true);
    ASSERT_EQ(t.injector.sent.size(), 2u);
    EXPECT_EQ(t.injector.sent[0].size(), 3u);
    EXPECT_EQ(t.injector.sent[1].size(), 4u);
    EXPECT_EQ(t.injection.state().pressed_keys.at(0x41), (PressedKey{'A', false, 1}));
    EXPECT_FALSE(t.injection.state().pressed_keys.contains(0x0101F600));
}

TEST(Keyboard, Helpers) {
    EXPECT_TRUE(is_extended_key(0xFF8D, vk::return_));
    EXPECT_FALSE(is_extended_key(0xFF0D, vk::return_));
    EXPECT_FALSE(is_extended_key(0xFF9F, vk::delete_));
    EXPECT_TRUE(is_extended_key(0xFFFF, vk::delete_));
    EXPECT_TRUE(is_extended_key(0xFFEA, vk::rmenu));
    EXPECT_FALSE(is_extended_key(0xFFE9, vk::lmenu));
    EXPECT_FALSE(modifier_held({{0xFFE1, vk::lshift}, {0xFE03, vk::rmenu}}));
    EXPECT_TRUE(modifier_held({{0xFFEA, vk::rmenu}}));
    EXPECT_EQ(held_shift_keys({{0xFFE1, vk::lshift}, {0xFFE3, vk::lcontrol}, {0xFFE2, vk::rshift}}),
              (std::vector<std::uint16_t>{vk::lshift, vk::rshift}));
    EXPECT_EQ(modifier_vk(0xFFE5), std::nullopt) << "Caps_Lock";
    EXPECT_EQ(modifier_vk(0xFFE6), std::nullopt) << "Shift_Lock";
    EXPECT_EQ(named_key_vk(0xFFE6), std::nullopt) << "Shift_Lock is a character";
}

}  // namespace
}  // namespace pylk::input
