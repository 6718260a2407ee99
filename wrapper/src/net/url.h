// URLs as browsers read them, for the addresses the support client is given: the relay's
// tunnel, an HTTP proxy, the update server. The schemes http, https, ws and wss get the full
// treatment (scheme and host in lower case, the scheme's default port dropped, an empty path
// written as "/", an IPv6 address in brackets, IPv4 numbers in any form written as four
// decimals); any other scheme is kept as written. Host names outside ASCII are written in
// their ASCII form (IDNA, non-transitional).
//
//   auto url = parse_url("WSS://Relay.Example:443/tunnel");  // wss://relay.example/tunnel
//   url->host;                      // "relay.example"
//   url->port_or_known_default();   // 443
#pragma once

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::net {

struct Url {
    std::string scheme;    // lower case, without ':'
    std::string username;  // as written, with characters that must be escaped escaped
    std::string password;
    std::string host;                     // empty when there is none; an IPv6 address in brackets
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::string path;                     // "/" at least for the schemes above
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'
    bool special = false;                 // one of the schemes with a known default port

    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // The explicit port, else the scheme's known default.
    std::optional<std::uint16_t> port_or_known_default() const;
    // The host without the brackets of an IPv6 address, as name resolution wants it.
    std::string host_for_resolution() const;
    // Path and query: what an HTTP request line asks for.
    std::string target() const;
    // The whole URL in its serialised form.
    std::string href() const;
    friend bool operator==(const Url&, const Url&) = default;
};

// 80 for http and ws, 443 for https and wss.
std::optional<std::uint16_t> known_default_port(std::string_view scheme);

// An absolute URL; relative references and malformed ones fail with the reason.
common::Result<Url> parse_url(std::string_view text);

// Whether two URLs have the same origin: scheme, host and port with the default port filled
// in. Only http, https, ws and wss have such an origin; any other URL ("file:", "data:")
// has an opaque one and is never the same as another.
bool same_origin(const Url& a, const Url& b);

// `reference` (it begins with one "/", not two) put in place of the base's path, query and
// fragment; scheme, user information, host and port stay the base's.
common::Result<Url> join_path_reference(const Url& base, std::string_view reference);

// Changes the scheme as a browser's URL setter would: between the schemes with a default
// port only (ws to http, wss to https), dropping a port that is the new scheme's default.
common::Result<void> set_scheme(Url& url, std::string_view scheme);

// The text with the user name and the password of its authority replaced by "***", for
// messages: whoever reads a log must not learn a proxy's or a relay's credentials. Works on
// text that does not parse as well.
std::string redact_credentials(std::string_view text);

}  // namespace nimbra::net
