#include "proxy_connect/connect_request.h"

#include "common/text.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <vector>

namespace nimbra::proxy_connect {
namespace {

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Digits with one optional leading '+', as an unsigned 16-bit number.
std::optional<std::uint16_t> status_number(std::string_view token) {
    if (token.starts_with('+')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xffff) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string connect_target(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string connect_request(std::string_view target, const net::Url& proxy) {
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: Keep-Alive\r\n", target);
    if (proxy.has_credentials())
        request += "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
    request += "\r\n";
    return request;
}

std::string reply_head_too_long_error() {
    return fmt::format("HTTP proxy response header exceeded {} bytes", max_reply_head);
}

common::Result<void> check_connect_reply(std::string_view reply, std::string_view target) {
    const std::string text = common::decode_utf8_lossy(reply);
    std::string_view line = text;
    auto lf = line.find('\n');
    line = lf == std::string_view::npos ? std::string_view() : line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    if (tokens.size() >= 2 && status_number(tokens[1]) == std::uint16_t{200}) return {};
    return common::make_error(fmt::format("HTTP proxy rejected CONNECT to {}: {}", target, line));
}

}  // namespace nimbra::proxy_connect
