// Routing on the path alone: exact paths, one method per route; a GET route also
// answers HEAD. A known path with another method gets 405 with `allow`, an unknown
// path 404, both with an empty body.
#pragma once

#include "http/http.h"

#include <map>
#include <string>

namespace pylk::http {

class Router {
public:
    Router& route(std::string method, std::string path, Handler handler);
    // Adds every route of `other`; a path already present is a programming error.
    Router& merge(const Router& other);
    asio::awaitable<Response> dispatch(Request& request) const;
    Handler as_handler() const;

private:
    struct Route {
        std::string method;
        Handler handler;
    };
    std::map<std::string, Route, std::less<>> routes_;
};

// A layer wraps a handler and decides whether to pass the request on.
using Layer = std::function<Handler(Handler)>;

}  // namespace pylk::http
