// GET /wait: a long poll until the screen, or a region of it, changed after a known
// seq (change mode), or stayed still for a while (idle mode), within a time limit.
#pragma once

#include "http/http.h"
#include "http/router.h"
#include "hub/hub.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pylk {

using QueryMap = std::map<std::string, std::string, std::less<>>;

// The "wait" route group: GET /wait on the Hub's change tracker.
http::Router wait_routes(std::shared_ptr<Hub> hub);

http::asio::awaitable<http::Response> wait_handler(std::shared_ptr<Hub> hub, http::Request& request);

// A duration parameter in whole milliseconds, capped at 10 minutes: the fallback when
// absent, nothing when it is not a whole number.
std::optional<std::chrono::milliseconds> query_millis(const QueryMap& params, std::string_view name,
                                                      std::chrono::milliseconds fallback);

// "x,y,w,h" in pixels (blanks around the numbers allowed); nothing unless there are
// exactly four numbers and w and h are not 0.
std::optional<Region> parse_region(std::string_view text);

// The value as compact JSON (object keys in byte order), not to be cached.
http::Response json_reply(unsigned status, const nlohmann::json& value);
// A 400 reply {"error": text}.
http::Response wait_error(std::string_view text);

}  // namespace pylk
