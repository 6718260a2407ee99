// Input injection into an X11 display: XTest for the records, XKB for the layout.
// The "input desktop" is the display named by DISPLAY; attaching to it again means
// opening a fresh connection, which is what a lost server or a restarted session
// needs.
#pragma once

#include "linux/xkb_layout.h"
#include "platform/input.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of this header with its macros

namespace pylk::x11 {

class XInputPlatform final : public platform::InputPlatform {
public:
    // `display_name`: none for DISPLAY.
    explicit XInputPlatform(std::optional<std::string> display_name = std::nullopt);
    ~XInputPlatform() override;

    std::size_t send(std::span<const platform::InputRecord> records) override;
    platform::ScreenRect virtual_screen() override;
    void switch_to_input_desktop() override;
    void idle() override;

    platform::LayoutId foreground_layout() override;
    std::uint16_t key_for_char(char16_t ch, platform::LayoutId layout) override;
    std::uint16_t scan_code(std::uint16_t vk, platform::LayoutId layout) override;
    std::u16string typed_with_caps_lock(std::uint16_t vk, bool shift, platform::LayoutId layout) override;
    bool caps_lock_on() override;

    // For tests: the keycodes borrowed for characters right now, and how often the
    // layout was read from the server.
    std::vector<unsigned> borrowed_keycodes() const;
    unsigned keymap_loads() const { return keymap_loads_; }

private:
    // A keycode with nothing on it, lent to characters that no key types.
    struct SpareKey {
        std::uint8_t code = 0;
        unsigned long keysym = 0;  // a KeySym; 0 (NoSymbol): not lent out
        bool down = false;
        std::chrono::steady_clock::time_point last_use{};
    };

    bool open();
    void close();
    bool usable() const { return display_ && !lost_; }
    void drain_events();
    bool is_own_mapping_change(const void* map_notify) const;
    XkbLayoutTable* table();
    void load_keymap();
    void read_xkb_state(unsigned& group, unsigned& locked_mods);

    void send_mouse(const platform::MouseRecord& record);
    void wheel_clicks(int& remainder, std::int32_t units, unsigned up_button, unsigned down_button);
    void send_key(const platform::KeyRecord& record);
    void send_unicode(const platform::KeyRecord& record);
    void press_character(char32_t cp);
    void release_character(char32_t cp);
    // Gives a borrowed key its nothing back, `now` or once it has held its character long enough.
    bool restore(SpareKey& spare, bool now);

    const std::optional<std::string> display_name_;
    _XDisplay* display_ = nullptr;
    std::atomic<bool> lost_{false};
    bool outage_reported_ = false;
    int xkb_event_base_ = 0;
    platform::ScreenRect screen_{};
    struct xkb_context* context_ = nullptr;
    std::unique_ptr<XkbLayoutTable> table_;
    bool keymap_stale_ = true;
    unsigned keymap_loads_ = 0;
    std::vector<SpareKey> spares_;
    bool no_spare_reported_ = false;
    int wheel_vertical_ = 0, wheel_horizontal_ = 0;  // wheel units short of a whole notch
    char16_t pending_high_surrogate_ = 0;
    unsigned numlock_mask_ = 0;
};

}  // namespace pylk::x11
