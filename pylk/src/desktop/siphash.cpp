#include "desktop/siphash.h"

#include <bit>

namespace pylk::desktop {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// `prefix` words come before `data` in the message.
std::uint64_t hash(std::uint64_t k0, std::uint64_t k1, int c, int d, std::span<const std::uint64_t> prefix,
                   std::span<const std::uint8_t> data) {
    State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
            k1 ^ 0x7465646279746573ull};
    const std::size_t n = data.size();
    const std::uint64_t total = n + 8 * prefix.size();
    auto absorb = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < c; ++i) s.round();
        s.v0 ^= m;
    };
    for (auto word : prefix) absorb(word);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) absorb(load_le(data.data() + i, 8));
    absorb(load_le(data.data() + i, n - i) | ((total & 0xff) << 56));
    s.v2 ^= 0xff;
    for (int r = 0; r < d; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d, std::span<const std::uint8_t> data) {
    return hash(k0, k1, c, d, {}, data);
}

std::uint64_t image_hash(std::span<const std::uint8_t> bytes) {
    // The count is exactly one block, so the bytes after it need no copy.
    const std::uint64_t count = bytes.size();
    return hash(0, 0, 1, 3, std::span(&count, 1), bytes);
}

}  // namespace pylk::desktop
