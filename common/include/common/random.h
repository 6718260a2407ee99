// Randomness from the operating system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace common {

// Fills `out` from the OS random source. Only fails if the OS source is broken,
// which ends the process: a weak secret must never be handed out.
void random_bytes(void* out, std::size_t size);

// n random bytes written as 2n lower-case hexadecimal characters.
std::string random_hex(std::size_t n);

}  // namespace common
