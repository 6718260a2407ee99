#include "video/video_message.h"

#include <algorithm>
#include <limits>

namespace pylk {
namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void write_video_header(std::span<std::uint8_t, 16> out, const VideoHeader& h) {
    out[0] = video_message_kind;
    out[1] = static_cast<std::uint8_t>((h.key ? 1 : 0) | (h.paintover ? 2 : 0));
    put_u32(&out[2], h.frame);
    put_u32(&out[6], h.pipe);
    out[10] = h.stripe;
    out[11] = h.stripe_count;
    out[12] = h.parts;
    out[13] = 0;
    out[14] = static_cast<std::uint8_t>(h.top >> 8);
    out[15] = static_cast<std::uint8_t>(h.top);
}

std::optional<VideoHeader> read_video_header(std::span<const std::uint8_t> m) {
    if (m.size() < 16 || m[0] != video_message_kind) return std::nullopt;
    VideoHeader h;
    h.key = (m[1] & 1) != 0;
    h.paintover = (m[1] & 2) != 0;
    h.frame = get_u32(&m[2]);
    h.pipe = get_u32(&m[6]);
    h.stripe = m[10];
    h.stripe_count = m[11];
    h.parts = m[12];
    h.top = static_cast<std::uint16_t>((m[14] << 8) | m[15]);
    return h;
}

std::uint32_t pipe_field(Clock::time_point captured_at, Clock::time_point now, std::int64_t marker,
                         std::chrono::system_clock::time_point wall_now) {
    if (marker >= 0) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - captured_at).count();
    if (us <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(us) / 100, u32_max));
}

std::uint32_t stripe_kbps(std::uint32_t target_kbps, std::size_t stripes, bool paintover) {
    std::uint64_t t = target_kbps;
    std::uint64_t n = std::max<std::size_t>(stripes, 1);
    std::uint64_t kbps = std::max(t / n + 1, (2 * t) / n);
    if (paintover) kbps *= 2;
    // Beyond 32 bits the allowance means "no practical limit".
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, u32_max));
}

}  // namespace pylk
