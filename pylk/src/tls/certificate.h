// The self-signed certificate pylk makes for --tls, and the names it is made for.
#pragma once

#include "common/result.h"
#include "options/options.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylk::tls {

// The names start-up asks a certificate for: "localhost", "127.0.0.1", "::1", the
// computer's names (COMPUTERNAME, HOSTNAME; lower-cased), the listen address unless
// it is a wildcard or loopback one, and the --allowed-hosts entries ("." entries as
// "*." wildcards); sorted by bytes, without repeats.
std::vector<std::string> certificate_names(const EnvLookup& env, std::string_view addr,
                                           std::optional<std::string_view> allowed_hosts);

// True when the name can stand in a certificate: an IP address, or visible ASCII
// text for a DNS-name entry.
bool is_certificate_name(std::string_view name);

// A new ECDSA P-256 key and an X.509 v3 certificate signed with it for `names`
// (IP addresses as IP entries, the rest as DNS names), valid from 1975 to 4096,
// serial from the public key's SHA-256. The result is the certificate block followed
// by the key in PKCS#8, with CR LF line ends. Errors are the generator's description.
common::Result<std::string> make_self_signed_pem(const std::vector<std::string>& names);

}  // namespace pylk::tls
