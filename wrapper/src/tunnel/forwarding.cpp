#include "tunnel/forwarding_rules.h"

#include "common/log.h"
#include "tunnel/stream_task.h"

#include <array>
#include <charconv>

namespace nimbra::tunnel {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower_b[i]) return false;
    return true;
}

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

bool is_hop_by_hop_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> names{
        "connection",        "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer", "trailers",
        "transfer-encoding", "upgrade"};
    for (std::string_view n : names)
        if (equals_ignoring_case(name, n)) return true;
    return false;
}

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

bool is_visible_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

bool copy_request_header(std::string_view name, std::string_view value) {
    if (is_hop_by_hop_header(name)) return false;
    if (equals_ignoring_case(name, "host") || equals_ignoring_case(name, "authorization") ||
        equals_ignoring_case(name, "origin"))
        return false;
    return is_http_token(name) && is_visible_header_value(value);
}

std::optional<std::pair<std::string, std::string>> copy_response_header(std::string_view name, std::string_view value) {
    if (is_hop_by_hop_header(name) || !is_visible_header_value(value)) return std::nullopt;
    return std::pair<std::string, std::string>(std::string(name), std::string(value));
}

std::string local_path(std::string_view path_and_query) {
    if (!path_and_query.empty() && path_and_query.front() == '/') return std::string(path_and_query);
    return "/" + std::string(path_and_query);
}

bool is_valid_request_target(std::string_view path) {
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

common::Result<LocalRequestParts> local_request_parts(const HttpRequestHead& head, std::uint16_t port,
                                                      const std::string& password) {
    if (!is_http_token(head.method)) return common::make_error("invalid http method");
    LocalRequestParts parts;
    parts.method = head.method;
    parts.target = local_path(head.path_and_query);
    if (!is_valid_request_target(parts.target))
        return common::make_error("build local http request", "invalid request target");
    parts.headers.emplace_back("host", "127.0.0.1:" + std::to_string(port));
    if (!is_visible_header_value(password))
        return common::make_error("build local http request", "invalid password characters");
    if (!password.empty()) parts.headers.emplace_back("authorization", "Bearer " + password);
    for (const auto& [name, value] : head.headers) {
        if (!copy_request_header(name, value)) continue;
        if (equals_ignoring_case(name, "content-length")) {
            // The body is framed by this length; one that is no number, or two that differ,
            // leave no framing the local server could trust.
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
                (parts.content_length && *parts.content_length != length))
                return common::make_error("build local http request", "invalid content-length");
            parts.content_length = length;
            continue;
        }
        parts.headers.emplace_back(name, value);
    }
    return parts;
}

boost::asio::awaitable<void> report_stream_failure(const char* event, std::uint32_t stream_id,
                                                   const common::Error& error, StreamTask& task,
                                                   const OutgoingSender& frames) {
    common::log::get(tunnel_log_target)->debug("{} stream_id={} err={}", event, stream_id, error.message);
    std::string text = error.message;
    TunnelFrame failed{TunnelFrameKind::StreamError, stream_id, SharedBytes(std::move(text))};
    auto sent = co_await task.send(frames, std::move(failed));
    (void)sent;  // a closed queue: the connection is gone, nobody to tell
}

}  // namespace nimbra::tunnel
