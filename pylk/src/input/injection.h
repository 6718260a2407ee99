// The input thread's injection: turns viewers' InputEvents into input records on the
// input desktop. One InputInjection belongs to the thread "input" and holds every
// piece of injection state (held buttons, keys and modifiers, scroll fractions), so
// nothing here needs a lock.
#pragma once

#include "hub/input_event.h"
#include "platform/input.h"
#include "platform/keyboard_layout.h"
#include "video/stream_origin.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace pylk::input {

// What a key press sent, so that its release sends exactly the matching key-up.
struct PressedKey {
    std::uint16_t vk = 0;
    bool extended = false;
    // 0 nothing, 1 left Shift was pressed around the key-down, 2 the held Shift keys
    // were released around it.
    std::uint8_t shift_fix = 0;
    bool operator==(const PressedKey&) const = default;
};

// Puts a viewer's clipboard contents onto the desktop's clipboard.
using ClipboardSink = std::function<void(ClipboardData)>;

// keysym -> virtual key; 0 for the viewer's AltGraph once right Alt has been let go on the
// desktop for a character (see InputInjection::let_go_of_altgraph)
using HeldModifiers = std::map<std::uint32_t, std::uint16_t>;

struct InputState {
    std::array<bool, 16> buttons{};                    // by button number, set while the viewer holds it
    ClipboardSink clipboard;                           // empty: viewers' clipboard contents are dropped
    std::map<std::uint32_t, PressedKey> pressed_keys;  // by keysym, non-modifier keys
    HeldModifiers held_modifiers;
    double scroll_remainder_x = 0, scroll_remainder_y = 0;  // wheel units not yet sent
    double px_per_notch = 180;                              // browser pixels per wheel notch
};

class InputInjection {
public:
    InputInjection(platform::InputInjector& injector, platform::KeyboardLayout& layout, const StreamOrigin& origin,
                   InputState state);

    // Applies one event.
    void inject_event(InputEvent event);
    // One key event; keysym as the browser sends it.
    void inject_key(std::uint32_t keysym, bool down);
    // Releases every key, modifier and button the viewers hold through this thread.
    void release_all();

    void switch_to_input_desktop() { injector_.switch_to_input_desktop(); }
    void idle() { injector_.idle(); }

    const InputState& state() const { return state_; }

private:
    void move(std::int32_t x, std::int32_t y);
    void button(std::uint8_t number, bool down);
    void wheel(std::int32_t dx, std::int32_t dy);
    void scroll(double dx, double dy);
    void clipboard(ClipboardData data);

    // Sends records, once more after re-attaching to the input desktop when the
    // first attempt inserted fewer than all of them.
    void send_inputs(std::span<const platform::InputRecord> records);
    void send_one(const platform::InputRecord& record) { send_inputs(std::span(&record, 1)); }

    platform::KeyRecord key_input(std::uint16_t vk, bool extended, std::uint32_t flags = 0);
    // Sends `before` and the key-down of vk with its Shift handling, as one batch.
    void type_with_modifiers(std::uint16_t vk, bool extended, std::uint8_t shift_fix,
                             std::vector<platform::InputRecord> before = {});
    std::optional<std::uint8_t> shift_state_for_char(std::span<const std::uint8_t> candidates, std::uint16_t vk,
                                                     platform::LayoutId layout, char16_t wanted);
    void type_unicode(char32_t cp, std::vector<platform::InputRecord> before = {});
    // The records that let go of right Alt while the viewer holds AltGraph, once.
    std::vector<platform::InputRecord> let_go_of_altgraph();

    platform::InputInjector& injector_;
    platform::KeyboardLayout& layout_;
    const StreamOrigin& origin_;
    InputState state_;
};

// The absolute move record that puts the pointer on pixel (x, y) of the streamed
// display, clamped to it; with no display published yet, on desktop point (0, 0)
// shifted by nothing.
platform::MouseRecord move_record(std::int32_t x, std::int32_t y, const std::optional<StreamRect>& stream,
                                  const platform::ScreenRect& virtual_screen);

// The virtual key of a modifier keysym (Shift, Control, Alt, Meta, Super, AltGraph).
std::optional<std::uint16_t> modifier_vk(std::uint32_t keysym);
// The virtual key of a named (non-character) keysym.
std::optional<std::uint16_t> named_key_vk(std::uint32_t keysym);
// Whether the key is sent with the extended flag.
bool is_extended_key(std::uint32_t keysym, std::uint16_t vk);
// The left and right Shift keys among the held modifiers.
std::vector<std::uint16_t> held_shift_keys(const HeldModifiers& held);
// Whether Ctrl, Alt or Win is held (Shift and AltGraph do not count).
bool modifier_held(const HeldModifiers& held);

}  // namespace pylk::input
