#include "input/fake_platform.h"

namespace pylk::input::testing {
namespace {

namespace vk = platform::vk;

std::vector<ModelKey> common_keys(bool german) {
    std::vector<ModelKey> keys;
    // Letters by position (QWERTY; the German layout swaps Y and Z).
    const char* rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    const std::uint16_t starts[] = {0x10, 0x1E, 0x2C};
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; rows[r][i]; ++i) {
            char c = rows[r][i];
            if (german && c == 'Y') c = 'Z';
            else if (german && c == 'Z') c = 'Y';
            keys.push_back({static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(starts[r] + i),
                            static_cast<char16_t>(c - 'A' + 'a'), static_cast<char16_t>(c), 0, true});
        }
    }
    return keys;
}

// The number row: digits plain, then what Shift and AltGr give on each ('0' first).
void add_digits(std::vector<ModelKey>& keys, const char16_t* shifted, const char16_t* altgr) {
    for (int d = 0; d < 10; ++d) {
        std::uint16_t scan = d == 0 ? 0x0B : static_cast<std::uint16_t>(0x01 + d);
        keys.push_back({static_cast<std::uint16_t>('0' + d), scan, static_cast<char16_t>('0' + d), shifted[d],
                        altgr ? altgr[d] : char16_t{0}});
    }
}

void set_altgr(std::vector<ModelKey>& keys, std::uint16_t code, char16_t ch) {
    for (auto& k : keys)
        if (k.vk == code) k.altgr = ch;
}

}  // namespace

LayoutModel::LayoutModel() {
    auto us_keys = common_keys(false);
    add_digits(us_keys, u")!@#$%^&*(", nullptr);
    us_keys.insert(us_keys.end(), {
                                      {vk::oem_3, 0x29, u'`', u'~'},
                                      {vk::oem_minus, 0x0C, u'-', u'_'},
                                      {vk::oem_plus, 0x0D, u'=', u'+'},
                                      {vk::oem_4, 0x1A, u'[', u'{'},
                                      {vk::oem_6, 0x1B, u']', u'}'},
                                      {vk::oem_5, 0x2B, u'\\', u'|'},
                                      {vk::oem_1, 0x27, u';', u':'},
                                      {vk::oem_7, 0x28, u'\'', u'"'},
                                      {vk::oem_comma, 0x33, u',', u'<'},
                                      {vk::oem_period, 0x34, u'.', u'>'},
                                      {vk::oem_2, 0x35, u'/', u'?'},
                                      {vk::space, 0x39, u' ', u' '},
                                  });
    layouts_[us] = us_keys;

    auto de_keys = common_keys(true);
    add_digits(de_keys, u"=!\"§$%&/()", u"}\0²³\0\0\0{[]");
    de_keys.insert(de_keys.end(), {
                                      {vk::oem_5, 0x29, 0, u'°'},  // ^ is a dead key
                                      {vk::oem_4, 0x0C, u'ß', u'?', u'\\'},
                                      {vk::oem_1, 0x1A, u'ü', u'Ü', 0, true},
                                      {vk::oem_plus, 0x1B, u'+', u'*', u'~'},
                                      {vk::oem_2, 0x2B, u'#', u'\''},
                                      {vk::oem_3, 0x27, u'ö', u'Ö', 0, true},
                                      {vk::oem_7, 0x28, u'ä', u'Ä', 0, true},
                                      {vk::oem_102, 0x56, u'<', u'>', u'|'},
                                      {vk::oem_comma, 0x33, u',', u';'},
                                      {vk::oem_period, 0x34, u'.', u':'},
                                      {vk::oem_minus, 0x35, u'-', u'_'},
                                      {vk::space, 0x39, u' ', u' '},
                                  });
    set_altgr(de_keys, 'Q', u'@');
    set_altgr(de_keys, 'E', u'€');
    set_altgr(de_keys, 'M', u'µ');
    layouts_[de] = de_keys;

    fixed_scans_ = {
        {vk::back, 0x0E},     {vk::tab, 0x0F},           {vk::return_, 0x1C},    {vk::pause, 0xE11D},
        {vk::capital, 0x3A},  {vk::escape, 0x01},        {vk::prior, 0x49},      {vk::next, 0x51},
        {vk::end, 0x4F},      {vk::home, 0x47},          {vk::left, 0x4B},       {vk::up, 0x48},
        {vk::right, 0x4D},    {vk::down, 0x50},          {vk::snapshot, 0xE037}, {vk::insert, 0x52},
        {vk::delete_, 0x53},  {vk::lwin, 0xE05B},        {vk::rwin, 0xE05C},     {vk::apps, 0xE05D},
        {vk::divide, 0xE035}, {vk::numlock, 0x45},       {vk::lshift, 0x2A},     {vk::rshift, 0x36},
        {vk::lcontrol, 0x1D}, {vk::rcontrol, 0xE01D},    {vk::lmenu, 0x38},      {vk::rmenu, 0xE038},
        {vk::f1, 0x3B},       {vk::volume_mute, 0xE020}, {vk::numpad0, 0x52},
    };
}

const ModelKey* LayoutModel::find(std::uint16_t code, platform::LayoutId layout) const {
    auto it = layouts_.find(layout);
    if (it == layouts_.end()) return nullptr;
    for (const auto& k : it->second)
        if (k.vk == code) return &k;
    return nullptr;
}

std::uint16_t LayoutModel::key_for_char(char16_t ch, platform::LayoutId layout) {
    auto it = layouts_.find(layout);
    if (it == layouts_.end() || ch == 0) return platform::no_key;
    for (int state : {0, 1, 6}) {
        for (const auto& k : it->second) {
            char16_t typed = state == 0 ? k.plain : state == 1 ? k.shifted : k.altgr;
            if (typed == ch) return static_cast<std::uint16_t>(state << 8 | k.vk);
        }
    }
    return platform::no_key;
}

std::uint16_t LayoutModel::scan_code(std::uint16_t code, platform::LayoutId layout) {
    if (const ModelKey* k = find(code, layout)) return k->scan;
    auto it = fixed_scans_.find(code);
    return it == fixed_scans_.end() ? 0 : it->second;
}

std::u16string LayoutModel::typed_with_caps_lock(std::uint16_t code, bool shift, platform::LayoutId layout) {
    if (auto o = caps_overrides.find({code, shift}); o != caps_overrides.end()) return o->second;
    const ModelKey* k = find(code, layout);
    if (!k) return {};
    const bool upper = k->caps ? !shift : shift;
    const char16_t typed = upper ? k->shifted : k->plain;
    return typed ? std::u16string(1, typed) : std::u16string();
}

}  // namespace pylk::input::testing
