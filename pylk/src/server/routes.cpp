#include "server/routes.h"

#include "common/numeric.h"
#include "files/files_routes.h"
#include "record/record.h"
#include "server/ws_session.h"
#include "wait/wait_handler.h"

#include <nlohmann/json.hpp>

namespace pylk {
namespace {

namespace bhttp = boost::beast::http;

// Built-in content is copied out of the program image once, at start-up; every
// request then shares that buffer without copying.
SharedBytes static_bytes(std::string_view data) { return make_shared_bytes({data.begin(), data.end()}); }

// `policy`: for a document or worker, whose own response sets what it may load and run.
http::Handler serve_bytes(SharedBytes bytes, std::string content_type, bool policy = false) {
    return [bytes = std::move(bytes), content_type = std::move(content_type),
            policy](http::Request&) -> http::asio::awaitable<http::Response> {
        auto response = http::bytes_response(200, content_type, bytes);
        response.headers.set(bhttp::field::cache_control, "no-cache");
        if (policy) response.headers.set("content-security-policy", page_policy);
        co_return response;
    };
}

}  // namespace

std::string stats_json(Hub& hub) {
    const auto& c = hub.counters;
    nlohmann::json out = nlohmann::json::object();
    out["bytes"] = c.bytes.load();
    out["captured"] = c.captured.load();
    out["convert_us_total"] = c.convert_us_total.load();
    out["damage_events"] = damage_events().load();
    out["damage_wait_us_total"] = c.damage_wait_us_total.load();
    out["encode_us_total"] = c.encode_us_total.load();
    out["encoded"] = c.encoded.load();
    out["flow_blocked"] = c.flow_blocked.load();
    out["grab_us_total"] = c.grab_us_total.load();
    out["keyframes"] = c.keyframes.load();
    out["paintovers"] = c.paintovers.load();
    out["refines"] = c.refines.load();
    out["send_lat_us_total"] = c.send_lat_us_total.load();
    out["target_kbps"] = hub.target_kbps.load();

    auto clients = nlohmann::json::array();
    {
        std::lock_guard lock(hub.subscribers_lock);
        auto now = Clock::now();
        for (const auto& s : hub.subscribers) {
            nlohmann::json client = nlohmann::json::object();
            auto [inflight, oldest_ms] = s->in_flight.with([&](auto& frames) {
                std::uint64_t oldest = 0;
                if (!frames.empty())
                    oldest = static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - frames.front().sent).count());
                return std::pair<std::uint64_t, std::uint64_t>(frames.size(), oldest);
            });
            double queue_ms = s->delay.with([](auto& d) { return d.queue_ms; });
            double rate_bps = s->rate.with([](auto& r) { return r.rate_bps; });
            client["delivered_kbps"] = common::saturate<std::uint64_t>(rate_bps / 1000.0);
            client["id"] = s->id;
            client["inflight"] = inflight;
            client["min_rtt_ms"] = s->min_rtt_ms.load();
            client["oldest_ms"] = oldest_ms;
            client["queue_ms"] = common::saturate<std::uint64_t>(queue_ms);
            client["video"] = s->video.load();
            clients.push_back(std::move(client));
        }
    }
    out["clients"] = std::move(clients);
    return out.dump();
}

http::Router main_routes(const AppState& state) {
    http::Router router;
    router.route("GET", "/", serve_bytes(state.index_html, "text/html; charset=utf-8", true));
    router.route("GET", "/index.html", serve_bytes(state.index_html, "text/html; charset=utf-8", true));
    router.route("GET", "/client.js", serve_bytes(static_bytes(assets::client_js()), "text/javascript"));
    router.route("GET", "/worker.js", serve_bytes(static_bytes(assets::worker_js()), "text/javascript", true));
    router.route("GET", "/audio.js", serve_bytes(static_bytes(assets::audio_js()), "text/javascript"));
    router.route("GET", "/mic.js", serve_bytes(static_bytes(assets::mic_js()), "text/javascript"));
    router.route("GET", "/favicon.ico", serve_bytes(state.favicon.bytes, state.favicon.content_type));
    router.route("GET", "/inter.woff2", serve_bytes(static_bytes(assets::inter_woff2()), "font/woff2"));
    router.route("GET", "/healthz", [](http::Request&) -> http::asio::awaitable<http::Response> {
        co_return http::text_response(200, "text/plain; charset=utf-8", "ok");
    });
    router.route("GET", "/stats", [hub = state.hub](http::Request&) -> http::asio::awaitable<http::Response> {
        co_return http::text_response(200, "application/json", stats_json(*hub));
    });
    router.route("GET", "/ws", ws_handler(state));
    return router;
}

http::Router build_router(const AppState& state) {
    http::Router router = main_routes(state);
    router.merge(files_routes(state));
    router.merge(record_routes(state));
    router.merge(wait_routes(state.hub));
    return router;
}

}  // namespace pylk
