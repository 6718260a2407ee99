#include "http/http.h"

#include "http/connection_limits.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace pylk::http {

std::string_view Request::path() const {
    std::string_view t = target;
    auto q = t.find('?');
    if (q != std::string_view::npos) t = t.substr(0, q);
    return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::uint64_t> Response::body_size() const {
    if (std::holds_alternative<std::monostate>(body)) return 0;
    if (auto* s = std::get_if<std::string>(&body)) return s->size();
    if (auto* b = std::get_if<SharedBytes>(&body)) return *b ? (*b)->size() : 0;
    return std::nullopt;
}

Response text_response(unsigned status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.set(boost::beast::http::field::content_type, content_type);
    r.body = std::move(body);
    return r;
}

Response empty_response(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response bytes_response(unsigned status, std::string_view content_type, SharedBytes body) {
    Response r;
    r.status = status;
    r.headers.set(boost::beast::http::field::content_type, content_type);
    r.body = std::move(body);
    return r;
}

namespace {
std::atomic<std::size_t> running_handlers{0};
std::mutex limits_mutex;
ConnectionLimits current_limits;
}  // namespace

std::size_t live_handlers() { return running_handlers.load(); }

detail::LiveHandler::LiveHandler() { running_handlers.fetch_add(1); }
detail::LiveHandler::~LiveHandler() { running_handlers.fetch_sub(1); }

ConnectionLimits connection_limits() {
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

std::chrono::milliseconds head_limit(const ConnectionLimits& limits, bool signed_in) {
    return signed_in ? limits.head : std::min(limits.head, limits.unauthenticated_head);
}

void set_connection_limits(const ConnectionLimits& limits) {
    std::lock_guard lock(limits_mutex);
    current_limits = limits;
}

}  // namespace pylk::http
