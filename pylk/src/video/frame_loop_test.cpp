#include "video/frame_loop.h"

#include "video/fake_duplication.h"
#include "video/test_viewers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace pylk {
namespace {

using namespace std::chrono_literals;

std::uint8_t luma(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// A frame loop on its own thread over a scripted capture, with the test standing in
// for the encode thread.
struct LoopRig {
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<Hub> hub = new_hub().value();
    boost::asio::io_context io;
    std::unique_ptr<Capture> capture;
    std::optional<common::Receiver<FrameJob>> jobs;
    common::Sender<ReturnedFrame> buffers;
    std::future<common::Result<void>> ended;
    VideoConfig config;

    LoopRig() {
        desktop->resize(67, 49);  // odd: 66 × 48 are encoded, 5 × 3 macroblocks
        desktop->paint({0, 0, 67, 49}, 7);
        desktop->push(Step{});  // the first image, copied whole
        auto started = DesktopCapture::start(fake_source(desktop));
        EXPECT_TRUE(started.ok());
        capture = std::make_unique<Capture>(std::move(started.value()), Size{67, 49}, 0, 0, Clock::now());
        EXPECT_TRUE(capture->desktop->wait_first_frame(10s));
        reset_change_tracker(hub->change_tracker, 66, 48);  // as the pipeline start does
        config.paintover_delay_ms = 50;
        config.paintover_burst = 2;
    }
    ~LoopRig() { stop(); }

    void start() {
        auto [job_tx, job_rx] = common::make_bounded_channel<FrameJob>(1);
        auto [buf_tx, buf_rx] = common::make_channel<ReturnedFrame>();
        jobs.emplace(std::move(job_rx));
        buffers = std::move(buf_tx);
        ended = std::async(std::launch::async, [this, tx = std::move(job_tx), rx = std::move(buf_rx)]() mutable {
            return run_frame_loop(*capture, config, hub, std::move(tx), std::move(rx));
        });
    }
    // Hands a job's frame back, as the encode thread does.
    void give_back(FrameJob& job) { buffers.send(ReturnedFrame{job.slot, std::move(job.frame), {}}); }

    void stop() {
        if (!ended.valid()) return;
        *hub->resize_request.lock() = Size{1, 1};
        hub->wake();
        jobs.reset();
        ended.wait();
    }
};

TEST(FrameLoop, KeyframeForANewViewerThenOnlyTheChangedRows) {
    LoopRig rig;
    auto viewer = testing::add_viewer(*rig.hub, rig.io);
    rig.start();

    auto first = rig.jobs->recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->keyframe);
    EXPECT_FALSE(first->damage) << "the first frame codes the whole picture";
    EXPECT_FALSE(viewer.subscriber->want_keyframe.load());
    ASSERT_EQ(first->frame.width, 66u);
    ASSERT_EQ(first->frame.height(), 48u);
    {
        std::lock_guard lock(rig.desktop->mutex);
        const auto* px = rig.desktop->image.data() + (10 * 67 + 20) * 4;
        EXPECT_NEAR(first->frame.y[10 * 66 + 20], luma(px[0], px[1], px[2]), 1);
    }
    rig.give_back(*first);

    // A change in rows 20..29: a delta frame with that band and its macroblocks.
    rig.desktop->paint({30, 20, 40, 30}, 99);
    Step step;
    step.dirty = {{30, 20, 40, 30}};
    rig.desktop->push(step);
    auto second = rig.jobs->recv();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->keyframe);
    EXPECT_FALSE(second->paintover);
    EXPECT_EQ(second->band, (Band{20, 30}));
    ASSERT_TRUE(second->damage);
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0,  //
                                                0, 1, 1, 0, 0,  //
                                                0, 0, 0, 0, 0};
    EXPECT_EQ(*second->damage, expected);
    EXPECT_EQ(second->slot, 1u);
    {
        std::lock_guard lock(rig.desktop->mutex);
        const auto* px = rig.desktop->image.data() + (25 * 67 + 35) * 4;
        EXPECT_NEAR(second->frame.y[25 * 66 + 35], luma(px[0], px[1], px[2]), 1);
    }
    rig.give_back(*second);

    // Still: the paint-over burst of 2, the last one done, then nothing.
    auto po1 = rig.jobs->recv();
    ASSERT_TRUE(po1);
    EXPECT_TRUE(po1->paintover);
    EXPECT_FALSE(po1->paintover_done);
    rig.give_back(*po1);
    auto po2 = rig.jobs->recv();
    ASSERT_TRUE(po2);
    EXPECT_TRUE(po2->paintover);
    EXPECT_TRUE(po2->paintover_done);
    rig.give_back(*po2);
    EXPECT_EQ(rig.hub->counters.paintovers.load(), 2u);
    EXPECT_EQ(rig.hub->counters.captured.load(), 4u);

    // A resize request ends the loop without an error.
    *rig.hub->resize_request.lock() = Size{640, 480};
    rig.hub->wake();
    ASSERT_EQ(rig.ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(rig.ended.get().ok());
    EXPECT_GE(rig.hub->change_tracker.seq(), 2u) << "damage reached the change tracker";
    rig.hub->unsubscribe(viewer.subscriber->id);
}

TEST(FrameLoop, EndsWithEncoderGoneWhenTheEncodeThreadIsGone) {
    LoopRig rig;
    auto viewer = testing::add_viewer(*rig.hub, rig.io);
    rig.start();
    rig.jobs.reset();  // the encode side goes away
    Step step;         // damage, so that a frame is due whenever the first one went
    step.dirty = {{0, 0, 8, 8}};
    rig.desktop->push(step);
    ASSERT_EQ(rig.ended.wait_for(10s), std::future_status::ready);
    auto result = rig.ended.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "encoder gone");
    rig.hub->unsubscribe(viewer.subscriber->id);
}

TEST(FrameLoop, ADisplayChangeEndsTheLoop) {
    LoopRig rig;
    rig.start();  // no viewer: the loop only drains the capture
    Step interrupted;
    interrupted.status = AcquireStatus::interrupted;
    rig.desktop->resize(80, 48);
    rig.desktop->push(interrupted);
    ASSERT_EQ(rig.ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(rig.ended.get().ok());
    EXPECT_TRUE(rig.capture->stopped);
}

TEST(FrameLoop, ScreenshotHasTheEvenSizeAndTheTrackersSeq) {
    LoopRig rig;  // 67 × 49 captured
    rig.capture->desktop->take_damage();
    rig.desktop->paint({0, 0, 10, 10}, 5);
    Step step;
    step.dirty = {{0, 0, 10, 10}};
    rig.desktop->push(step);
    // Wait for the second image itself: the frame-ready event may still be set by the
    // first one (the capture thread sets it after counting the image), and then it says
    // nothing about this step.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (rig.capture->desktop->buffer()->lock()->frames < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rig.capture->desktop->buffer()->lock()->frames, 2u);
    const auto before = rig.hub->change_tracker.seq();
    auto shot = take_screenshot(*rig.capture, *rig.hub);
    EXPECT_EQ(shot->width, 66u);
    EXPECT_EQ(shot->height, 48u);
    EXPECT_EQ(shot->pixels.size(), 66u * 48 * 4);
    EXPECT_EQ(shot->seq, before + 1) << "the damage taken with the picture is in its seq";
    EXPECT_TRUE(rig.capture->damage.pending) << "and still goes into the next frame";
    std::lock_guard lock(rig.desktop->mutex);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(shot->pixels[(47 * 66 + 65) * 4 + c], rig.desktop->image[(47 * 67 + 65) * 4 + c]);
}

TEST(FrameLoop, AnswersEveryWaitingScreenshotWithOnePictureWithoutViewers) {
    LoopRig rig;
    rig.start();
    std::vector<std::future<std::shared_ptr<const Screenshot>>> answers;
    std::vector<std::shared_ptr<ScreenshotRequest>> requests;  // held, as their handlers do
    {
        auto list = rig.hub->screenshots.lock();  // both in the list before the loop can look
        for (int i = 0; i < 2; ++i) {
            auto& request = requests.emplace_back(std::make_shared<ScreenshotRequest>(rig.io.get_executor()));
            list->emplace_back(request);
            answers.push_back(boost::asio::co_spawn(rig.io, request->wait(60s), boost::asio::use_future));
        }
    }
    rig.hub->wake();
    rig.io.run();
    auto first = answers[0].get(), second = answers[1].get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second) << "one shared picture";
    EXPECT_EQ(first->width, 66u);
    EXPECT_EQ(first->height, 48u);
    EXPECT_TRUE(rig.hub->screenshots.lock()->empty());
}

TEST(DebugMarker, ReadsTwoRowsOfCells) {
    const std::uint32_t w = 800, h = 240;
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4, 0);
    const std::uint64_t value = (std::uint64_t{0xBEEF} << 24) | 0x123456;
    const MarkerPlace place = parse_marker_place("300,150");
    for (int i = 0; i < 40; ++i) {
        if (!((value >> i) & 1)) continue;
        const std::uint32_t x = place.x + 24 * (i % 20) + 12, y = place.y + (i < 20 ? 12 : 36);
        bgra[(std::size_t(y) * w + x) * 4 + 2] = 200;
    }
    auto marker = read_marker(bgra, w, h, place);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->stamp, 0x123456u);
    EXPECT_EQ(marker->frame, 0xBEEFu);
    // Off the picture: no marker.
    EXPECT_FALSE(read_marker(bgra, w, h, parse_marker_place("400,150")));
    EXPECT_FALSE(read_marker(bgra, w, 100, place));

    struct Case {
        const char* text;
        std::uint32_t x, y;
    } cases[] = {{"10,20", 10, 20},          {"", 300, 150},      {"1", 300, 150},
                 {"-1,2", 300, 150},         {"1,2,3", 300, 150}, {" 1,2", 300, 150},
                 {"99999999999,1", 300, 150}};
    for (const auto& c : cases) {
        const auto p = parse_marker_place(c.text);
        EXPECT_EQ(p.x, c.x) << c.text;
        EXPECT_EQ(p.y, c.y) << c.text;
    }
}

// The workers stay for the next frame: every job of a run is done once, on some
// thread, before run returns, with fewer, as many or more jobs than workers.
TEST(ConvertWorkers, RunsEveryJobOnceBeforeReturning) {
    ConvertWorkers workers(3);
    EXPECT_EQ(workers.size(), 3u);
    for (std::size_t count : {0u, 1u, 2u, 4u, 9u}) {
        for (int round = 0; round < 200; ++round) {
            std::vector<std::atomic<int>> done(count);
            std::atomic<int> finished{0};
            workers.run(count, [&](std::size_t i) {
                if (i % 2) std::this_thread::yield();
                done[i].fetch_add(1);
                finished.fetch_add(1);
            });
            ASSERT_EQ(finished.load(), int(count)) << count;
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(done[i].load(), 1) << i;
        }
    }
}

TEST(ConvertArea, BandsOnWorkersMatchOneBandAndOnlyTheAreaChanges) {
    const std::uint32_t w = 64, h = 300;
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    ConvertWorkers workers(3);
    I420Frame one = blank_frame(w, h), four = blank_frame(w, h);
    convert_area(bgra, w, one, {{0, h}, {0, w}}, 1, nullptr);
    // The same workers, frame after frame.
    for (int round = 0; round < 50; ++round) {
        four = blank_frame(w, h);
        convert_area(bgra, w, four, {{0, h}, {0, w}}, 4, &workers);
        ASSERT_EQ(one.y, four.y) << round;
        ASSERT_EQ(one.u, four.u) << round;
        ASSERT_EQ(one.v, four.v) << round;
    }

    // Only the given rows and columns change, chroma included.
    I420Frame part = blank_frame(w, h);
    convert_area(bgra, w, part, {{100, 200}, {10, 30}}, 4, &workers);
    for (std::uint32_t y = 98; y < 202; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const bool inside = y >= 100 && y < 200 && x >= 10 && x < 30;
            ASSERT_EQ(part.y[y * w + x], inside ? one.y[y * w + x] : 16) << x << "," << y;
            const std::size_t c = (y / 2) * part.chroma_width() + x / 2;
            ASSERT_EQ(part.u[c], inside ? one.u[c] : 128) << x << "," << y;
            ASSERT_EQ(part.v[c], inside ? one.v[c] : 128) << x << "," << y;
        }
}

}  // namespace
}  // namespace pylk
