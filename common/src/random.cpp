#include "common/random.h"

#include <vector>

namespace common {

std::string random_hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<unsigned char> bytes(n);
    if (n) random_bytes(bytes.data(), n);
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace common
