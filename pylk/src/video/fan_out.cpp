#include "video/fan_out.h"

#include "common/log.h"

namespace pylk {

void fan_out(std::span<const std::shared_ptr<Subscriber>> viewers, const EncodedFrame& frame, Clock::time_point sent,
             std::uint64_t queue_bound) {
    static const auto log = common::log::get("pylk::video");
    for (const auto& viewer : viewers) {
        if (!viewer->synced.load(std::memory_order_relaxed)) {
            if (!frame.full_keyframe) continue;  // it could not decode a delta
            viewer->synced = true;
            viewer->in_flight.lock()->clear();
        }
        if (viewer->tx.has_ended()) continue;  // its session is closing
        std::uint64_t unacked_frames;
        {
            auto unacked = viewer->unacked.lock();
            unacked_frames = unacked->frames;
            if (unacked_frames <= max_frames_in_flight) {
                ++unacked->frames;
                if (!unacked->since) unacked->since = sent;
            }
        }
        if (unacked_frames > max_frames_in_flight) {
            log->warn("client {} hopelessly behind ({} frames unacknowledged); closing", viewer->id, unacked_frames);
            viewer->tx.end_with_close();
            continue;
        }
        viewer->in_flight.lock()->push_back(InFlightFrame{sent, frame.bytes, frame.number});
        viewer->tx.set_byte_bound(queue_bound);
        // A closed or ended queue (the session is ending) drops the parts silently.
        for (const auto& part : frame.parts) viewer->tx.push(OutMessage::make_binary(part));
    }
}

}  // namespace pylk
