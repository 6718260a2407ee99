// What the clipboard exchange asks of the platform: a clipboard with a sequence
// number that moves on every change, that one user at a time opens for one read or
// one write, and that holds text, a PNG file and a device-independent bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pylk::platform {

enum class ClipFormat {
    text,  // UTF-16 code units, little-endian, normally ending in a 0 unit
    png,   // the bytes of a PNG file
    dib,   // a BITMAPINFOHEADER followed by its pixels
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Moves on every change of the clipboard's contents, our own writes included.
    virtual std::uint32_t sequence_number() = 0;
    // One attempt to open the clipboard; false while someone else holds it.
    virtual bool open() = 0;
    virtual void close() = 0;
    // The calls below need the clipboard open.
    virtual bool has(ClipFormat format) = 0;
    // The format's bytes, or none when they cannot be read.
    virtual std::optional<std::vector<std::uint8_t>> get(ClipFormat format) = 0;
    // Removes every format; the clipboard is ours from now on.
    virtual bool empty() = 0;
    virtual bool set(ClipFormat format, std::vector<std::uint8_t> bytes) = 0;
};

// The platform's clipboard for the desktop (on X11 the DISPLAY variable's). Shared by
// the threads that read and write it; open() keeps them apart.
std::shared_ptr<Clipboard> create_clipboard();

}  // namespace pylk::platform
