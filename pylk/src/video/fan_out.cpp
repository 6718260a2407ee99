#include "video/fan_out.h"

#include "common/log.h"

namespace pylk {

void fan_out(std::span<const std::shared_ptr<Subscriber>> viewers, const EncodedFrame& frame, Clock::time_point sent) {
    static const auto log = common::log::get("pylk::video");
    for (const auto& viewer : viewers) {
        if (!viewer->synced.load(std::memory_order_relaxed)) {
            if (!frame.full_keyframe) continue;  // it could not decode a delta
            viewer->synced = true;
            viewer->in_flight.lock()->clear();
        }
        bool behind;
        {
            auto in_flight = viewer->in_flight.lock();
            behind = in_flight->size() > max_frames_in_flight;
            if (!behind) in_flight->push_back(InFlightFrame{sent, frame.bytes, frame.number});
        }
        if (behind) {
            log->warn("client {} hopelessly behind; dropping", viewer->id);
            viewer->tx.push(OutMessage::make_text(R"({"t":"close"})"));
            continue;
        }
        // A closed queue (the session is ending) drops the parts silently.
        for (const auto& part : frame.parts) viewer->tx.push(OutMessage::make_binary(part));
    }
}

}  // namespace pylk
