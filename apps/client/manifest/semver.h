// Semantic versions ("0.5.2", "1.0.0-rc.1+build.7"): parsed strictly and compared by
// precedence, so that 0.5.10 is newer than 0.5.2 and a pre-release is older than its release.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace nimbra::manifest {

struct SemVer {
    // A pre-release identifier: a number (compared numerically) or a text (compared by bytes).
    using Identifier = std::variant<std::uint64_t, std::string>;

    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<Identifier> pre;
    std::vector<std::string> build;  // kept, but no part of precedence

    std::string to_string() const;
};

// Major.minor.patch, each a number without leading zeros, then an optional "-" pre-release
// and "+" build part of dot-separated identifiers of [0-9A-Za-z-].
common::Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a version with a pre-release before the one without,
// then the pre-release identifiers one by one (numbers before texts, a shorter list first).
std::strong_ordering compare(const SemVer& a, const SemVer& b);

inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare(a, b); }

}  // namespace nimbra::manifest
