// The Hub: the one shared record where sessions, HTTP handlers and the native
// threads of the video pipeline and the desktop services meet. Every field is an
// atomic or sits behind a small lock of its own, held only for a few steps.
//
// Lock order: the subscribers lock before any lock of one Subscriber; the
// resize-limit lock before the resize-request lock. Every other lock is taken alone.
#pragma once

#include "common/channel.h"
#include "common/guarded.h"
#include "common/result.h"
#include "hub/change_tracker.h"
#include "hub/input_event.h"
#include "hub/out_queue.h"
#include "hub/screenshot_request.h"
#include "platform/event.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pylk {

using Clock = std::chrono::steady_clock;

// Whole microseconds of a duration for the pipeline's *_us_total counters; a
// negative duration (clocks read out of order) counts as 0.
inline std::uint64_t whole_us(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// One sent, unacknowledged video frame of a viewer.
struct InFlightFrame {
    Clock::time_point sent;
    std::uint64_t bytes = 0;
    std::uint32_t frame = 0;
};

struct Subscriber {
    struct Rate {
        std::uint64_t acked_bytes = 0;
        double rate_bps = 0;  // smoothed delivered rate, bit/s
        Clock::time_point rate_since;
    };
    struct Delay {
        double min_delay_ms = std::numeric_limits<double>::max();
        double queue_ms = 0;  // smoothed queueing delay above min_delay_ms
        Clock::time_point min_since;
    };
    // What has gone out since the viewer's last acknowledgement. Only an
    // acknowledgement resets it: a keyframe request or a resynchronisation empties the
    // in-flight list, but the viewer has still not shown that it reads.
    struct Unacked {
        std::uint64_t frames = 0;                // frames queued to it since
        std::optional<Clock::time_point> since;  // when the first of them was queued
        bool holding = true;                     // counts in flow and rate control
    };

    Subscriber(OutSender tx, std::uint64_t id, Clock::time_point rate_since, Clock::time_point min_since);

    OutSender tx;
    const std::uint64_t id;
    common::Guarded<std::deque<InFlightFrame>> in_flight;
    common::Guarded<Rate> rate;
    common::Guarded<Delay> delay;
    common::Guarded<Unacked> unacked;
    std::atomic<std::uint32_t> min_rtt_ms{0};
    std::atomic<bool> video{false};
    std::atomic<bool> audio{false};
    std::atomic<bool> want_keyframe{true};
    std::atomic<bool> synced{false};
};

// The pipeline's counters, only ever increased; /stats prints them.
struct PipelineCounters {
    std::atomic<std::uint64_t> captured{0}, encoded{0}, bytes{0}, encode_us_total{0}, grab_us_total{0},
        convert_us_total{0}, flow_blocked{0}, paintovers{0}, keyframes{0}, refines{0}, damage_wait_us_total{0},
        send_lat_us_total{0};
};

struct Stripe {
    std::uint32_t top = 0;
    std::uint32_t height = 0;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

class Hub {
public:
    // Use new_hub.
    explicit Hub(std::shared_ptr<platform::Event> wake_event);

    ChangeTracker change_tracker;

    std::mutex subscribers_lock;
    std::vector<std::shared_ptr<Subscriber>> subscribers;  // in order of arrival

    std::atomic<std::uint64_t> next_client_id{1};
    PipelineCounters counters;
    common::Guarded<std::vector<Stripe>> stripes;
    common::Guarded<SharedBytes> cursor;  // the last Cursor message sent to viewers
    const std::shared_ptr<platform::Event> wake_event;
    common::Guarded<std::optional<common::Sender<InputEvent>>> input_tx;
    common::Guarded<std::optional<std::string>> last_clip;
    // Taken in this order when both are needed.
    std::mutex resize_limit_lock;
    std::optional<Size> resize_limit;
    common::Guarded<std::optional<Size>> resize_request;
    common::Guarded<nlohmann::json> hello_extras;  // an object; keys stay sorted
    std::atomic<std::uint32_t> width{0}, height{0};
    std::atomic<std::uint32_t> target_kbps{0};
    // Pending /screenshot requests; the frame loop takes the whole list at once.
    common::Guarded<std::vector<ScreenshotReply>> screenshots;

    // Signals the wake event (failures are ignored).
    void wake();
    // A new viewer (or recorder) around its queue; ids start at 1 and are never reused.
    std::shared_ptr<Subscriber> subscribe(OutSender tx);
    // Removes every entry with that id, then signals the wake event.
    void unsubscribe(std::uint64_t id);
    // The subscribers with video on, in list order.
    std::vector<std::shared_ptr<Subscriber>> video_subscribers();
    // Tells every viewer that the stream starts over: resets them for a keyframe and queues the hello.
    void broadcast_hello();
    // The hello message: the extras with "t", "w", "h" and "stripes", keys in byte order.
    std::string hello_json();
    // Passes the event to the input thread; dropped when there is none.
    void send_input(InputEvent event);
};

// The process-wide count of non-empty dirty rectangles taken from capture (/stats).
std::atomic<std::uint64_t>& damage_events();

// The one Hub of the process. Fails with "wake: <error>" when the event cannot be made.
common::Result<std::shared_ptr<Hub>> new_hub();

// Accounts for an acknowledged frame number: removes it and everything before it from
// the viewer's in-flight list, measures its delay and updates the delivered rate.
void record_ack(Subscriber& subscriber, std::uint32_t frame, Clock::time_point now = Clock::now());

}  // namespace pylk
