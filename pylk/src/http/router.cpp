#include "http/router.h"

#include <stdexcept>

namespace pylk::http {

Router& Router::route(std::string method, std::string path, Handler handler) {
    auto [it, inserted] = routes_.emplace(std::move(path), Route{std::move(method), std::move(handler)});
    if (!inserted) throw std::logic_error("route registered twice: " + it->first);
    return *this;
}

Router& Router::merge(const Router& other) {
    for (const auto& [path, r] : other.routes_) route(r.method, path, r.handler);
    return *this;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
    auto it = routes_.find(request.path());
    if (it == routes_.end()) co_return empty_response(404);
    const Route& r = it->second;
    if (request.method == r.method) co_return co_await r.handler(request);
    if (request.method == "HEAD" && r.method == "GET") {
        Response res = co_await r.handler(request);
        // The connection sends the headers (with the body's length) and leaves the body out.
        co_return res;
    }
    Response res = empty_response(405);
    res.headers.set(boost::beast::http::field::allow, r.method == "GET" ? "GET,HEAD" : r.method);
    co_return res;
}

Handler Router::as_handler() const {
    auto self = std::make_shared<const Router>(*this);
    return [self](Request& request) { return self->dispatch(request); };
}

}  // namespace pylk::http
