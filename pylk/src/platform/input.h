// What the input thread asks of the platform: put input records on the desktop that
// currently receives the user's input, tell where that desktop lies, and re-attach
// to it when it has changed (the secure desktop of the logon screen, for example).
//
// Records are phrased as the Windows input records: mouse records carry a motion
// normalised to 0 … 65535 over the virtual screen, wheel units of 120 per notch and
// button flags; keyboard records carry a virtual-key code, a scan code and flags.
#pragma once

#include "platform/keyboard_layout.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace pylk::platform {

namespace mouse_flag {
constexpr std::uint32_t move = 0x0001;
constexpr std::uint32_t left_down = 0x0002;
constexpr std::uint32_t left_up = 0x0004;
constexpr std::uint32_t right_down = 0x0008;
constexpr std::uint32_t right_up = 0x0010;
constexpr std::uint32_t middle_down = 0x0020;
constexpr std::uint32_t middle_up = 0x0040;
constexpr std::uint32_t x_down = 0x0080;
constexpr std::uint32_t x_up = 0x0100;
constexpr std::uint32_t wheel = 0x0800;
constexpr std::uint32_t hwheel = 0x1000;
constexpr std::uint32_t virtual_desk = 0x4000;
constexpr std::uint32_t absolute = 0x8000;
}  // namespace mouse_flag

// mouse_data of an x_down/x_up record: which extra button.
constexpr std::int32_t xbutton1 = 1;  // back
constexpr std::int32_t xbutton2 = 2;  // forward
// Wheel units of one notch.
constexpr std::int32_t wheel_delta = 120;

namespace key_flag {
constexpr std::uint32_t extended = 0x0001;
constexpr std::uint32_t key_up = 0x0002;
constexpr std::uint32_t unicode = 0x0004;  // scan is a UTF-16 code unit, vk is 0
}  // namespace key_flag

struct MouseRecord {
    std::int32_t dx = 0, dy = 0;
    std::int32_t mouse_data = 0;  // wheel units (signed) or the extra button
    std::uint32_t flags = 0;
    bool operator==(const MouseRecord&) const = default;
};

struct KeyRecord {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;
    bool operator==(const KeyRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

// A rectangle in desktop coordinates.
struct ScreenRect {
    std::int32_t left = 0, top = 0;
    std::int32_t width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Puts the records into the input stream in order. The result is how many were
    // inserted: fewer than given when the desktop went away under the sender.
    virtual std::size_t send(std::span<const InputRecord> records) = 0;
    // The bounding rectangle of all displays, asked afresh on every call.
    virtual ScreenRect virtual_screen() = 0;
    // Attaches the calling thread to the desktop that currently receives input.
    // Failures are not reported: the next send simply fails again.
    virtual void switch_to_input_desktop() = 0;
    // Nothing has arrived for a while: the moment to undo temporary changes made
    // for sending (on X11, the keycodes borrowed to type characters).
    virtual void idle() {}
};

// The platform's injector and its keyboard layout in one; used by one thread only.
class InputPlatform : public InputInjector, public KeyboardLayout {};

// Creates the platform side; it attaches to the desktop on the first
// switch_to_input_desktop, on the thread that uses it.
std::unique_ptr<InputPlatform> create_input_platform();

}  // namespace pylk::platform
