#include "linux/x_input.h"

#include "common/log.h"
#include "linux/x_errors.h"
#include "platform/virtual_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace pylk::x11 {
namespace {

namespace mf = platform::mouse_flag;
namespace kf = platform::key_flag;
namespace vk = platform::vk;

auto input_log() { return common::log::get("pylk::x11::input"); }

// Characters that no key types are typed on borrowed keycodes. A client looks the
// keycode up only when it reads the event, which may be a while later, so a
// borrowed key keeps its character for at least `hold` before it is given to
// another character or restored; up to `max_spares` keys are borrowed at once.
constexpr std::size_t max_spares = 32;
constexpr auto hold = std::chrono::seconds(1);
// A wheel record never turns the wheel further than the wheel command may.
constexpr int max_clicks = 20;

bool is_numpad_digit(std::uint16_t code) { return (code >= vk::numpad0 && code <= vk::numpad9) || code == vk::decimal; }

}  // namespace

XInputPlatform::XInputPlatform(std::optional<std::string> display_name) : display_name_(std::move(display_name)) {}

XInputPlatform::~XInputPlatform() {
    if (usable()) {
        for (auto& spare : spares_) restore(spare, true);
        XSync(display_, False);
    }
    close();
    if (context_) xkb_context_unref(context_);
}

bool XInputPlatform::open() {
    install_x_error_handlers();
    const char* name = display_name_ ? display_name_->c_str() : nullptr;
    const std::string shown = display_name_ ? *display_name_ : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    lost_ = false;
    display_ = XOpenDisplay(name);
    if (!display_) {
        if (!outage_reported_)
            input_log()->warn("cannot open the X display \"{}\"; viewers' input is dropped until it can be", shown);
        outage_reported_ = true;
        return false;
    }
    watch_connection(display_, lost_);
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
        if (!outage_reported_)
            input_log()->warn("the X display \"{}\" has no XTEST extension; input is dropped", shown);
        outage_reported_ = true;
        close();
        return false;
    }
    int opcode, xkb_error;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(display_, &opcode, &xkb_event_base_, &xkb_error, &major, &minor)) {
        if (!outage_reported_) input_log()->warn("the X display \"{}\" has no XKB extension; input is dropped", shown);
        outage_reported_ = true;
        close();
        return false;
    }
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    const Window root = DefaultRootWindow(display_);
    XSelectInput(display_, root, StructureNotifyMask);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, root, &attributes);
    screen_ = {0, 0, attributes.width, attributes.height};
    numlock_mask_ = XkbKeysymToModifiers(display_, XK_Num_Lock);
    keymap_stale_ = true;
    spares_.clear();
    if (outage_reported_) input_log()->info("X display \"{}\" open again; injecting input", shown);
    outage_reported_ = false;
    return !lost_;
}

void XInputPlatform::close() {
    table_.reset();
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
}

void XInputPlatform::switch_to_input_desktop() {
    input_log()->debug("attaching to the X display afresh");
    if (usable()) {  // a connection that still works gives its borrowed keys back first
        for (auto& spare : spares_) restore(spare, true);
        XSync(display_, False);
    }
    close();
    open();
}

void XInputPlatform::drain_events() {
    while (usable() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display_)) {
            screen_ = {0, 0, event.xconfigure.width, event.xconfigure.height};
        } else if (event.type == xkb_event_base_) {
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            if (xkb.any.xkb_type == XkbNewKeyboardNotify ||
                (xkb.any.xkb_type == XkbMapNotify && !is_own_mapping_change(&event)))
                keymap_stale_ = true;
        }
    }
}

// Our own borrowing of a keycode changes that one key only; nothing else need be read again.
bool XInputPlatform::is_own_mapping_change(const void* map_notify) const {
    const auto& map = *static_cast<const XkbMapNotifyEvent*>(map_notify);
    if (map.num_types > 0 && (map.changed & XkbKeyTypesMask)) return false;
    auto ours = [&](int first, int count) {
        if (count <= 0) return true;
        if (count > 1) return false;
        return std::any_of(spares_.begin(), spares_.end(), [&](const SpareKey& s) { return s.code == first; });
    };
    return ours(map.first_key_sym, map.num_key_syms) && ours(map.first_key_act, map.num_key_acts) &&
           ours(map.first_key_behavior, map.num_key_behaviors) && ours(map.first_key_explicit, map.num_key_explicit) &&
           ours(map.first_modmap_key, map.num_modmap_keys) && ours(map.first_vmodmap_key, map.num_vmodmap_keys);
}

void XInputPlatform::load_keymap() {
    keymap_stale_ = false;
    if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xcb_connection_t* connection = XGetXCBConnection(display_);
    if (!context_ ||
        !xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        table_.reset();
        return;
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        input_log()->warn("cannot read the keyboard layout of the X display");
        table_.reset();
        return;
    }
    table_ = std::make_unique<XkbLayoutTable>(keymap);
    xkb_keymap_unref(keymap);

    // Keep the borrowed keys that still carry what we put there; a new layout has
    // usually wiped them, and then they are simply free again.
    std::vector<SpareKey> kept;
    for (auto& spare : spares_) {
        const auto syms = table_->keysyms(spare.code);
        if (syms.empty()) {
            kept.push_back({spare.code, NoSymbol, false, spare.last_use});
        } else if (spare.keysym != NoSymbol && std::find(syms.begin(), syms.end(), spare.keysym) != syms.end()) {
            kept.push_back(spare);
        }
    }
    for (auto code : table_->unused_keycodes()) {
        if (kept.size() >= max_spares) break;
        if (std::none_of(kept.begin(), kept.end(), [&](const SpareKey& s) { return s.code == code; }))
            kept.push_back({static_cast<KeyCode>(code), NoSymbol, false, {}});
    }
    spares_ = std::move(kept);
}

XkbLayoutTable* XInputPlatform::table() {
    if (!usable()) return nullptr;
    drain_events();
    if (keymap_stale_ && usable()) load_keymap();
    return table_.get();
}

void XInputPlatform::read_xkb_state(unsigned& group, unsigned& locked_mods) {
    group = 0;
    locked_mods = 0;
    if (!usable()) return;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
        group = state.group;
        locked_mods = state.locked_mods;
    }
}

platform::ScreenRect XInputPlatform::virtual_screen() {
    drain_events();
    return screen_;
}

platform::LayoutId XInputPlatform::foreground_layout() {
    unsigned group, locked;
    read_xkb_state(group, locked);
    return group;
}

bool XInputPlatform::caps_lock_on() {
    unsigned group, locked;
    read_xkb_state(group, locked);
    return (locked & LockMask) != 0;
}

std::uint16_t XInputPlatform::key_for_char(char16_t ch, platform::LayoutId layout) {
    auto* t = table();
    return t ? t->key_for_char(ch, static_cast<std::uint32_t>(layout)) : platform::no_key;
}

std::uint16_t XInputPlatform::scan_code(std::uint16_t code, platform::LayoutId layout) {
    auto* t = table();
    return t ? t->scan_code(code, static_cast<std::uint32_t>(layout)) : 0;
}

std::u16string XInputPlatform::typed_with_caps_lock(std::uint16_t code, bool shift, platform::LayoutId layout) {
    auto* t = table();
    return t ? t->typed_with_caps_lock(code, shift, static_cast<std::uint32_t>(layout)) : std::u16string();
}

std::size_t XInputPlatform::send(std::span<const platform::InputRecord> records) {
    if (!usable()) return 0;
    drain_events();
    for (const auto& record : records) {
        if (!usable()) return 0;
        if (const auto* mouse = std::get_if<platform::MouseRecord>(&record)) send_mouse(*mouse);
        else send_key(std::get<platform::KeyRecord>(record));
    }
    XFlush(display_);
    // A connection that died under the batch delivered none of it as far as we know.
    return usable() ? records.size() : 0;
}

void XInputPlatform::send_mouse(const platform::MouseRecord& r) {
    if (r.flags & mf::move) {
        if (r.flags & mf::absolute) {
            // Back from 0 … 65535 over the virtual screen to its pixels.
            const std::int64_t w = std::max(screen_.width, 1), h = std::max(screen_.height, 1);
            const std::int64_t x = std::clamp<std::int64_t>(std::int64_t{r.dx} * w / 65536, 0, w - 1);
            const std::int64_t y = std::clamp<std::int64_t>(std::int64_t{r.dy} * h / 65536, 0, h - 1);
            XTestFakeMotionEvent(display_, DefaultScreen(display_), static_cast<int>(x + screen_.left),
                                 static_cast<int>(y + screen_.top), CurrentTime);
        } else {
            XTestFakeRelativeMotionEvent(display_, r.dx, r.dy, CurrentTime);
        }
    }
    auto button = [&](unsigned number, bool down) { XTestFakeButtonEvent(display_, number, down, CurrentTime); };
    if (r.flags & mf::left_down) button(1, true);
    if (r.flags & mf::left_up) button(1, false);
    if (r.flags & mf::right_down) button(3, true);
    if (r.flags & mf::right_up) button(3, false);
    if (r.flags & mf::middle_down) button(2, true);
    if (r.flags & mf::middle_up) button(2, false);
    if (r.flags & (mf::x_down | mf::x_up)) {
        const bool down = r.flags & mf::x_down;
        if (r.mouse_data & platform::xbutton1) button(8, down);
        if (r.mouse_data & platform::xbutton2) button(9, down);
    }
    // X has whole notches only (buttons 4 to 7); finer wheel units add up.
    if (r.flags & mf::wheel) wheel_clicks(wheel_vertical_, r.mouse_data, 4, 5);
    if (r.flags & mf::hwheel) wheel_clicks(wheel_horizontal_, r.mouse_data, 7, 6);
}

void XInputPlatform::wheel_clicks(int& remainder, std::int32_t units, unsigned positive, unsigned negative) {
    const std::int64_t total = std::int64_t{remainder} + units;
    const std::int64_t notches = total / platform::wheel_delta;
    remainder = static_cast<int>(total - notches * platform::wheel_delta);
    const int clicks = static_cast<int>(std::min<std::int64_t>(notches < 0 ? -notches : notches, max_clicks));
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(display_, notches > 0 ? positive : negative, True, CurrentTime);
        XTestFakeButtonEvent(display_, notches > 0 ? positive : negative, False, CurrentTime);
    }
}

void XInputPlatform::send_key(const platform::KeyRecord& r) {
    if (r.flags & kf::unicode) return send_unicode(r);
    const bool down = !(r.flags & kf::key_up);
    unsigned group, locked;
    read_xkb_state(group, locked);
    auto* t = table();
    const auto code = t ? t->keycode_for(r.vk, r.flags & kf::extended, group) : std::nullopt;
    if (!code) {
        input_log()->debug("no key for virtual key 0x{:02x} in this layout", r.vk);
        return;
    }
    // A keypad digit types its digit whatever the desktop's Num Lock says.
    const bool lend_numlock = down && is_numpad_digit(r.vk) && numlock_mask_ && !(locked & numlock_mask_);
    if (lend_numlock) XkbLockModifiers(display_, XkbUseCoreKbd, numlock_mask_, numlock_mask_);
    XTestFakeKeyEvent(display_, *code, down, CurrentTime);
    if (lend_numlock) XkbLockModifiers(display_, XkbUseCoreKbd, numlock_mask_, 0);
}

void XInputPlatform::send_unicode(const platform::KeyRecord& r) {
    const bool down = !(r.flags & kf::key_up);
    const char16_t unit = static_cast<char16_t>(r.scan);
    if (unit >= 0xD800 && unit <= 0xDBFF) {  // the high half waits for its low half
        if (down) pending_high_surrogate_ = unit;
        return;
    }
    char32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (pending_high_surrogate_ == 0) return;
        cp = 0x10000 + ((pending_high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
        if (!down) pending_high_surrogate_ = 0;
    }
    if (down) press_character(cp);
    else release_character(cp);
}

void XInputPlatform::press_character(char32_t cp) {
    if (!table()) return;
    const KeySym keysym = xkb_utf32_to_keysym(cp);
    if (keysym == NoSymbol) return;
    auto spare = std::find_if(spares_.begin(), spares_.end(), [&](const SpareKey& s) { return s.keysym == keysym; });
    if (spare == spares_.end()) {
        // The least recently used key that is up, once it has held its character long enough.
        for (auto it = spares_.begin(); it != spares_.end(); ++it)
            if (!it->down && (spare == spares_.end() || it->last_use < spare->last_use)) spare = it;
        if (spare == spares_.end()) {
            if (!no_spare_reported_)
                input_log()->warn("no free keycode on the X display to type U+{:04X}; such characters are dropped",
                                  static_cast<unsigned>(cp));
            no_spare_reported_ = true;
            return;
        }
        if (spare->keysym != NoSymbol) std::this_thread::sleep_until(spare->last_use + hold);
        // Both levels, so that a held Shift does not turn it into nothing.
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(display_, spare->code, 2, syms, 1);
        spare->keysym = keysym;
    }
    spare->last_use = std::chrono::steady_clock::now();
    spare->down = true;
    // Caps Lock would turn the character into its capital; it types as given.
    unsigned group, locked;
    read_xkb_state(group, locked);
    const bool lend_caps = locked & LockMask;
    if (lend_caps) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
    XTestFakeKeyEvent(display_, spare->code, True, CurrentTime);
    if (lend_caps) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
}

void XInputPlatform::release_character(char32_t cp) {
    const KeySym keysym = xkb_utf32_to_keysym(cp);
    for (auto& spare : spares_) {
        if (spare.keysym == keysym && spare.down) {
            spare.down = false;
            XTestFakeKeyEvent(display_, spare.code, False, CurrentTime);
        }
    }
}

bool XInputPlatform::restore(SpareKey& spare, bool now) {
    if (spare.keysym == NoSymbol || spare.down) return false;
    if (!now && std::chrono::steady_clock::now() < spare.last_use + hold) return false;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_, spare.code, 1, &none, 1);
    spare.keysym = NoSymbol;
    return true;
}

void XInputPlatform::idle() {
    if (!usable()) return;
    drain_events();
    bool changed = false;
    for (auto& spare : spares_) changed = restore(spare, false) || changed;
    if (changed) XSync(display_, False);
}

std::vector<unsigned> XInputPlatform::borrowed_keycodes() const {
    std::vector<unsigned> codes;
    for (const auto& s : spares_)
        if (s.keysym != NoSymbol) codes.push_back(s.code);
    return codes;
}

}  // namespace pylk::x11

namespace pylk::platform {

std::unique_ptr<InputPlatform> create_input_platform() { return std::make_unique<x11::XInputPlatform>(); }

}  // namespace pylk::platform
