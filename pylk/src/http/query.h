// application/x-www-form-urlencoded query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pylk::http {

// Pairs split at "&" (empty pieces skipped), each at its first "=" (none: empty
// value); "+" is a space, percent escapes are decoded, invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The value of the last parameter with that name.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// Each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Percent-decoding with "+" as space, then invalid UTF-8 replaced by U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace pylk::http
