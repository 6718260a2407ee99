#include "video/encode_thread.h"

#include "common/log.h"
#include "support/env.h"
#include "support/os.h"
#include "support/h264_decoder.h"
#include "support/synthetic_frames.h"
#include "video/stripes.h"
#include "video/test_viewers.h"
#include "video/video_message.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <map>
#include <set>

using namespace std::chrono_literals;
using pylk::Band;
using pylk::Clock;
using pylk::EncodeLink;
using pylk::FrameJob;
using pylk::I420Frame;
using pylk::OutMessage;
using pylk::StripeJob;
using pylk::StripeResult;
using pylk::VideoHeader;
using pylk::testing::add_viewer;
using pylk::testing::TestViewer;
using test_support::Pattern;
using test_support::synthetic_frame;

namespace {

constexpr std::uint32_t W = 320;
constexpr std::uint32_t H = 256;
constexpr std::uint64_t no_op_slot = 99;

struct Message {
    VideoHeader header;
    pylk::SharedBytes bytes;
};

std::vector<Message> video_messages(TestViewer& viewer) {
    std::vector<Message> out;
    for (auto& m : viewer.take()) {
        EXPECT_EQ(m.kind, OutMessage::Kind::Binary);
        if (m.kind != OutMessage::Kind::Binary) continue;
        auto header = pylk::read_video_header(*m.binary);
        EXPECT_TRUE(header);
        if (header) out.push_back({*header, m.binary});
    }
    return out;
}

struct EncodeThread : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<pylk::Hub> hub = pylk::new_hub().value();
    Clock::time_point start = Clock::now();

    std::vector<pylk::StripeEncoder> encoders(std::uint32_t stripes, std::uint32_t height = H) {
        pylk::VideoConfig config;
        config.stripes = stripes;
        auto layout = pylk::stripe_layout(height, stripes);
        auto opened = pylk::open_stripe_encoders(config, W, layout);
        EXPECT_TRUE(opened) << opened.error();
        return std::move(opened.value());
    }

    EncodeLink start_link(std::vector<pylk::StripeEncoder> stripes,
                          pylk::StripeRunner runner = pylk::run_stripe_encoder) {
        hub->target_kbps = 20000;
        auto link = pylk::start_encode_thread(std::move(stripes), hub, {24, 16}, std::move(runner));
        EXPECT_TRUE(link) << link.error();
        return std::move(link.value());
    }

    static FrameJob job(I420Frame frame, std::uint64_t slot, std::optional<Band> band, bool keyframe = false,
                        bool paintover = false, bool paintover_done = false) {
        FrameJob j;
        j.captured_at = Clock::now();
        j.frame = std::move(frame);
        j.slot = slot;
        j.band = band;
        j.keyframe = keyframe;
        j.paintover = paintover;
        j.paintover_done = paintover_done;
        return j;
    }

    // Sends the job and waits until it has been fully handled (frame back, messages
    // queued): a job that selects no stripe is handed back at once, so its return
    // proves that every job before it is done.
    static pylk::ReturnedFrame run(EncodeLink& link, FrameJob j) {
        const std::uint64_t slot = j.slot;
        EXPECT_TRUE(link.jobs.send(std::move(j)));
        EXPECT_TRUE(link.jobs.send(job(pylk::blank_frame(W, 16), no_op_slot, std::nullopt)));
        std::optional<pylk::ReturnedFrame> mine;
        for (int i = 0; i < 2; ++i) {
            auto back = link.buffers.recv_for(30s);
            EXPECT_TRUE(back);
            if (!back) return {};
            if (back->slot == slot) mine = std::move(back);
        }
        EXPECT_TRUE(mine);
        return mine ? std::move(*mine) : pylk::ReturnedFrame{};
    }
};

}  // namespace

// Synthetic desktop content in 1 and 4 stripes: every changed stripe arrives as one
// message with a correct header, and a real decoder per stripe reproduces the rows.
TEST_F(EncodeThread, StreamsChangedStripesThatARealDecoderReproduces) {
    struct Case {
        std::uint32_t stripes;
        Pattern pattern;
        double min_psnr;
    };
    for (Case c : {Case{1, Pattern::moving_box, 36}, Case{4, Pattern::moving_box, 36}, Case{1, Pattern::desktop, 28},
                   Case{4, Pattern::desktop, 28}}) {
        SCOPED_TRACE(testing::Message() << c.stripes << " stripes, pattern " << static_cast<int>(c.pattern));
        auto link = start_link(encoders(c.stripes));
        auto viewer = add_viewer(*hub, io);
        const auto layout = pylk::stripe_layout(H, c.stripes);
        std::map<int, test_support::H264Decoder> decoders;
        I420Frame previous = synthetic_frame(c.pattern, W, H, 0);

        for (int t = 0; t < 8; ++t) {
            I420Frame frame = synthetic_frame(c.pattern, W, H, t);
            std::optional<Band> band;
            if (t > 0)
                if (auto rows = test_support::changed_rows(previous, frame)) band = Band{rows->first, rows->second};
            FrameJob j = job(frame, t % 2, band, t == 0);
            if (t > 0)
                j.damage = std::make_shared<const std::vector<std::uint8_t>>(
                    test_support::changed_macroblocks(previous, frame));
            auto back = run(link, std::move(j));
            EXPECT_EQ(back.slot, static_cast<std::uint64_t>(t % 2));
            EXPECT_EQ(back.frame.y, frame.y);  // handed back untouched

            std::set<std::size_t> expected;
            for (std::size_t i = 0; i < layout.size(); ++i)
                if (t == 0 || (band && layout[i].top < band->bottom && layout[i].top + layout[i].height > band->top))
                    expected.insert(i);
            auto messages = video_messages(viewer);
            ASSERT_EQ(messages.size(), expected.size()) << "frame " << t;
            std::size_t k = 0;
            for (std::size_t i : expected) {
                const VideoHeader& h = messages[k++].header;
                EXPECT_EQ(h.frame, static_cast<std::uint32_t>(t + 1));
                EXPECT_EQ(h.stripe, i);
                EXPECT_EQ(h.stripe_count, layout.size());
                EXPECT_EQ(h.parts, expected.size());
                EXPECT_EQ(h.top, layout[i].top);
                EXPECT_EQ(h.key, t == 0);
                EXPECT_FALSE(h.paintover);
            }
            for (const auto& m : messages) {
                const auto& stripe = layout[m.header.stripe];
                std::string error;
                auto pictures = decoders[m.header.stripe].decode(
                    std::span<const std::uint8_t>(*m.bytes).subspan(pylk::video_header_size), &error);
                ASSERT_EQ(pictures.size(), 1u) << error;
                ASSERT_EQ(pictures[0].height, static_cast<int>(stripe.height));
                double psnr =
                    test_support::psnr(pictures[0].y.data(), W, frame.y.data() + stripe.top * W, W, W, stripe.height);
                EXPECT_GE(psnr, t == 0 ? 40 : c.min_psnr) << "frame " << t << " stripe " << int(m.header.stripe);
            }
            previous = std::move(frame);
        }
        EXPECT_EQ(hub->counters.keyframes.load(), 1u);
        hub->counters.keyframes = 0;
        hub->unsubscribe(viewer.subscriber->id);
    }
}

TEST_F(EncodeThread, ABandInOneStripeSendsThatStripeAlone) {
    auto link = start_link(encoders(4));
    auto viewer = add_viewer(*hub, io);
    I420Frame f = synthetic_frame(Pattern::gradient, W, H, 0);
    run(link, job(f, 0, std::nullopt, true));
    video_messages(viewer);
    run(link, job(synthetic_frame(Pattern::gradient, W, H, 1), 1, Band{140, 150}));
    auto messages = video_messages(viewer);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].header, (VideoHeader{false, false, 2, messages[0].header.pipe, 2, 4, 1, 128}));
}

TEST_F(EncodeThread, AFrameThatTouchesNoStripeIsHandedBackWithoutANumber) {
    auto link = start_link(encoders(4));
    auto viewer = add_viewer(*hub, io);
    run(link, job(synthetic_frame(Pattern::gradient, W, H, 0), 0, std::nullopt, true));
    run(link, job(synthetic_frame(Pattern::gradient, W, H, 0), 1, std::nullopt, false, true, true));  // its paint-over
    EXPECT_EQ(video_messages(viewer).size(), 8u);
    run(link, job(synthetic_frame(Pattern::gradient, W, H, 1), 0, Band{300, 310}));             // below the picture
    run(link, job(synthetic_frame(Pattern::gradient, W, H, 1), 1, std::nullopt, false, true));  // nothing to paint
    EXPECT_TRUE(video_messages(viewer).empty());
    EXPECT_EQ(hub->counters.encoded.load(), 2u);
    run(link, job(synthetic_frame(Pattern::gradient, W, H, 2), 0, Band{0, 16}));
    auto messages = video_messages(viewer);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].header.frame, 3u);
}

// A keyframe at the everyday quality leaves every stripe waiting for the paint-over,
// also when nothing on the screen changed (a viewer joined a still screen).
TEST_F(EncodeThread, AKeyframeIsPaintedOverInEveryStripe) {
    auto link = start_link(encoders(4));
    auto viewer = add_viewer(*hub, io);
    I420Frame f = synthetic_frame(Pattern::text, W, H, 0);
    run(link, job(f, 0, std::nullopt, true));
    EXPECT_EQ(video_messages(viewer).size(), 4u);
    run(link, job(f, 1, std::nullopt, false, true));
    auto paint = video_messages(viewer);
    ASSERT_EQ(paint.size(), 4u);
    for (const auto& m : paint) EXPECT_TRUE(m.header.paintover);
    run(link, job(f, 0, std::nullopt, false, true, true));
    EXPECT_EQ(video_messages(viewer).size(), 4u);
    run(link, job(f, 1, std::nullopt, false, true));
    EXPECT_TRUE(video_messages(viewer).empty()) << "the burst's end clears the marks";
}

// Stripes coded from changed content since their last paint-over get the paint-over;
// the last frame of a burst clears the marks.
TEST_F(EncodeThread, PaintOverRefinesTheStripesThatChangedUntilTheBurstEnds) {
    auto link = start_link(encoders(4));
    auto viewer = add_viewer(*hub, io);
    I420Frame f = synthetic_frame(Pattern::text, W, H, 0);
    run(link, job(f, 0, std::nullopt, true));
    run(link, job(f, 1, std::nullopt, false, true, true));  // the keyframe's paint-over ends
    run(link, job(f, 0, Band{64, 70}));                     // stripe 1 changed
    video_messages(viewer);

    run(link, job(f, 0, std::nullopt, false, true));
    auto paint = video_messages(viewer);
    ASSERT_EQ(paint.size(), 1u);
    EXPECT_EQ(paint[0].header.stripe, 1);
    EXPECT_TRUE(paint[0].header.paintover);
    EXPECT_FALSE(paint[0].header.key);

    run(link, job(f, 1, std::nullopt, false, true, true));  // the burst's last frame
    EXPECT_EQ(video_messages(viewer).size(), 1u);
    run(link, job(f, 0, std::nullopt, false, true));
    EXPECT_TRUE(video_messages(viewer).empty());

    // A refine frame (paint-over with a band) marks what it touched for the next burst.
    run(link, job(f, 1, Band{200, 210}, false, true, true));
    EXPECT_EQ(video_messages(viewer).size(), 1u);
    run(link, job(f, 0, std::nullopt, false, true));
    auto again = video_messages(viewer);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].header.stripe, 3);
}

TEST_F(EncodeThread, CountsWhatItSends) {
    auto link = start_link(encoders(2));
    auto viewer = add_viewer(*hub, io);
    run(link, job(synthetic_frame(Pattern::text, W, H, 0), 0, std::nullopt, true));
    run(link, job(synthetic_frame(Pattern::text, W, H, 1), 1, Band{0, H}));
    std::uint64_t bytes = 0;
    for (const auto& m : video_messages(viewer)) bytes += m.bytes->size();
    EXPECT_EQ(hub->counters.encoded.load(), 2u);
    EXPECT_EQ(hub->counters.keyframes.load(), 1u);
    EXPECT_EQ(hub->counters.bytes.load(), bytes);
    EXPECT_GT(hub->counters.encode_us_total.load(), 0u);
    EXPECT_GT(hub->counters.send_lat_us_total.load(), 0u);
    auto in_flight = viewer.subscriber->in_flight.lock();
    ASSERT_EQ(in_flight->size(), 2u);
    EXPECT_EQ(in_flight->front().frame, 1u);
    EXPECT_EQ(in_flight->front().bytes + in_flight->back().bytes, bytes);
}

TEST_F(EncodeThread, NamesItsThreadsAndEndsThemWhenTheFrameLoopLetsGo) {
    auto link = start_link(encoders(4));
    run(link, job(synthetic_frame(Pattern::gradient, W, H, 0), 0, std::nullopt, true));
    auto names = test_support::thread_names();
    for (const char* name : {"encode", "enc-0", "enc-1", "enc-2", "enc-3"}) EXPECT_TRUE(names.count(name)) << name;

    { auto gone = std::move(link.jobs); }
    link.thread.join();
    EXPECT_FALSE(link.thread.failure());
    names = test_support::thread_names();
    for (const char* name : {"encode", "enc-0", "enc-3"}) EXPECT_FALSE(names.count(name)) << name;
}

// PYLK_DEBUG_STRIPES logs each stripe's timing; a debug marker puts wall-clock time
// into the pipe field and logs the marker's age.
TEST_F(EncodeThread, DebugSwitchesLogTimingsAndCarryTheMarker) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto log = common::log::get("pylk::video");
    log->sinks().push_back(sink);
    test_support::set_env("PYLK_DEBUG_STRIPES", "");
    auto link = start_link(encoders(2));
    test_support::unset_env("PYLK_DEBUG_STRIPES");
    auto viewer = add_viewer(*hub, io);
    FrameJob j = job(synthetic_frame(Pattern::gradient, W, H, 0), 0, std::nullopt, true);
    const auto wall_before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    j.marker = wall_before & 0xFFFFFF;
    run(link, std::move(j));
    auto messages = video_messages(viewer);
    ASSERT_EQ(messages.size(), 2u);
    const std::uint32_t pipe = messages[0].header.pipe;
    EXPECT_GE(pipe, static_cast<std::uint32_t>(wall_before));
    EXPECT_LT(pipe - static_cast<std::uint32_t>(wall_before), 60000u);

    auto lines = sink->last_formatted();
    log->sinks().pop_back();
    auto count = [&](const std::string& needle) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    EXPECT_EQ(count("stripe y0 encode "), 1);
    EXPECT_EQ(count("stripe y128 encode "), 1);
    EXPECT_EQ(count(" us wall, thread cpu total "), 2);
    EXPECT_EQ(count("marker sent age "), 1);
}

// --- With stand-ins for the stripe threads ---------------------------------------

namespace {

// Answers every job with a few bytes, keyframe as asked; records the jobs.
struct FakeStripes {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, StripeJob>> jobs;
    std::set<std::uint64_t> silent;  // these answer without output

    pylk::StripeRunner runner() {
        return [this](common::Receiver<StripeJob> rx, common::Sender<StripeResult> tx, pylk::StripeEncoder,
                      std::uint64_t index, bool) {
            while (auto j = rx.recv()) {
                bool key = j->keyframe;
                bool quiet;
                {
                    std::lock_guard lock(mutex);
                    jobs.emplace_back(index, *j);
                    jobs.back().second.frame.reset();
                    quiet = silent.count(index) > 0;
                }
                j.reset();
                std::optional<std::vector<std::uint8_t>> out;
                if (!quiet) out = std::vector<std::uint8_t>(16 + 4 + index, 0xAB);
                if (!tx.send(StripeResult{{index, key, std::move(out), {}}, false})) return;
            }
        };
    }
};

}  // namespace

TEST_F(EncodeThread, KeyframeWithAMissingStripeIsNoFullKeyframe) {
    FakeStripes fake;
    fake.silent.insert(1);
    auto link = start_link(encoders(4), fake.runner());
    auto waiting = add_viewer(*hub, io);
    auto synced = add_viewer(*hub, io);
    synced.subscriber->synced = true;
    run(link, job(pylk::blank_frame(W, H), 0, std::nullopt, true));
    EXPECT_TRUE(waiting.take().empty());
    EXPECT_FALSE(waiting.subscriber->synced);
    auto messages = video_messages(synced);
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.header.parts, 3);
        EXPECT_TRUE(m.header.key);
        EXPECT_NE(m.header.stripe, 1);
    }
    EXPECT_EQ(hub->counters.keyframes.load(), 0u);
    EXPECT_EQ(hub->counters.encoded.load(), 1u);
}

TEST_F(EncodeThread, GivesEachStripeItsShareOfTheTargetBitrate) {
    FakeStripes fake;
    auto link = start_link(encoders(3, 48), fake.runner());
    auto damage = std::make_shared<const std::vector<std::uint8_t>>(60, 1);
    struct Case {
        std::uint32_t target;
        bool paintover;
        std::uint32_t kbps;
        float crf;
    };
    for (Case c : {Case{10000, false, 6666, 24}, Case{10000, true, 13332, 16}, Case{0, false, 1, 24}}) {
        hub->target_kbps = c.target;
        FrameJob j = job(pylk::blank_frame(W, 48), 0, Band{0, 48}, false, c.paintover);
        j.damage = damage;
        j.captured_at = start - 1s;  // before the thread started
        run(link, std::move(j));
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.jobs.size(), 3u);
        for (const auto& [index, sj] : fake.jobs) {
            EXPECT_EQ(sj.kbps, c.kbps) << c.target;
            EXPECT_EQ(sj.crf, c.crf);
            EXPECT_EQ(sj.paintover, c.paintover);
            EXPECT_EQ(sj.mb_cols, 20u);
            EXPECT_EQ(sj.pts_ms, 0u);
            EXPECT_EQ(sj.damage.get(), damage.get());  // shared, not copied
        }
        fake.jobs.clear();
    }
}

// A stripe thread that is lost ends the pipeline with an error instead of freezing it.
TEST_F(EncodeThread, ALostStripeThreadEndsThePipelineWithAnError) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto log = common::log::get("pylk::video");
    log->sinks().push_back(sink);

    enum class Death { mid_job, throws, while_idle, after_answering };
    for (Death death : {Death::mid_job, Death::throws, Death::while_idle, Death::after_answering}) {
        SCOPED_TRACE(static_cast<int>(death));
        FakeStripes fake;
        auto inner = fake.runner();
        auto runner = [&, inner](common::Receiver<StripeJob> rx, common::Sender<StripeResult> tx,
                                 pylk::StripeEncoder enc, std::uint64_t index, bool debug) {
            if (index != 2) return inner(std::move(rx), std::move(tx), std::move(enc), index, debug);
            if (death == Death::while_idle) return;
            auto first = rx.recv();
            if (death == Death::throws) throw std::runtime_error("x264 exploded");
            if (death == Death::after_answering)
                tx.send(StripeResult{{2, true, std::vector<std::uint8_t>(20), {}}, false});
        };
        auto link = start_link(encoders(4), runner);
        auto viewer = add_viewer(*hub, io);

        // The key frame reaches stripe 2, which dies; or stripe 2 is already gone.
        EXPECT_TRUE(link.jobs.send(job(pylk::blank_frame(W, H), 0, std::nullopt, true)));
        // A stripe that dies after its answer is noticed with that frame or the next
        // that needs it.
        if (death == Death::after_answering) (void)link.jobs.send(job(pylk::blank_frame(W, H), 1, Band{0, H}));
        link.thread.join();
        auto failure = link.thread.failure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, "encoder gone: stripe 2 thread ended");
        // The frame loop's next send fails: it ends the pipeline with "encoder gone".
        auto sent = pylk::send_frame_job(link.jobs, job(pylk::blank_frame(W, H), 1, Band{0, 16}));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), "encoder gone");
        auto lines = sink->last_formatted();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("encoder gone: stripe 2 thread ended") != std::string::npos;
        }));
        hub->unsubscribe(viewer.subscriber->id);
    }
    log->sinks().pop_back();
}
