#include "manifest/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace nimbra::manifest {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits only, no leading zero, fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

common::Result<SemVer> parse_semver(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return common::make_error(fmt::format("invalid version \"{}\": {}", text, why));
    };
    std::string_view rest = text;
    std::string_view build_part, pre_part;
    bool has_build = false, has_pre = false;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build_part = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre_part = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    auto core = split_dots(rest);
    if (core.size() != 3) return bad("expected major.minor.patch");
    SemVer v;
    if (!parse_number(core[0], v.major) || !parse_number(core[1], v.minor) || !parse_number(core[2], v.patch))
        return bad("version numbers are digits without leading zeros");
    if (has_pre) {
        for (auto id : split_dots(pre_part)) {
            if (!identifier_chars(id)) return bad("empty or invalid pre-release identifier");
            if (all_digits(id)) {
                std::uint64_t n = 0;
                if (!parse_number(id, n)) return bad("numeric pre-release identifier with a leading zero");
                v.pre.emplace_back(n);
            } else {
                v.pre.emplace_back(std::string(id));
            }
        }
    }
    if (has_build) {
        for (auto id : split_dots(build_part)) {
            if (!identifier_chars(id)) return bad("empty or invalid build identifier");
            v.build.emplace_back(id);
        }
    }
    return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its own pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        // std::variant orders by index first: numbers (index 0) before texts.
        if (auto c = a.pre[i] <=> b.pre[i]; c != 0) return c;
    }
    return a.pre.size() <=> b.pre.size();
}

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre.size(); ++i) {
        out += i == 0 ? '-' : '.';
        out +=
            std::holds_alternative<std::uint64_t>(pre[i]) ? std::to_string(std::get<0>(pre[i])) : std::get<1>(pre[i]);
    }
    for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? '+' : '.') + build[i];
    return out;
}

}  // namespace nimbra::manifest
