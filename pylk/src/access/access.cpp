#include "access/access.h"

#include "access/ip_literal.h"
#include "common/log.h"
#include "common/text.h"

#include <fmt/format.h>

namespace pylk {
namespace {

constexpr std::string_view localhost = "localhost";
constexpr std::string_view localhost_suffix = ".localhost";

std::optional<std::uint16_t> read_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A header value that holds anything but visible ASCII and tabs is judged as empty.
std::string_view visible_or_empty(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (!((u >= 32 && u <= 126) || u == '\t')) return {};
    }
    return value;
}

std::optional<std::string_view> first_header(const http::Fields& headers, boost::beast::http::field name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return visible_or_empty({it->value().data(), it->value().size()});
}

std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool host_allowed(const AccessPolicy& policy, const std::string& host) {
    if (access::parse_ip(host)) return true;
    if (host == localhost || host.ends_with(localhost_suffix)) return true;
    for (const auto& entry : policy.hosts) {
        if (entry == "*" || entry == host) return true;
        if (entry.starts_with('.') && (host == std::string_view(entry).substr(1) || host.ends_with(entry))) return true;
    }
    return false;
}

std::vector<std::string> read_list(std::optional<std::string_view> text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string_view rest = *text;
    for (;;) {
        auto comma = rest.find(',');
        std::string_view piece = common::trim_unicode_space(rest.substr(0, comma));
        while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
        if (!piece.empty()) out.push_back(common::to_lower_ascii(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

HostPort parse_host_port(std::string_view text) {
    text = common::trim_unicode_space(text);
    std::string_view host = text;
    std::optional<std::string_view> port_text;
    if (text.starts_with('[')) {
        text.remove_prefix(1);
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            host = text;
        } else {
            host = text.substr(0, close);
            if (close + 1 < text.size() && text[close + 1] == ':') port_text = text.substr(close + 2);
        }
    } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        // A second colon means an IPv6 address without brackets: no port.
        if (text.substr(0, colon).find(':') == std::string_view::npos) {
            host = text.substr(0, colon);
            port_text = text.substr(colon + 1);
        }
    }
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    HostPort out;
    out.host = common::to_lower_ascii(host);
    if (port_text) out.port = read_port(*port_text).value_or(0);
    return out;
}

std::optional<ParsedOrigin> parse_origin(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view scheme = text.substr(0, sep);
    ParsedOrigin out;
    if (scheme == "http" || scheme == "ws") {
        out.default_port = 80;
    } else if (scheme == "https" || scheme == "wss") {
        out.default_port = 443;
    } else {
        return std::nullopt;
    }
    out.scheme = std::string(scheme);
    out.authority = parse_host_port(text.substr(sep + 3));
    return out;
}

std::string normalize_origin(std::string_view text) {
    auto origin = parse_origin(text);
    if (!origin) return std::string(text);
    return fmt::format("{}://{}:{}", origin->scheme, origin->authority.host, origin->port());
}

AccessPolicy access_policy(std::optional<std::string_view> hosts, std::optional<std::string_view> origins) {
    AccessPolicy policy;
    for (const auto& piece : read_list(hosts)) policy.hosts.push_back(parse_host_port(piece).host);
    for (const auto& piece : read_list(origins)) policy.origins.push_back(normalize_origin(piece));
    return policy;
}

std::optional<std::string> check_access(const AccessPolicy& policy, std::optional<std::string_view> host,
                                        std::optional<std::string_view> origin) {
    std::optional<HostPort> host_port;
    if (host) {
        host_port = parse_host_port(*host);
        if (!host_allowed(policy, host_port->host)) {
            return fmt::format(
                "pylk doesn't answer for the host {}. To serve it under that name, start pylk with --allowed-hosts={}",
                in_quotes(host_port->host), host_port->host);
        }
    }
    if (origin) {
        std::string_view shown = common::trim_unicode_space(*origin);
        std::string lower = common::to_lower_ascii(shown);
        std::string normal = normalize_origin(lower);
        for (const auto& entry : policy.origins) {
            if (entry == "*" || entry == normal) return std::nullopt;
        }
        if (host_port) {
            // The page's own origin: same host and port; the scheme is not compared.
            auto parsed = parse_origin(lower);
            if (parsed && parsed->authority.host == host_port->host &&
                parsed->port() == host_port->port.value_or(parsed->default_port)) {
                return std::nullopt;
            }
        }
        return fmt::format(
            "pylk only takes requests from its own page, not from {}. To let that site connect, start pylk with "
            "--allowed-origins={}",
            shown, shown);
    }
    return std::nullopt;
}

http::Layer access_middleware(std::shared_ptr<const AccessPolicy> policy) {
    return [policy](http::Handler next) -> http::Handler {
        return [policy, next = std::move(next)](http::Request& request) -> http::asio::awaitable<http::Response> {
            namespace field = boost::beast::http;
            auto host = first_header(request.headers, field::field::host);
            if (!host && !request.authority.empty()) host = request.authority;
            auto origin = first_header(request.headers, field::field::origin);
            if (auto refusal = check_access(*policy, host, origin)) {
                common::log::get("pylk::access")->warn("refused {} {}: {}", request.method, request.path(), *refusal);
                co_return http::text_response(403, "text/plain; charset=utf-8", std::move(*refusal));
            }
            co_return co_await next(request);
        };
    };
}

}  // namespace pylk
