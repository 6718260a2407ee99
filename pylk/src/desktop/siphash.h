// The 64-bit hash by which the clipboard exchange recognises an image it has already
// carried: SipHash-1-3 with both keys 0 over the byte count (u64, little-endian)
// followed by the bytes.
#pragma once

#include <cstdint>
#include <span>

namespace pylk::desktop {

// SipHash with `c` compression and `d` finalisation rounds over exactly `data`.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d, std::span<const std::uint8_t> data);

std::uint64_t image_hash(std::span<const std::uint8_t> bytes);

}  // namespace pylk::desktop
