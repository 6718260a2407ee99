#include "video/encode_thread.h"

#include "common/log.h"
#include "common/text.h"
#include "common/thread_body.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "video/capture.h"
#include "video/fan_out.h"
#include "video/video_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

namespace pylk {

struct EncodeThreadAccess {
    static EncodeThread make(std::thread t, std::shared_ptr<common::Guarded<std::optional<std::string>>> f) {
        return EncodeThread(std::move(t), std::move(f));
    }
};

EncodeThread::~EncodeThread() { join(); }

void EncodeThread::join() {
    if (thread_.joinable()) thread_.join();
}

namespace {

using Failure = common::Guarded<std::optional<std::string>>;

bool overlaps(std::uint64_t top, std::uint64_t height, const Band& band) {
    return top < band.bottom && top + height > band.top;
}

class EncodeLoop {
public:
    EncodeLoop(std::vector<StripeEncoder> encoders, std::shared_ptr<Hub> hub, EncodeSettings settings,
               StripeRunner runner, common::Receiver<FrameJob> jobs, common::Sender<ReturnedFrame> buffers,
               std::shared_ptr<Failure> failure, bool debug_stripes)
        : encoders_(std::move(encoders)),
          hub_(std::move(hub)),
          settings_(settings),
          runner_(std::move(runner)),
          jobs_(std::move(jobs)),
          buffers_(std::move(buffers)),
          failure_(std::move(failure)),
          results_(common::make_channel<StripeResult>()),
          debug_stripes_(debug_stripes) {}

    void run() {
        start_ = Clock::now();
        try {
            if (start_stripes()) {
                while (auto job = jobs_.recv())
                    if (!encode(std::move(*job))) break;
            }
        } catch (const std::exception& e) {
            fail(fmt::format("encoder gone: {}", e.what()));
        } catch (...) {
            fail("encoder gone: an exception that is not a std::exception");
        }
        stop_stripes();
    }

private:
    struct Stripe {
        std::uint64_t top = 0;
        std::uint64_t height = 0;
        bool needs_paintover = false;  // coded from changed content since its last paint-over
        common::Sender<StripeJob> jobs;
        std::thread thread;
    };

    bool start_stripes() {
        // The stripe threads hold the only senders of the result channel; once this
        // function returns, a stripe that ends is seen by the encode thread.
        common::Sender<StripeResult> results = std::move(results_.first);
        for (std::size_t i = 0; i < encoders_.size(); ++i) {
            auto [job_tx, job_rx] = common::make_channel<StripeJob>();
            Stripe stripe{encoders_[i].top, encoders_[i].height, false, std::move(job_tx), {}};
            try {
                stripe.thread = std::thread([runner = runner_, rx = std::move(job_rx), tx = results,
                                             enc = std::move(encoders_[i]), i, debug = debug_stripes_]() mutable {
                    platform::set_current_thread_name(fmt::format("enc-{}", i));
                    // However the runner ends, its last word tells the encode thread.
                    struct LastWord {
                        common::Sender<StripeResult> tx;
                        std::uint64_t index;
                        ~LastWord() { tx.send(StripeResult{EncodedStripe{index, false, std::nullopt, {}}, true}); }
                    } last_word{tx, i};
                    try {
                        runner(std::move(rx), std::move(tx), std::move(enc), i, debug);
                    } catch (const std::exception& e) {
                        common::log::get("pylk::video")->error("stripe {} encoder failed: {}", i, e.what());
                    } catch (...) {
                        common::log::get("pylk::video")->error("stripe {} encoder failed", i);
                    }
                });
            } catch (const std::system_error& e) {
                fail(fmt::format("encoder gone: cannot start stripe {} thread: {}", i, e.what()));
                return false;
            }
            stripes_.push_back(std::move(stripe));
        }
        encoders_.clear();
        return true;
    }

    void stop_stripes() {
        // Closing the job channels ends each stripe thread after its current job.
        for (auto& s : stripes_) s.jobs = common::Sender<StripeJob>();
        for (auto& s : stripes_)
            if (s.thread.joinable()) s.thread.join();
    }

    void fail(std::string why) {
        common::log::get("pylk::video")->error("{}", why);
        *failure_->lock() = std::move(why);
    }

    // A stripe ended although the encode thread still needs it.
    bool lost(std::uint64_t stripe) {
        fail(fmt::format("encoder gone: stripe {} thread ended", stripe));
        return false;
    }

    // False when the pipeline cannot go on.
    bool encode(FrameJob job) {
        static const auto log = common::log::get("pylk::video");
        const auto job_start = Clock::now();
        const std::size_t n = stripes_.size();

        // A stripe that ended while the encode thread waited for work left word here.
        while (auto stray = results_.second.try_recv())
            if (stray->ended) return lost(stray->encoded.stripe);

        std::vector<bool> selected(n, false);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            const Stripe& s = stripes_[i];
            selected[i] = job.keyframe || (job.paintover && s.needs_paintover) ||
                          (job.band && overlaps(s.top, s.height, *job.band));
            any = any || selected[i];
        }
        if (!any) {
            buffers_.send(ReturnedFrame{job.slot, std::move(job.frame), {}});
            return true;
        }

        const std::uint64_t pts_ms =
            job.captured_at > start_
                ? static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(job.captured_at - start_).count())
                : 0;
        const std::uint32_t kbps = stripe_kbps(hub_->target_kbps.load(std::memory_order_relaxed), n, job.paintover);
        auto frame = std::make_shared<I420Frame>(std::move(job.frame));
        const std::uint64_t mb_cols = (frame->width + 15) / 16;

        std::size_t sent = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!selected[i]) continue;
            StripeJob sj{
                frame, pts_ms,       job.damage,   mb_cols, job.paintover ? settings_.paintover_crf : settings_.crf,
                kbps,  job.keyframe, job.paintover};
            if (!stripes_[i].jobs.send(std::move(sj))) return lost(i);
            ++sent;
        }

        std::vector<std::optional<EncodedStripe>> answers(n);
        for (std::size_t got = 0; got < sent; ++got) {
            auto result = results_.second.recv();
            if (!result) {
                fail("encoder gone: every stripe thread ended");
                return false;
            }
            if (result->ended) return lost(result->encoded.stripe);
            if (result->encoded.stripe < n) answers[result->encoded.stripe] = std::move(result->encoded);
        }

        if (job.paintover_done)
            for (auto& s : stripes_) s.needs_paintover = false;
        // A keyframe at the everyday quality recodes every stripe: all want sharpening.
        if (job.keyframe && !job.paintover)
            for (auto& s : stripes_) s.needs_paintover = true;
        // Blocks left coarse go back to the frame loop, which paints them over again;
        // their stripes stay waiting for it, also past the end of a burst.
        std::vector<std::uint8_t> unfinished;
        const std::uint64_t mb_rows = (frame->height() + 15) / 16;
        for (std::size_t i = 0; i < n; ++i) {
            if (!answers[i] || answers[i]->unfinished.empty()) continue;
            const std::uint64_t first = (stripes_[i].top / 16) * mb_cols;
            const auto& part = answers[i]->unfinished;
            if (first + part.size() > mb_cols * mb_rows) continue;
            if (unfinished.empty()) unfinished.assign(mb_cols * mb_rows, 0);
            std::copy(part.begin(), part.end(), unfinished.begin() + static_cast<std::ptrdiff_t>(first));
            stripes_[i].needs_paintover = true;
        }

        // Every stripe has answered and let go of the frame: it is ours alone again.
        buffers_.send(ReturnedFrame{job.slot, std::move(*frame), std::move(unfinished)});
        frame.reset();
        if (job.band)
            for (auto& s : stripes_)
                if (overlaps(s.top, s.height, *job.band)) s.needs_paintover = true;

        std::vector<std::size_t> part_stripes;
        bool all_key = true;
        std::uint64_t total_bytes = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!answers[i] || !answers[i]->output) continue;
            part_stripes.push_back(i);
            all_key = all_key && answers[i]->keyframe;
            total_bytes += answers[i]->output->size();
        }
        if (part_stripes.empty()) return true;

        const std::uint64_t encode_us = whole_us(Clock::now() - job_start);
        const bool full_keyframe = part_stripes.size() == n && all_key;
        auto& counters = hub_->counters;
        counters.encode_us_total += encode_us;
        counters.encoded += 1;
        counters.bytes += total_bytes;
        if (full_keyframe) counters.keyframes += 1;

        const std::uint32_t pipe =
            pipe_field(job.captured_at, Clock::now(), job.marker, std::chrono::system_clock::now());
        ++frame_counter_;

        EncodedFrame out;
        out.number = frame_counter_;
        out.bytes = total_bytes;
        out.full_keyframe = full_keyframe;
        for (std::size_t i : part_stripes) {
            auto& bytes = *answers[i]->output;
            VideoHeader header{answers[i]->keyframe,
                               job.paintover,
                               frame_counter_,
                               pipe,
                               static_cast<std::uint8_t>(i),
                               static_cast<std::uint8_t>(n),
                               static_cast<std::uint8_t>(part_stripes.size()),
                               static_cast<std::uint16_t>(stripes_[i].top)};
            write_video_header(std::span<std::uint8_t, 16>(bytes.data(), 16), header);
            out.parts.push_back(make_shared_bytes(std::move(bytes)));
        }

        const auto sent_at = Clock::now();
        auto viewers = hub_->video_subscribers();
        fan_out(viewers, out, sent_at, out_queue_bound(hub_->target_kbps.load(std::memory_order_relaxed)));
        counters.send_lat_us_total += whole_us(Clock::now() - job.captured_at);

        if (job.marker >= 0 && log->should_log(spdlog::level::info)) {
            auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
            std::int64_t age = (wall_ms & 0xFFFFFF) - job.marker;
            log->info("marker sent age {} ms (encode {} us)", age, encode_us);
        }
        return true;
    }

    std::vector<StripeEncoder> encoders_;
    std::shared_ptr<Hub> hub_;
    EncodeSettings settings_;
    StripeRunner runner_;
    common::Receiver<FrameJob> jobs_;
    common::Sender<ReturnedFrame> buffers_;
    std::shared_ptr<Failure> failure_;
    std::pair<common::Sender<StripeResult>, common::Receiver<StripeResult>> results_;
    std::vector<Stripe> stripes_;
    Clock::time_point start_;
    bool debug_stripes_ = false;
    std::uint32_t frame_counter_ = 0;
};

}  // namespace

common::Result<void> send_frame_job(common::BoundedSender<FrameJob>& jobs, FrameJob job) {
    if (!jobs.send(std::move(job))) return common::make_error("encoder gone");
    return {};
}

common::Result<EncodeLink> start_encode_thread(std::vector<StripeEncoder> stripes, std::shared_ptr<Hub> hub,
                                               EncodeSettings settings, StripeRunner runner) {
    auto [job_tx, job_rx] = common::make_bounded_channel<FrameJob>(1);
    auto [buf_tx, buf_rx] = common::make_channel<ReturnedFrame>();
    auto failure = std::make_shared<Failure>();
    auto debug = platform::environment_variable("PYLK_DEBUG_STRIPES");
    auto loop =
        std::make_unique<EncodeLoop>(std::move(stripes), std::move(hub), settings, std::move(runner), std::move(job_rx),
                                     std::move(buf_tx), failure, debug && common::is_valid_utf8(*debug));
    std::thread thread;
    try {
        thread = std::thread([loop = std::move(loop)]() {
            platform::set_current_thread_name("encode");
            common::run_thread_body(
                "encode", [&] { loop->run(); }, end_video_process);
        });
    } catch (const std::system_error& e) {
        return common::make_error(std::string("cannot start the encode thread: ") + e.what());
    }
    return EncodeLink{EncodeThreadAccess::make(std::move(thread), std::move(failure)), std::move(job_tx),
                      std::move(buf_rx)};
}

}  // namespace pylk
