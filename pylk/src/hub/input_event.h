// What sessions hand to the desktop input and microphone threads.
#pragma once

#include "hub/out_queue.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pylk {

// Clipboard contents from a viewer: text, or the bytes of a PNG image.
struct ClipText {
    std::string text;
};
struct ClipPng {
    std::vector<std::uint8_t> png;
};
using ClipboardData = std::variant<ClipText, ClipPng>;

namespace input {
struct Move {  // pixels of the streamed picture
    std::int32_t x, y;
};
struct Button {  // 1 left, 2 middle, 3 right, 8 back, 9 forward
    std::uint8_t button;
    bool down;
};
struct Wheel {  // notches
    std::int32_t dx, dy;
};
struct Scroll {  // pixels of the streamed picture
    double dx, dy;
};
struct Key {  // X11 keysym
    std::uint32_t code;
    bool down;
};
struct Clipboard {
    ClipboardData data;
};
struct ReleaseAll {};
struct ReleaseAllAtExit {};  // only the shut-down sends it
}  // namespace input

using InputEvent = std::variant<input::Move, input::Button, input::Wheel, input::Scroll, input::Key, input::Clipboard,
                                input::ReleaseAll, input::ReleaseAllAtExit>;

namespace mic {
struct On {
    std::uint64_t client;
};
struct Opus {  // one Opus packet, 48 kHz mono
    std::uint64_t client;
    SharedBytes data;
};
struct Pcm {  // signed 16-bit little-endian mono samples at 48 kHz
    std::uint64_t client;
    SharedBytes data;
};
struct Off {
    std::uint64_t client;
};
}  // namespace mic

using MicMessage = std::variant<mic::On, mic::Opus, mic::Pcm, mic::Off>;

}  // namespace pylk
