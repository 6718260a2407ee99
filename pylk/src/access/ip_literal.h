// IP address literals as text: the strict forms a host name check and a certificate
// can rely on (no leading zeros in IPv4 numbers, no zone ids in IPv6).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace pylk::access {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// Four decimal numbers from 0 to 255 separated by dots, none with a leading zero.
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);

// The text form of an IPv6 address: eight groups of one to four hexadecimal digits,
// at most one "::" standing for one or more zero groups, and optionally an IPv4
// address in place of the last two groups. No brackets, no zone id.
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);

// Either form, read completely.
std::optional<std::variant<Ipv4Bytes, Ipv6Bytes>> parse_ip(std::string_view text);

}  // namespace pylk::access
