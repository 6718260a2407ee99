// UTF-8 and UTF-16 (little-endian code units) for the clipboard, which speaks UTF-16.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pylk::desktop {

// Little-endian UTF-16 bytes (an odd last byte ignored), cut at the first 0 unit,
// as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes);

// UTF-8 text as little-endian UTF-16 bytes with one terminating 0 unit; a byte that
// does not start a well-formed sequence becomes U+FFFD. Nothing else changes (line
// ends stay as they are).
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view text);

}  // namespace pylk::desktop
