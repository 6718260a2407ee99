// Host and origin checks: pylk answers only requests that name it (so a name that an
// attacker points at this machine gets nowhere) and that come from its own page (so
// other sites cannot drive a viewer's browser against it). IP literals, "localhost"
// and names under ".localhost" pass without configuration.
#pragma once

#include "http/http.h"
#include "http/router.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylk {

// Built once at start-up and shared read-only by every request.
struct AccessPolicy {
    std::vector<std::string> hosts;    // parse_host_port form; "*" any; ".example.com" the domain and below
    std::vector<std::string> origins;  // normalize_origin form; "*" any
};

struct HostPort {
    std::string host;                   // lower-case ASCII, no brackets, no trailing dots
    std::optional<std::uint16_t> port;  // present when a separator was found; 0 when unreadable

    bool operator==(const HostPort&) const = default;
};

struct ParsedOrigin {
    std::string scheme;  // "http", "https", "ws" or "wss"
    HostPort authority;
    std::uint16_t default_port = 0;

    std::uint16_t port() const { return authority.port.value_or(default_port); }
};

HostPort parse_host_port(std::string_view text);
std::optional<ParsedOrigin> parse_origin(std::string_view text);
// "scheme://host:port" with the scheme's default port written out; other texts unchanged.
std::string normalize_origin(std::string_view text);

// From the texts of --allowed-hosts and --allowed-origins (absent counts as empty).
AccessPolicy access_policy(std::optional<std::string_view> hosts, std::optional<std::string_view> origins);

// Nothing when the request may pass, else the refusal text.
std::optional<std::string> check_access(const AccessPolicy& policy, std::optional<std::string_view> host,
                                        std::optional<std::string_view> origin);

// The outermost layer: refused requests get 403 with the refusal text.
http::Layer access_middleware(std::shared_ptr<const AccessPolicy> policy);

}  // namespace pylk
