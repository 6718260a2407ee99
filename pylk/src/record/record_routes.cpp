#include "common/log.h"
#include "lib/options.h"
#include "record/record.h"
#include "server/query.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace pylk {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using std::chrono::nanoseconds;

namespace {

constexpr double default_seconds = 5;

http::Response file_reply(Bytes mp4) {
    auto response = http::bytes_response(200, "video/mp4", make_shared_bytes(std::move(mp4)));
    response.headers.set(bhttp::field::content_disposition, "inline; filename=\"pylk.mp4\"");
    return response;
}

asio::awaitable<http::Response> collect(RecorderTask task) {
    auto result = co_await task.result();
    if (!result) co_return error_json(result.error());
    co_return file_reply(std::move(result.value()));
}

// The recording's length for a "seconds" value; nothing when it is not positive.
std::optional<nanoseconds> record_duration(const std::optional<std::string>& text, nanoseconds max_duration) {
    double seconds = default_seconds;
    if (text) {
        if (auto n = parse_decimal_number(*text); n && !std::isnan(*n)) seconds = *n;
    }
    if (!(seconds > 0)) return std::nullopt;
    const double max_seconds = std::chrono::duration<double>(max_duration).count();
    if (seconds >= max_seconds) return max_duration;
    const double ns = seconds * 1e9;
    if (!(ns < 9.2e18)) return std::nullopt;
    return nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

asio::awaitable<void> expire_recording(std::shared_ptr<Recordings> recordings, std::uint64_t id, nanoseconds grace) {
    const auto wait = saturating_add(recordings->max_duration, grace);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto now = Clock::now();
    timer.expires_at(wait >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                            : now + std::chrono::duration_cast<Clock::duration>(wait));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::shared_ptr<Recording> recording;
    {
        std::lock_guard lock(recordings->lock);
        auto it = recordings->recordings.find(id);
        if (it == recordings->recordings.end()) co_return;
        recording = std::move(it->second);
        recordings->recordings.erase(it);
    }
    common::log::get("pylk::record")->info("recording {} was never stopped; discarded", id);
}

asio::awaitable<http::Response> handle_record(AppState state, http::Request& request) {
    auto duration = record_duration(http::query_param(request.query(), "seconds"), state.recordings->max_duration);
    if (!duration) co_return error_json_str(400, "seconds must be positive");
    auto executor = co_await asio::this_coro::executor;
    // Not a structured binding: in a coroutine, GCC 12 destroys its hidden object early.
    std::pair<StopSender, StopReceiver> stop = make_stop_signal(executor);
    StopSender& stop_tx = stop.first;
    auto started =
        start_recorder(*state.recordings, std::move(stop.second), *duration, recorder_settings(state), executor);
    if (auto* reply = std::get_if<http::Response>(&started)) co_return std::move(*reply);
    // Leaving (a client that goes away) drops the stop sender, which ends the recorder.
    auto response = co_await collect(std::get<RecorderTask>(std::move(started)));
    stop_tx.send();
    co_return response;
}

asio::awaitable<http::Response> handle_record_start(AppState state) {
    auto& recordings = *state.recordings;
    auto executor = co_await asio::this_coro::executor;
    std::pair<StopSender, StopReceiver> stop = make_stop_signal(executor);
    StopSender& stop_tx = stop.first;
    auto started =
        start_recorder(recordings, std::move(stop.second), recordings.max_duration, recorder_settings(state), executor);
    if (auto* reply = std::get_if<http::Response>(&started)) co_return std::move(*reply);
    const std::uint64_t id = recordings.next_id.fetch_add(1);
    auto recording =
        std::make_shared<Recording>(Recording{std::move(stop_tx), std::get<RecorderTask>(std::move(started))});
    {
        std::lock_guard lock(recordings.lock);
        recordings.recordings.insert_or_assign(id, std::move(recording));
    }
    common::log::get("pylk::record")->info("recording {} started", id);
    asio::co_spawn(executor, expire_recording(state.recordings, id), asio::detached);
    const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(recordings.max_duration).count();
    co_return http::text_response(200, "application/json",
                                  nlohmann::json{{"id", id}, {"max_seconds", max_seconds}}.dump());
}

asio::awaitable<http::Response> handle_record_stop(AppState state, http::Request& request) {
    auto& recordings = *state.recordings;
    auto text = http::query_param(request.query(), "id");
    auto id = text ? parse_unsigned(*text, 64) : std::nullopt;
    if (!id) co_return error_json_str(404, "no such recording");
    std::shared_ptr<Recording> recording;
    {
        std::lock_guard lock(recordings.lock);
        auto it = recordings.recordings.find(*id);
        if (it != recordings.recordings.end()) {
            recording = std::move(it->second);
            recordings.recordings.erase(it);
        }
    }
    if (!recording) co_return error_json_str(404, "no such recording");
    recording->stop.send();
    common::log::get("pylk::record")->info("recording {} stopped", *id);
    co_return co_await collect(std::move(recording->task));
}

http::Router record_routes(const AppState& state) {
    http::Router router;
    router.route("GET", "/screenshot", [state](http::Request&) { return handle_screenshot(state); });
    router.route("GET", "/record", [state](http::Request& request) { return handle_record(state, request); });
    router.route("POST", "/record/start", [state](http::Request&) { return handle_record_start(state); });
    router.route("POST", "/record/stop",
                 [state](http::Request& request) { return handle_record_stop(state, request); });
    return router;
}

}  // namespace pylk
