// The encode thread "encode": takes one FrameJob at a time from the frame loop, has
// the changed stripes encoded in parallel on their threads "enc-{i}", hands the frame
// back, and sends each stripe's output as a Video message to the viewers.
//
// A lost stripe thread is fatal: the encode thread logs "encoder gone" and ends, and
// the frame loop's next send fails, so the pipeline ends with an error instead of
// freezing the picture.
#pragma once

#include "common/channel.h"
#include "common/guarded.h"
#include "common/result.h"
#include "encoder/stripe_encoder.h"
#include "hub/hub.h"
#include "video/frame_job.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pylk {

struct EncodeSettings {
    float crf = 24;
    float paintover_crf = 16;
};

// The body of one stripe thread: run_stripe_encoder (tests put stand-ins here).
using StripeRunner = std::function<void(common::Receiver<StripeJob>, common::Sender<StripeResult>, StripeEncoder,
                                        std::uint64_t index, bool debug_stripes)>;

// Owns the thread "encode" and joins it when destroyed. The thread ends by itself once
// the frame job sender is gone (or on a fault), so drop that first.
class EncodeThread {
public:
    EncodeThread(EncodeThread&&) noexcept = default;
    EncodeThread& operator=(EncodeThread&&) = delete;
    ~EncodeThread();

    // Waits for the thread to end (at once when it has).
    void join();

    // Why the thread ended on a fault (the text starts with "encoder gone"); nothing
    // while it runs or after an orderly end.
    std::optional<std::string> failure() const { return failure_->copy(); }

private:
    friend struct EncodeThreadAccess;
    EncodeThread(std::thread thread, std::shared_ptr<common::Guarded<std::optional<std::string>>> failure)
        : thread_(std::move(thread)), failure_(std::move(failure)) {}

    std::thread thread_;
    std::shared_ptr<common::Guarded<std::optional<std::string>>> failure_;
};

// What the frame loop and its supervisor hold of a running encode thread. `thread` is
// declared first so that it is destroyed last, after the channel ends that let it end.
struct EncodeLink {
    EncodeThread thread;
    // FrameJobs to the encode thread; holds one, so send blocks while one waits.
    // A failed send means the encode thread is gone ("encoder gone").
    common::BoundedSender<FrameJob> jobs;
    // Every frame sent comes back here once all its stripes are encoded.
    common::Receiver<ReturnedFrame> buffers;
};

// Hands a frame to the encode thread, waiting while one is still waiting there. Fails
// with "encoder gone" once the encode thread has ended: the frame loop then ends the
// pipeline with that error.
common::Result<void> send_frame_job(common::BoundedSender<FrameJob>& jobs, FrameJob job);

// Starts the encode thread with one stripe thread per encoder (in stripe order, top
// first). Fails only when the thread cannot be created.
common::Result<EncodeLink> start_encode_thread(std::vector<StripeEncoder> stripes, std::shared_ptr<Hub> hub,
                                               EncodeSettings settings, StripeRunner runner = run_stripe_encoder);

}  // namespace pylk
