#include "net/url.h"

#include "common/text.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace nimbra::net {
namespace {

using common::make_error;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::c0:
            return false;
        case EncodeSet::fragment:
            return any(" \"<>`");
        case EncodeSet::query:
            return any(" \"#<>");
        case EncodeSet::special_query:
            return any(" \"#<>'");
        case EncodeSet::path:
            return any(" \"#<>?`{}");
        case EncodeSet::userinfo:
            return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

std::string encode(std::string_view s, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (in_set(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && common::hex_digit_value(s[i + 1]) >= 0 &&
            common::hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(common::hex_digit_value(s[i + 1]) * 16 + common::hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One part of an IPv4 address: decimal, octal after a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d = common::hex_digit_value(c);
        if (d < 0 || d >= radix || (radix == 10 && !is_digit(c))) return std::nullopt;
        value = value * radix + d;
        if (value > 0xffffffffULL) value = 0x100000000ULL;  // too large either way; keep it bounded
    }
    return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Whether the host's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

common::Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return make_error("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return make_error("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return make_error("invalid IPv4 address");
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return make_error("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24), unsigned((address >> 16) & 255),
                  unsigned((address >> 8) & 255), unsigned(address & 255));
    return std::string(text);
}

common::Result<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto fail = [] { return make_error("invalid IPv6 address"); };
    if (p < in.size() && in[p] == ':') {
        if (p + 1 >= in.size() || in[p + 1] != ':') return fail();
        p += 2;
        compress = ++index;
    }
    while (p < in.size()) {
        if (index == 8) return fail();
        if (in[p] == ':') {
            if (compress != -1) return fail();
            ++p;
            compress = ++index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < in.size() && common::hex_digit_value(in[p]) >= 0) {
            value = value * 16 + common::hex_digit_value(in[p]);
            ++p;
            ++length;
        }
        if (p < in.size() && in[p] == '.') {
            if (length == 0) return fail();
            p -= length;
            if (index > 6) return fail();
            int seen = 0;
            while (p < in.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (in[p] == '.' && seen < 4) ++p;
                    else return fail();
                }
                if (p >= in.size() || !is_digit(in[p])) return fail();
                while (p < in.size() && is_digit(in[p])) {
                    int n = in[p] - '0';
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return fail();
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return fail();
                    ++p;
                }
                pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++index;
            }
            if (seen != 4) return fail();
            break;
        }
        if (p < in.size() && in[p] == ':') {
            ++p;
            if (p >= in.size()) return fail();
        } else if (p < in.size()) {
            return fail();
        }
        pieces[index++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return fail();
    }
    // Written back with the longest run of two or more zero pieces compressed.
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", pieces[i]);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// A host name outside ASCII in its ASCII form ("bücher.example" → "xn--bcher-kva.example"),
// by the non-transitional rules browsers use.
common::Result<std::string> to_ascii_host(const std::string& name) {
    char* out = nullptr;
    const int status = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (status != IDN2_OK) return make_error("invalid international host name", idn2_strerror(status));
    std::string ascii(out);
    idn2_free(out);
    return ascii;
}

common::Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return make_error("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input)
            if (std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos || c == 0)
                return make_error("invalid host character");
        return encode(input, EncodeSet::c0);
    }
    std::string decoded = percent_decode(input);
    if (std::any_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        auto ascii = to_ascii_host(decoded);
        if (!ascii) return ascii.error_value();
        decoded = std::move(*ascii);
    }
    for (unsigned char c : decoded) {
        if (c <= 0x20 || c == 0x7f ||
            std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return make_error("invalid host character");
    }
    std::string host = common::to_lower_ascii(decoded);
    if (host.empty()) return make_error("empty host");
    if (ends_in_number(host)) return parse_ipv4(host);
    return host;
}

// A path of a special URL: backslashes count as slashes, "." and ".." segments resolved.
std::string parse_path(std::string_view input) {
    std::vector<std::string> segments;
    std::size_t p = 0;
    if (!input.empty() && (input[0] == '/' || input[0] == '\\')) p = 1;
    for (;;) {
        std::size_t end = input.find_first_of("/\\", p);
        std::string_view raw = input.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
        const bool last = end == std::string_view::npos;
        std::string lower = common::to_lower_ascii(raw);
        if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (lower == "." || lower == "%2e") {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(raw, EncodeSet::path));
        }
        if (last) break;
        p = end + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

}  // namespace

std::optional<std::uint16_t> known_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_known_default() const { return port ? port : known_default_port(scheme); }

std::string Url::host_for_resolution() const {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string Url::target() const { return (path.empty() ? "/" : path) + (query ? "?" + *query : ""); }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (special || !host.empty() || has_credentials() || port) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

common::Result<Url> parse_url(std::string_view text) {
    // Leading and trailing controls and blanks go, and tabs and line breaks anywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    std::size_t p = 0;
    if (input.empty() || !is_alpha(input[0])) return make_error("relative URL without a base");
    while (p < input.size() &&
           (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
        ++p;
    if (p >= input.size() || input[p] != ':') return make_error("relative URL without a base");
    url.scheme = common::to_lower_ascii(std::string_view(input).substr(0, p));
    url.special = known_default_port(url.scheme).has_value();
    std::string_view rest = std::string_view(input).substr(p + 1);

    // Fragment and query come off the end first.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    auto slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };
    bool has_authority = url.special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/');
    std::string_view path_part;
    if (has_authority) {
        while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !slash(rest[end]) && rest[end] != '?') ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto colon = userinfo.find(':');
            url.username = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
            if (authority.empty()) return make_error("credentials without a host");
        }
        std::string_view host_part = authority;
        std::optional<std::string_view> port_part;
        std::size_t colon = std::string_view::npos;
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return make_error("invalid IPv6 address");
            if (close + 1 < authority.size()) {
                if (authority[close + 1] != ':') return make_error("invalid IPv6 address");
                colon = close + 1;
            }
        } else {
            colon = authority.find(':');
        }
        if (colon != std::string_view::npos) {
            host_part = authority.substr(0, colon);
            port_part = authority.substr(colon + 1);
        }
        if (host_part.empty()) {
            if (url.special) return make_error("empty host");
            if (port_part || url.has_credentials()) return make_error("empty host");
        } else {
            auto host = parse_host(host_part, url.special);
            if (!host) return host.error_value();
            url.host = std::move(*host);
        }
        if (port_part && !port_part->empty()) {
            std::uint32_t port = 0;
            for (char c : *port_part) {
                if (!is_digit(c)) return make_error("invalid port number");
                port = port * 10 + (c - '0');
                if (port > 65535) return make_error("invalid port number");
            }
            if (known_default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
    }
    std::size_t question = rest.find('?');
    path_part = rest.substr(0, question);
    if (question != std::string_view::npos)
        url.query = encode(rest.substr(question + 1), url.special ? EncodeSet::special_query : EncodeSet::query);
    if (url.special) url.path = parse_path(path_part);
    else url.path = encode(path_part, has_authority || path_part.starts_with('/') ? EncodeSet::path : EncodeSet::c0);
    return url;
}

bool same_origin(const Url& a, const Url& b) {
    // Only the schemes with a known default port have a tuple origin; every other URL
    // (file:, data:, ...) has an opaque one that equals nothing else.
    if (!a.special || !b.special) return false;
    return a.scheme == b.scheme && a.host == b.host && a.port_or_known_default() == b.port_or_known_default();
}

common::Result<Url> join_path_reference(const Url& base, std::string_view reference) {
    if (!reference.starts_with('/') || reference.starts_with("//"))
        return make_error("not a reference that begins with one \"/\"");
    if (!base.special) return make_error("base URL without an authority");
    // Written behind the base's own authority, a reference can only replace the path, query
    // and fragment: even "/\\host" stays a path here, never another host.
    std::string text = base.scheme + "://";
    if (base.has_credentials()) {
        text += base.username;
        if (!base.password.empty()) text += ":" + base.password;
        text += "@";
    }
    text += base.host;
    if (base.port) text += ":" + std::to_string(*base.port);
    text += reference;
    auto joined = parse_url(text);
    if (!joined) return joined.error_value();
    if (!same_origin(*joined, base)) return make_error("the reference left the base's origin");
    return joined;
}

common::Result<void> set_scheme(Url& url, std::string_view scheme) {
    const std::string lower = common::to_lower_ascii(scheme);
    const bool special = known_default_port(lower).has_value();
    if (special != url.special) return make_error("cannot change between a special and another scheme");
    url.scheme = lower;
    if (url.port && known_default_port(lower) == url.port) url.port.reset();
    return {};
}

std::string redact_credentials(std::string_view text) {
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::string(text);
    std::size_t start = scheme_end + 3;
    std::size_t end = text.find_first_of("/\\?#", start);
    std::string_view authority =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    std::string_view userinfo = authority.substr(0, at);
    std::string replaced = userinfo.find(':') == std::string_view::npos ? "***" : "***:***";
    return std::string(text.substr(0, start)) + replaced + std::string(text.substr(start + at));
}

}  // namespace nimbra::net
