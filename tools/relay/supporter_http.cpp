#include "supporter_http.h"

#include "common/json.h"
#include "common/text.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace nimbra::relay {
namespace http = boost::beast::http;

std::optional<SupporterTarget> parse_supporter_target(std::string_view target) {
    constexpr std::string_view prefix = "/s/";
    if (!target.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = target.substr(prefix.size());
    const auto end = rest.find_first_of("/?");
    SupporterTarget out;
    out.code = std::string(rest.substr(0, end));
    if (out.code.empty()) return std::nullopt;
    if (end == std::string_view::npos || rest[end] == '?') {
        out.needs_slash = true;
        out.path_and_query = "/" + std::string(end == std::string_view::npos ? "" : rest.substr(end));
    } else {
        out.path_and_query = std::string(rest.substr(end));
    }
    return out;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls `each` with every piece of `s` between `separator`s.
template <class F>
void split(std::string_view s, char separator, F&& each) {
    for (;;) {
        const auto at = s.find(separator);
        each(s.substr(0, at));
        if (at == std::string_view::npos) return;
        s.remove_prefix(at + 1);
    }
}
}  // namespace

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::optional<std::string> found;
    split(target.substr(q + 1), '&', [&](std::string_view pair) {
        if (found) return;
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) != name) return;
        found = common::decode_utf8_lossy(percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1)));
    });
    return found;
}

std::string admission_cookie_of(const http::fields& headers) {
    std::string value;
    for (auto it = headers.find(http::field::cookie); it != headers.end() && it->name() == http::field::cookie; ++it)
        split(it->value(), ';', [&](std::string_view pair) {
            pair = trim(pair);
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == admission_cookie)
                value = std::string(pair.substr(eq + 1));
        });
    return value;
}

std::vector<std::string> requested_subprotocols(const http::fields& headers) {
    std::vector<std::string> out;
    const auto [first, last] = headers.equal_range(http::field::sec_websocket_protocol);
    for (auto it = first; it != last; ++it)
        split(it->value(), ',', [&](std::string_view p) {
            p = trim(p);
            if (!p.empty()) out.emplace_back(p);
        });
    return out;
}

bool is_hop_by_hop(std::string_view name) {
    static constexpr std::array<std::string_view, 8> names = {
        "connection", "keep-alive", "transfer-encoding", "te",
        "trailer",    "upgrade",    "proxy-connection",  "content-length"};
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(names.begin(), names.end(), lower) != names.end();
}

bool may_carry_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::optional<tunnel::HttpResponseHead> read_response_head(std::string_view payload) {
    namespace json = common::json;
    auto value = json::parse(payload);
    if (!value || !value->is_object()) return std::nullopt;
    tunnel::HttpResponseHead head;
    bool status = false, headers = false;
    for (const auto& m : value->members) {
        if (m.key == "status") {
            if (m.value.kind != json::Kind::unsigned_integer || m.value.unsigned_integer > 999) return std::nullopt;
            head.status = static_cast<std::uint16_t>(m.value.unsigned_integer);
            status = true;
        } else if (m.key == "headers") {
            if (!m.value.is_array()) return std::nullopt;
            for (const auto& pair : m.value.items) {
                if (!pair.is_array() || pair.items.size() != 2 || !pair.items[0].is_string() ||
                    !pair.items[1].is_string())
                    return std::nullopt;
                head.headers.emplace_back(pair.items[0].text, pair.items[1].text);
            }
            headers = true;
        }
    }
    if (!status || !headers) return std::nullopt;
    return head;
}

std::optional<tunnel::WsOpenedPayload> read_ws_opened(std::string_view payload) {
    auto value = common::json::parse(payload);
    if (!value || !value->is_object()) return std::nullopt;
    for (const auto& m : value->members) {
        if (m.key != "subprotocol") continue;
        if (m.value.is_null()) return tunnel::WsOpenedPayload{};
        if (!m.value.is_string()) return std::nullopt;
        return tunnel::WsOpenedPayload{m.value.text};
    }
    return std::nullopt;
}

}  // namespace nimbra::relay
