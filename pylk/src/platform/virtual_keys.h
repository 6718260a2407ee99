// Virtual-key codes, the key names that keyboard records and layout answers use
// (Windows numbering).
#pragma once

#include <cstdint>

namespace pylk::platform::vk {

constexpr std::uint16_t back = 0x08, tab = 0x09, clear = 0x0C, return_ = 0x0D, shift = 0x10, control = 0x11,
                        menu = 0x12, pause = 0x13, capital = 0x14, escape = 0x1B, space = 0x20, prior = 0x21,
                        next = 0x22, end = 0x23, home = 0x24, left = 0x25, up = 0x26, right = 0x27, down = 0x28,
                        snapshot = 0x2C, insert = 0x2D, delete_ = 0x2E, lwin = 0x5B, rwin = 0x5C, apps = 0x5D,
                        numpad0 = 0x60, numpad9 = 0x69, multiply = 0x6A, add = 0x6B, subtract = 0x6D, decimal = 0x6E,
                        divide = 0x6F, f1 = 0x70, f24 = 0x87, numlock = 0x90, scroll = 0x91, lshift = 0xA0,
                        rshift = 0xA1, lcontrol = 0xA2, rcontrol = 0xA3, lmenu = 0xA4, rmenu = 0xA5, volume_mute = 0xAD,
                        volume_down = 0xAE, volume_up = 0xAF, media_next_track = 0xB0, media_prev_track = 0xB1,
                        media_stop = 0xB2, media_play_pause = 0xB3;

// Keys whose code follows the layout (US names): '0'…'9' and 'A'…'Z' are their
// characters; these are the rest.
constexpr std::uint16_t oem_1 = 0xBA, oem_plus = 0xBB, oem_comma = 0xBC, oem_minus = 0xBD, oem_period = 0xBE,
                        oem_2 = 0xBF, oem_3 = 0xC0, oem_4 = 0xDB, oem_5 = 0xDC, oem_6 = 0xDD, oem_7 = 0xDE,
                        oem_102 = 0xE2;

// A key no layout assigns: pressed between right Alt's press and release, it keeps that
// release from opening the window's menu.
constexpr std::uint16_t menu_mask = 0xE8;

}  // namespace pylk::platform::vk
