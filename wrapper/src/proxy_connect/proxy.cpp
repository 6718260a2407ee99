#include "proxy_connect/proxy.h"

#include "common/text.h"

#include <array>

namespace nimbra::proxy_connect {
namespace {

using platform::EnvValue;
using platform::SettingsValue;

// The value buffer of the settings read holds 512 UTF-16 units, the terminating NUL included.
constexpr std::size_t server_value_units = 512;

bool secure_scheme(std::string_view scheme) { return scheme == "https" || scheme == "wss"; }

std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    auto put = [&out](char32_t cp) { common::append_utf8(out, cp); };
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            put(0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(units[i + 1]) - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            put(0xfffd);
        } else {
            put(u);
        }
    }
    return out;
}

std::optional<net::Url> from_internet_settings(const platform::InternetSettings& settings, std::string_view scheme) {
    auto enable = settings.read("ProxyEnable");
    if (!enable || enable->type != SettingsValue::Type::dword || enable->dword == 0) return std::nullopt;
    auto server = settings.read("ProxyServer");
    if (!server || server->type != SettingsValue::Type::string) return std::nullopt;
    if (server->units.size() + 1 > server_value_units) return std::nullopt;  // longer than the buffer
    return proxy_from_server_value(server->units, scheme);
}

}  // namespace

std::optional<net::Url> proxy_from_server_value(std::u16string_view units, std::string_view tunnel_scheme) {
    units = units.substr(0, std::min(units.find(u'\0'), server_value_units));
    const std::string text = utf16_to_utf8(units);
    if (text.find('=') == std::string::npos) return normalize_proxy_url(text);
    const std::string_view prefix = secure_scheme(tunnel_scheme) ? "https=" : "http=";
    std::string_view rest = text;
    for (;;) {
        auto semicolon = rest.find(';');
        std::string_view piece = common::trim_unicode_space(rest.substr(0, semicolon));
        if (piece.starts_with(prefix)) return normalize_proxy_url(piece.substr(prefix.size()));
        if (semicolon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semicolon + 1);
    }
}

std::optional<net::Url> resolve_proxy(const net::Url& tunnel, const ProxySources& sources) {
    if (tunnel.host.empty()) return std::nullopt;
    const platform::Environment& env = *sources.environment;

    std::string bypass;
    if (auto upper = env.get("NO_PROXY"); upper.state == EnvValue::State::value) {
        bypass = upper.text;
    } else if (auto lower = env.get("no_proxy"); lower.state == EnvValue::State::value) {
        bypass = lower.text;
    }
    if (no_proxy_matches(tunnel.host, bypass)) return std::nullopt;

    static constexpr std::array<std::string_view, 4> secure_names{"HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                                                  "all_proxy"};
    static constexpr std::array<std::string_view, 4> plain_names{"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    for (std::string_view name : secure_scheme(tunnel.scheme) ? secure_names : plain_names) {
        auto value = env.get(name);
        if (value.state != EnvValue::State::value) continue;
        if (auto proxy = normalize_proxy_url(value.text)) return proxy;
    }
    return from_internet_settings(*sources.internet_settings, tunnel.scheme);
}

bool no_proxy_matches(std::string_view host_text, std::string_view bypass_list) {
    std::string_view trimmed = common::trim_unicode_space(host_text);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    const std::string host = common::to_lower_ascii(trimmed);
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1") return true;
    std::string_view rest = bypass_list;
    for (;;) {
        auto comma = rest.find(',');
        std::string_view piece = common::trim_unicode_space(rest.substr(0, comma));
        if (!piece.empty()) {
            if (piece == "*") return true;
            piece = piece.substr(0, piece.find(':'));
            while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
            const std::string entry = common::to_lower_ascii(piece);
            if (host == entry) return true;
            if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
                return true;
        }
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<net::Url> normalize_proxy_url(std::string_view text) {
    std::string_view trimmed = common::trim_unicode_space(text);
    if (trimmed.empty()) return std::nullopt;
    std::string candidate =
        trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "http://" + std::string(trimmed);
    auto url = net::parse_url(candidate);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return std::move(url).value();
}

std::string proxy_log_label(const net::Url& proxy) {
    const std::uint16_t port = proxy.port_or_known_default().value_or(8080);
    return proxy.scheme + "://" + (proxy.host.empty() ? "?" : proxy.host) + ":" + std::to_string(port);
}

}  // namespace nimbra::proxy_connect
