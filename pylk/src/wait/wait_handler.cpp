#include "wait/wait_handler.h"

#include "common/text.h"
#include "http/query.h"
#include "options/options.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

namespace pylk {
namespace {

namespace bhttp = boost::beast::http;
using std::chrono::milliseconds;

constexpr milliseconds longest_wait{600'000};

QueryMap query_map(std::string_view query) {
    QueryMap params;
    for (auto& [name, value] : http::parse_query(query)) params.insert_or_assign(std::move(name), std::move(value));
    return params;
}

// What one request waits for.
struct Wait {
    milliseconds idle;
    bool change_mode;
    std::uint64_t baseline;
};

// When the request may be answered; nothing while change mode sees no change yet.
std::optional<Clock::time_point> ready_instant(const Wait& wait, const LastChange& change, Clock::time_point start,
                                               Clock::time_point now) {
    if (wait.change_mode) {
        if (change.seq > wait.baseline) return now;
        return std::nullopt;
    }
    return std::max(start, change.time) + wait.idle;
}

}  // namespace

std::optional<milliseconds> query_millis(const QueryMap& params, std::string_view name, milliseconds fallback) {
    auto it = params.find(name);
    if (it == params.end()) return fallback;
    auto value = parse_unsigned(it->second, 64);
    if (!value) return std::nullopt;
    return milliseconds(std::min<std::uint64_t>(*value, longest_wait.count()));
}

std::optional<Region> parse_region(std::string_view text) {
    std::vector<std::uint32_t> numbers;
    for (;;) {
        auto comma = text.find(',');
        auto piece = common::trim_unicode_space(text.substr(0, comma));
        auto value = parse_unsigned(piece, 32);
        if (!value || numbers.size() == 4) return std::nullopt;
        numbers.push_back(static_cast<std::uint32_t>(*value));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (numbers.size() != 4 || numbers[2] == 0 || numbers[3] == 0) return std::nullopt;
    return Region{numbers[0], numbers[1], numbers[2], numbers[3]};
}

http::Response json_reply(unsigned status, const nlohmann::json& value) {
    auto response = http::text_response(status, "application/json", value.dump());
    response.headers.set(bhttp::field::cache_control, "no-store");
    return response;
}

http::Response wait_error(std::string_view text) { return json_reply(400, {{"error", text}}); }

http::asio::awaitable<http::Response> wait_handler(std::shared_ptr<Hub> hub, http::Request& request) {
    const auto start = Clock::now();
    ChangeTracker& tracker = hub->change_tracker;
    const QueryMap params = query_map(request.query());

    auto idle = query_millis(params, "idle", milliseconds(300));
    if (!idle) co_return wait_error("idle must be a whole number of milliseconds");
    auto timeout = query_millis(params, "timeout", milliseconds(10'000));
    if (!timeout) co_return wait_error("timeout must be a whole number of milliseconds");
    auto change = params.find("change");
    const bool change_mode = change != params.end() && change->second != "false" && change->second != "0";
    std::optional<Region> region;
    if (auto it = params.find("region"); it != params.end()) {
        region = parse_region(it->second);
        if (!region) co_return wait_error("region must be x,y,w,h");
        if (!tracker.starts_on_screen(*region)) co_return wait_error("region is off screen");
    }
    std::uint64_t baseline;
    if (auto it = params.find("since"); it != params.end()) {
        auto since = parse_unsigned(it->second, 64);
        if (!since) co_return wait_error("since must be a seq from an earlier /wait or screenshot");
        baseline = *since;
    } else {
        baseline = tracker.seq();
    }

    const Wait wait{*idle, change_mode, baseline};
    const auto deadline = start + *timeout;
    auto receiver = tracker.seq_tx.subscribe(co_await http::asio::this_coro::executor);
    bool timed_out;
    for (;;) {
        // Seen before the tiles are read: a change landing after the read wakes us at once.
        receiver.mark_seen();
        auto last = last_change_in(tracker, region);
        auto now = Clock::now();
        auto ready = ready_instant(wait, last, start, now);
        if (ready && *ready <= now) {
            timed_out = false;
            break;
        }
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        co_await receiver.wait_until(ready ? std::min(*ready, deadline) : deadline);
    }

    auto last = last_change_in(tracker, region);
    auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    co_return json_reply(200, {{"changed", last.seq > baseline},
                               {"seq", last.current},
                               {"timed_out", timed_out},
                               {"waited_ms", static_cast<std::uint64_t>(waited.count())}});
}

http::Router wait_routes(std::shared_ptr<Hub> hub) {
    http::Router router;
    router.route("GET", "/wait", [hub](http::Request& request) { return wait_handler(hub, request); });
    return router;
}

}  // namespace pylk
