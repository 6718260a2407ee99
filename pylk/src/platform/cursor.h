// What the cursor watcher asks of the platform: which cursor shows now, and the
// pictures of a cursor. Bitmaps are handed over as 32-bit top-down pixels (B, G, R, A
// per pixel) together with the size the platform reports, so that the watcher's own
// size rules decide what is usable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pylk::platform {

struct CursorState {
    std::uint64_t handle = 0;  // the same handle while the cursor keeps its shape
    bool showing = false;
};

struct CursorBitmap {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes; empty when no line could be read
};

struct CursorIcon {
    std::uint32_t hotspot_x = 0, hotspot_y = 0;
    std::optional<CursorBitmap> mask;   // none: the platform has no mask for it
    std::optional<CursorBitmap> color;  // none: a monochrome cursor
};

class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The current cursor, or none when it cannot be asked now.
    virtual std::optional<CursorState> current() = 0;
    // The pictures of a cursor handle, or none when they cannot be read.
    virtual std::optional<CursorIcon> icon(std::uint64_t handle) = 0;
};

// The platform's cursor source for the desktop (on X11 the DISPLAY variable's); used by one thread.
std::unique_ptr<CursorSource> create_cursor_source();

}  // namespace pylk::platform
