#include "common/log.h"
#include "common/text.h"
#include "platform/system.h"
#include "record/record.h"
#include "common/blocking.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pylk {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::nanoseconds;

namespace {

// The encode thread reserves room for a large frame in every message. A kept frame
// with much more room than bytes gets a buffer of its own size, so that a long
// recording of a quiet screen holds what it recorded, not the reservations.
constexpr std::size_t spare_worth_copying = 16 * 1024;

std::uint32_t read_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           std::uint32_t(b[at + 3]);
}

SharedBytes keepable(SharedBytes message) {
    if (message->capacity() - message->size() < spare_worth_copying) return message;
    return make_shared_bytes(std::vector<std::uint8_t>(message->begin(), message->end()));
}

// Runs the recorder and leaves its result, or the description of its failure, for
// the handle.
asio::awaitable<void> recorder_task(std::shared_ptr<RecorderTask::Slot> slot, nanoseconds duration,
                                    std::shared_ptr<Hub> hub, std::shared_ptr<Subscriber> subscriber, OutReceiver rx,
                                    StopReceiver stop, RecorderSettings settings) {
    RecorderResult result = common::make_error("the recorder task failed");
    try {
        result = co_await run_recorder(duration, std::move(hub), std::move(subscriber), std::move(rx), std::move(stop),
                                       std::move(settings));
    } catch (const std::exception& e) {
        result = common::make_error(std::string("the recorder task failed: ") + e.what());
    }
    slot->try_send(boost::system::error_code{}, std::make_shared<RecorderResult>(std::move(result)));
}

}  // namespace

std::pair<StopSender, StopReceiver> make_stop_signal(asio::any_io_executor executor) {
    auto state = std::make_shared<StopState>(std::move(executor));
    return {StopSender(state), state};
}

nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
    if (b > nanoseconds::zero() && a > nanoseconds::max() - b) return nanoseconds::max();
    return a + b;
}

bool ends_recording(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return false;
    auto t = value.find("t");
    return t != value.end() && t->is_string() && (*t == "hello" || *t == "close");
}

RecorderSettings recorder_settings(const AppState& state) {
    RecorderSettings settings;
    settings.blocking = state.blocking;
    auto marker = platform::environment_variable("PYLK_DEBUG_MARKER");
    settings.debug_marker = marker && common::is_valid_utf8(*marker);
    return settings;
}

asio::awaitable<RecorderResult> RecorderTask::result() {
    auto received = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
    const auto& ec = std::get<0>(received);
    auto& result = std::get<1>(received);
    if (ec || !result) co_return common::make_error("the recorder task ended: " + ec.message());
    co_return std::move(*result);
}

std::variant<RecorderTask, http::Response> start_recorder(const Recordings& recordings, StopReceiver stop,
                                                          nanoseconds duration, const RecorderSettings& settings,
                                                          asio::any_io_executor executor) {
    const auto& hub = recordings.hub;
    if (hub->stripes.lock()->size() >= 2)
        return error_json_str(409, "recording needs a single-stripe stream (--stripes 1)");
    auto [tx, rx] = make_out_queue(executor);
    auto subscriber = hub->subscribe(std::move(tx));
    subscriber->video.store(true);
    hub->wake();

    RecorderTask task{std::make_shared<RecorderTask::Slot>(executor, 1)};
    asio::co_spawn(
        executor,
        recorder_task(task.slot, duration, hub, std::move(subscriber), std::move(rx), std::move(stop), settings),
        asio::detached);
    return task;
}

asio::awaitable<RecorderResult> run_recorder(nanoseconds duration, std::shared_ptr<Hub> hub,
                                             std::shared_ptr<Subscriber> subscriber, OutReceiver rx, StopReceiver stop,
                                             RecorderSettings settings) {
    const auto start = Clock::now();
    const auto room = Clock::time_point::max() - start;
    const auto deadline =
        duration >= room ? Clock::time_point::max() : start + std::chrono::duration_cast<Clock::duration>(duration);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto elapsed_ms = [&] {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 0));
    };

    std::vector<RecordedFrame> frames;
    std::uint32_t width = 0, height = 0;
    std::uint64_t kept_bytes = 0;
    bool too_large = false;
    const char* why = "stopped";
    for (;;) {
        // A stop or the time limit that raced with a message is seen here.
        if (stop->stopped.load(std::memory_order_acquire)) break;
        if (Clock::now() >= deadline) {
            why = "its time is up";
            break;
        }
        auto first = co_await (stop->bell.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)) || rx.next());
        if (first.index() == 1) why = "its time is up";
        if (first.index() != 2) break;
        auto message = std::get<2>(std::move(first));
        if (!message) {
            why = "its queue closed";
            break;
        }
        if (message->kind == OutMessage::Kind::Text) {
            if (!frames.empty() && ends_recording(message->text)) {
                why = "the stream started over or dropped it";
                break;
            }
            continue;
        }
        const SharedBytes& bytes = message->binary;
        if (!bytes || bytes->size() <= 16 || (*bytes)[0] != 1) continue;
        record_ack(*subscriber, read_u32(*bytes, 2));
        hub->wake();
        if (frames.empty()) {
            width = hub->width.load();
            height = hub->height.load();
        }
        if (kept_bytes + (bytes->size() - 16) > settings.max_sample_bytes) {
            // The file could not hold it: stop here instead of growing until stopped.
            too_large = true;
            why = "the file is full";
            break;
        }
        kept_bytes += bytes->size() - 16;
        // With the debug marker the pipe field is a wall-clock stamp, not a delay.
        const std::uint64_t pipe_ms = settings.debug_marker ? 0 : read_u32(*bytes, 6) / 10;
        const std::uint64_t now_ms = elapsed_ms();
        std::uint64_t time_ms = now_ms > pipe_ms ? now_ms - pipe_ms : 0;
        if (!frames.empty()) time_ms = std::max(time_ms, frames.back().time_ms + 1);
        const bool key = ((*bytes)[1] & 1) != 0;
        frames.push_back(RecordedFrame{keepable(bytes), 16, time_ms, key});
    }
    const std::uint64_t end_ms = elapsed_ms();
    common::log::get("pylk::record")
        ->debug("recorder of client {} ended after {} ms with {} frames: {}", subscriber->id, end_ms, frames.size(),
                why);

    RecorderResult result = common::make_error("recording too large");
    if (too_large) {
        frames = {};
    } else {
        // Named, not a temporary of the co_await expression: GCC 12 destroys such
        // temporaries twice.
        auto mux = [kept = std::move(frames), width, height, end_ms] { return mux_mp4(kept, width, height, end_ms); };
        auto muxed = co_await try_run_blocking(*settings.blocking, std::move(mux));
        result = muxed ? std::move(*muxed) : RecorderResult(common::make_error(muxed.error()));
    }
    timer.cancel();
    stop.reset();
    { [[maybe_unused]] OutReceiver released = std::move(rx); }
    hub->unsubscribe(subscriber->id);
    co_return result;
}

}  // namespace pylk
