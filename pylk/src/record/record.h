// Screenshots and recordings over HTTP: GET /screenshot, GET /record,
// POST /record/start and POST /record/stop, and the JSON error replies they share.
#pragma once

#include "common/doorbell.h"
#include "common/result.h"
#include "hub/hub.h"
#include "mp4/mux.h"
#include "record/recorded_frame.h"
#include "record/recordings.h"
#include "server/app_state.h"
#include "server/http.h"
#include "server/router.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include "common/blocking.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace pylk {

struct Screenshot;

// {"error": message} with status 500, or with the given status.
http::Response error_json(std::string message);
http::Response error_json_str(unsigned status, std::string_view message);

// --- screenshots ---------------------------------------------------------------
inline constexpr std::chrono::seconds screenshot_deadline{5};

// GET /screenshot: the frame loop's next picture as a PNG, with the change tracker's
// seq in x-pylk-seq.
http::asio::awaitable<http::Response> handle_screenshot(
    AppState state, std::chrono::steady_clock::duration deadline = screenshot_deadline);

// RGB, 8 bits a sample, fast compression with adaptive filters, no ancillary chunks.
common::Result<Bytes> encode_screenshot_png(const Screenshot& shot);

// --- recordings ----------------------------------------------------------------
// The stop signal of a recorder. Dropping the sending side stops it too.
struct StopState {
    explicit StopState(boost::asio::any_io_executor executor) : bell(std::move(executor)) {}
    std::atomic<bool> stopped{false};
    common::Doorbell bell;
    void stop() {
        stopped.store(true, std::memory_order_release);
        bell.ring();
    }
};
class StopSender {
public:
    explicit StopSender(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept {
        if (this != &other) {
            send();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~StopSender() { send(); }
    void send() {
        if (state_) state_->stop();
        state_.reset();
    }

private:
    std::shared_ptr<StopState> state_;
};
using StopReceiver = std::shared_ptr<StopState>;
std::pair<StopSender, StopReceiver> make_stop_signal(boost::asio::any_io_executor executor);

// The handle of a recorder task: its result, the MP4 bytes or an error text, waits
// here until collected. Dropping the handle leaves the task to run to its end.
using RecorderResult = common::Result<Bytes>;
struct RecorderTask {
    using Slot =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<RecorderResult>)>;
    std::shared_ptr<Slot> slot;
    // The result; a task that ended abnormally gives the runtime's description.
    http::asio::awaitable<RecorderResult> result();
};

struct Recording {
    StopSender stop;
    RecorderTask task;
};

// The limits and knobs of a recorder; tests shorten them.
struct RecorderSettings {
    std::shared_ptr<common::BlockingPool> blocking;
    bool debug_marker = false;                        // PYLK_DEBUG_MARKER: the pipe field is a wall-clock stamp
    std::uint64_t max_sample_bytes = UINT32_MAX - 8;  // what one file's "mdat" holds
};
RecorderSettings recorder_settings(const AppState& state);

// Subscribes a recorder and starts it; 409 for a stream of several stripes (nothing
// is subscribed then).
std::variant<RecorderTask, http::Response> start_recorder(const Recordings& recordings, StopReceiver stop,
                                                          std::chrono::nanoseconds duration,
                                                          const RecorderSettings& settings,
                                                          boost::asio::any_io_executor executor);

http::asio::awaitable<RecorderResult> run_recorder(std::chrono::nanoseconds duration, std::shared_ptr<Hub> hub,
                                                   std::shared_ptr<Subscriber> subscriber, OutReceiver rx,
                                                   StopReceiver stop, RecorderSettings settings);

// Whether a text message ends a recording that has kept a frame: a new stream's hello
// or the close sent to a viewer that fell behind. Other texts (the clipboard) do not.
bool ends_recording(std::string_view text);

// Discards a started recording nobody stopped, `max_duration` + `grace` after its start.
http::asio::awaitable<void> expire_recording(std::shared_ptr<Recordings> recordings, std::uint64_t id,
                                             std::chrono::nanoseconds grace = std::chrono::seconds(60));

// a + b, held at the largest duration instead of overflowing.
std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

http::asio::awaitable<http::Response> handle_record(AppState state, http::Request& request);
http::asio::awaitable<http::Response> handle_record_start(AppState state);
http::asio::awaitable<http::Response> handle_record_stop(AppState state, http::Request& request);

// The recording group: /screenshot, /record, /record/start, /record/stop.
http::Router record_routes(const AppState& state);

}  // namespace pylk
