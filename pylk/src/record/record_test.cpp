// The recorder against a real Hub and its queue, and the record and screenshot
// routes served by the real listener on loopback; no capture runs here, so the test
// plays the frame loop's part.
#include "record/record.h"

#include "server/listener.h"
#include "support/http_client.h"
#include "support/mp4_boxes.h"
#include "support/png_read.h"
#include "video/frame_loop.h"
#include "video/log_capture_test.h"
#include "video/video_message.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pylk::Bytes;
using pylk::OutMessage;
using pylk::SharedBytes;

namespace {

constexpr auto long_wait = 60s;

// A video message: the header, then start codes and units (an IDR picture with its
// parameter sets, or a delta picture).
SharedBytes video_message(std::uint32_t frame, bool key, std::uint32_t pipe = 0, std::size_t capacity = 0) {
    std::vector<std::uint8_t> m(16);
    pylk::write_video_header(std::span<std::uint8_t, 16>(m.data(), 16),
                             pylk::VideoHeader{key, false, frame, pipe, 0, 1, 1, 0});
    const std::vector<std::uint8_t> units =
        key ? std::vector<std::uint8_t>{0, 0, 0,    1,    0x67, 100, 0, 31, 0xAC, 0,   0,
                                        0, 1, 0x68, 0xEB, 0,    0,   0, 1,  0x65, 0x88}
            : std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0x9A, std::uint8_t(frame)};
    if (capacity) m.reserve(capacity);
    m.insert(m.end(), units.begin(), units.end());
    return pylk::make_shared_bytes(std::move(m));
}

std::string hello_text() { return R"({"h":720,"stripes":[[0,720]],"t":"hello","w":1280})"; }

template <class T>
asio::awaitable<void> into(asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}
asio::awaitable<bool> finished(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return true;
}

// A Hub with a single stripe, the registry and a blocking pool, on one io_context that
// the test drives from its own thread.
struct Rig {
    std::shared_ptr<pylk::Hub> hub = pylk::new_hub().value();
    std::shared_ptr<pylk::Recordings> recordings = std::make_shared<pylk::Recordings>(hub, std::chrono::seconds(300));
    pylk::RecorderSettings settings{std::make_shared<common::BlockingPool>(2)};
    asio::io_context io;

    Rig() {
        *hub->stripes.lock() = {pylk::Stripe{0, 720}};
        hub->width = 1280;
        hub->height = 720;
    }
    ~Rig() { settings.blocking->join(); }

    struct Started {
        pylk::StopSender stop;
        pylk::RecorderTask task;
        std::shared_ptr<pylk::Subscriber> subscriber;  // the newest in the Hub
    };
    Started start(std::chrono::nanoseconds duration = 300s) {
        auto [stop_tx, stop_rx] = pylk::make_stop_signal(io.get_executor());
        auto started = pylk::start_recorder(*recordings, stop_rx, duration, settings, io.get_executor());
        auto task = std::get<pylk::RecorderTask>(std::move(started));
        return {std::move(stop_tx), std::move(task), hub->subscribers.back()};
    }

    // Runs the io_context until `work` is done.
    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> out;
        asio::co_spawn(io, into(std::move(work), out), asio::detached);
        while (!out) {
            if (io.stopped()) io.restart();
            io.run_one_for(100ms);
        }
        return std::move(*out);
    }
    void run(asio::awaitable<void> work) { run(finished(std::move(work))); }

    bool subscribed(std::uint64_t id) {
        std::lock_guard lock(hub->subscribers_lock);
        for (auto& s : hub->subscribers)
            if (s->id == id) return true;
        return false;
    }
};

std::size_t samples_of(const pylk::RecorderResult& result) {
    if (!result) return 0;
    auto walk = test_support::walk_mp4(result.value());
    EXPECT_EQ(walk.error, "");
    return walk.summary.sizes.size();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits until the recorder has taken everything queued to it. A stop sent before
// that may end the recording before the queued frames.
asio::awaitable<void> drained(std::shared_ptr<pylk::Subscriber> subscriber) {
    subscriber->tx.push(OutMessage::make_text("{}"));  // taken only after the frames before it were kept
    const auto deadline = std::chrono::steady_clock::now() + long_wait;
    while (subscriber->tx.queued_bytes() > 0 && std::chrono::steady_clock::now() < deadline) co_await pause(5ms);
    co_await pause(5ms);
}

// Every message the recorder takes cancels its wait on the stop signal; a stop given
// while it is between two waits must still end the next one.
TEST(Recorder, AStopBetweenTwoWaitsOnTheSignalIsHeard) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [stop_tx, stop_rx] = pylk::make_stop_signal(io.get_executor());
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&, stop = stop_rx]() -> asio::awaitable<void> {
            asio::steady_timer due(io, 0s);
            auto first = co_await (stop->bell.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                   due.async_wait(asio::as_tuple(asio::use_awaitable)));
            winner = first.index();
        },
        asio::detached);
    io.run();
    ASSERT_EQ(winner, 1u);

    stop_tx.send();  // nobody waits
    bool heard = false;
    asio::co_spawn(
        io,
        [&, stop = stop_rx]() -> asio::awaitable<void> {
            co_await stop->bell.async_wait(asio::as_tuple(asio::use_awaitable));
            heard = true;
        },
        asio::detached);
    io.restart();
    const auto give_up = std::chrono::steady_clock::now() + long_wait;
    while (!heard && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
    EXPECT_TRUE(heard);
}

TEST(Recorder, ClipboardTextsDoNotEndARecordingAHelloOrCloseDoes) {
    const std::vector<std::string> kept_going = {
        R"({"d":"hello","t":"clip"})",
        R"({"d":"\"hello","t":"clip"})",
        R"({"d":"close","t":"clip"})",
        R"({"d":"\"close","t":"clip"})",
        "\"hello\"",
        R"(["hello"])",
        R"({"t":["close"]})",
        "not json \"close\"",
    };
    for (const std::string& end : {hello_text(), std::string(pylk::close_text)}) {
        Rig rig;
        auto [stop_tx, task, subscriber] = rig.start();
        const auto& tx = subscriber->tx;
        // A hello before the first frame is the stream's start, not an end.
        tx.push(OutMessage::make_text(hello_text()));
        tx.push(OutMessage::make_binary(video_message(1, true)));
        std::uint32_t frame = 2;
        for (const auto& text : kept_going) {
            tx.push(OutMessage::make_text(text));
            tx.push(OutMessage::make_binary(video_message(frame++, false)));
        }
        tx.push(OutMessage::make_text(end));
        tx.push(OutMessage::make_binary(video_message(frame++, false)));  // after the end: not kept
        auto result = rig.run(task.result());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(samples_of(result), 1 + kept_going.size()) << end;
        EXPECT_FALSE(rig.subscribed(subscriber->id)) << end;
        // Every kept frame was acknowledged.
        EXPECT_TRUE(subscriber->in_flight.lock()->empty());
    }
}

TEST(Recorder, WithTheDebugMarkerFramesAreTimedByTheirArrival) {
    // The pipe field then holds a wall-clock stamp, far larger than any delay.
    Rig rig;
    rig.settings.debug_marker = true;
    auto [stop_tx, task, subscriber] = rig.start();
    auto result =
        rig.run([](auto subscriber, auto task, pylk::StopSender stop) -> asio::awaitable<pylk::RecorderResult> {
            for (std::uint32_t frame = 1; frame <= 3; ++frame) {
                subscriber->tx.push(OutMessage::make_binary(video_message(frame, frame == 1, 0xF0000000u + frame)));
                co_await drained(subscriber);  // kept: the pause starts after its arrival
                co_await pause(60ms);
            }
            stop.send();
            co_return co_await task.result();
        }(subscriber, task, std::move(stop_tx)));
    ASSERT_TRUE(result) << result.error();
    auto walk = test_support::walk_mp4(result.value());
    ASSERT_EQ(walk.error, "");
    std::vector<std::uint32_t> durations;
    for (auto [count, delta] : walk.summary.stts)
        for (std::uint32_t i = 0; i < count; ++i) durations.push_back(delta);
    ASSERT_EQ(durations.size(), 3u);
    // At least the pause between arrivals (a timer never ends early), less the
    // rounding to whole milliseconds.
    EXPECT_GE(durations[0], 59u);
    EXPECT_GE(durations[1], 59u);
}

TEST(Recorder, EndsOnceTheKeptSamplesWouldNotFitTheFile) {
    Rig rig;
    rig.settings.max_sample_bytes = 60;  // a keyframe (21 bytes) and a few delta frames (7 each)
    auto [stop_tx, task, subscriber] = rig.start();
    subscriber->tx.push(OutMessage::make_binary(video_message(1, true)));
    for (std::uint32_t frame = 2; frame < 12; ++frame)
        subscriber->tx.push(OutMessage::make_binary(video_message(frame, false)));
    // Nobody stops it and its time is long: it ends by itself.
    auto result = rig.run(task.result());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "recording too large");
    EXPECT_FALSE(rig.subscribed(subscriber->id));
}

TEST(Recorder, KeepsSmallFramesInBuffersOfTheirOwnSize) {
    Rig rig;
    auto [stop_tx, task, subscriber] = rig.start();
    auto roomy = video_message(1, true, 0, 64 * 1024);  // as the encoder reserves
    auto tight = video_message(2, false);
    subscriber->tx.push(OutMessage::make_binary(roomy));
    subscriber->tx.push(OutMessage::make_binary(tight));
    rig.run(drained(subscriber));
    EXPECT_EQ(roomy.use_count(), 1) << "the roomy buffer is still held";
    EXPECT_EQ(tight.use_count(), 2) << "the tight buffer should be shared, not copied";
    stop_tx.send();
    EXPECT_EQ(samples_of(rig.run(task.result())), 2u);
}

TEST(Recorder, EndsWithoutFramesAsNoFramesWereRecorded) {
    Rig rig;
    auto [stop_tx, task, subscriber] = rig.start();
    EXPECT_TRUE(subscriber->video.load());
    EXPECT_TRUE(rig.subscribed(subscriber->id));
    { auto dropped = std::move(stop_tx); }  // dropping the sending side stops it too
    auto result = rig.run(task.result());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no frames were recorded");
    EXPECT_FALSE(rig.subscribed(subscriber->id));
}

TEST(Recorder, TimesComeFromArrivalLessThePipeAndAlwaysRise) {
    Rig rig;
    auto [stop_tx, task, subscriber] = rig.start();
    // A pipe far beyond the elapsed time gives 0; the next frames, in the same
    // millisecond, get one more each.
    subscriber->tx.push(OutMessage::make_binary(video_message(1, true, 10'000'000)));
    subscriber->tx.push(OutMessage::make_binary(video_message(2, false, 10'000'000)));
    subscriber->tx.push(OutMessage::make_binary(video_message(3, false, 10'000'000)));
    rig.run(drained(subscriber));
    stop_tx.send();
    auto result = rig.run(task.result());
    ASSERT_TRUE(result) << result.error();
    auto walk = test_support::walk_mp4(result.value());
    ASSERT_EQ(walk.error, "");
    ASSERT_FALSE(walk.summary.stts.empty());
    EXPECT_EQ(walk.summary.stts[0], std::make_pair(2u, 1u));
}

TEST(Recording, TheExpiryOfTheLongestRecordingSaturates) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(pylk::saturating_add(nanoseconds::max(), 60s), nanoseconds::max());
    EXPECT_EQ(pylk::saturating_add(nanoseconds::max() - nanoseconds(5), 60s), nanoseconds::max());
    EXPECT_EQ(pylk::saturating_add(300s, 60s), nanoseconds(360s));
}

TEST(Recording, ARecordingNobodyStoppedIsDiscardedAfterItsTimeAndTheGrace) {
    pylk::testing::LogCapture log({"pylk::record"});
    auto hub = pylk::new_hub().value();
    auto recordings = std::make_shared<pylk::Recordings>(hub, std::chrono::nanoseconds(0));
    asio::io_context io;
    auto [stop_tx, stop_rx] = pylk::make_stop_signal(io.get_executor());
    recordings->recordings[7] = std::make_shared<pylk::Recording>(pylk::Recording{std::move(stop_tx), {}});
    auto expired = asio::co_spawn(io, pylk::expire_recording(recordings, 7, 20ms), asio::use_future);
    auto gone = asio::co_spawn(io, pylk::expire_recording(recordings, 8, 20ms), asio::use_future);
    io.run();
    expired.get();
    gone.get();
    EXPECT_TRUE(recordings->recordings.empty());
    EXPECT_TRUE(stop_rx->stopped.load()) << "dropping the entry stops its recorder";
    const auto text = log.text();
    EXPECT_NE(text.find("recording 7 was never stopped; discarded"), std::string::npos) << text;
    EXPECT_EQ(text.find("recording 8"), std::string::npos) << text;
}

TEST(RecordErrors, RepliesAreJsonObjectsWithOneErrorKey) {
    struct Case {
        pylk::http::Response reply;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {pylk::error_json("no frames were recorded"), 500, R"({"error":"no frames were recorded"})"},
        {pylk::error_json_str(404, "no such recording"), 404, R"({"error":"no such recording"})"},
        {pylk::error_json_str(400, "a \"quoted\"\nline"), 400, R"({"error":"a \"quoted\"\nline"})"},
        {pylk::error_json_str(500, "bad \xff byte"), 500, "{\"error\":\"bad \xef\xbf\xbd byte\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status);
        EXPECT_EQ(c.reply.headers["content-type"], "application/json");
        EXPECT_EQ(std::get<std::string>(c.reply.body), c.body);
    }
}

// A picture whose every pixel differs: B = x, G = y, R = x + y, A = 77.
std::shared_ptr<pylk::Screenshot> pattern_shot(std::uint64_t width, std::uint64_t height, std::uint64_t seq) {
    auto shot = std::make_shared<pylk::Screenshot>();
    shot->width = width;
    shot->height = height;
    shot->seq = seq;
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x)
            shot->pixels.insert(shot->pixels.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y), 77});
    return shot;
}

TEST(ScreenshotPng, IsRgbEightBitsWithoutAncillaryChunks) {
    auto shot = pattern_shot(33, 17, 0);
    shot->pixels.resize(shot->pixels.size() - 4 * 5);  // the last five pixels missing: black
    auto png = pylk::encode_screenshot_png(*shot);
    ASSERT_TRUE(png) << png.error();
    auto picture = test_support::read_png(*png);
    ASSERT_EQ(picture.error, "");
    EXPECT_EQ(picture.width, 33u);
    EXPECT_EQ(picture.height, 17u);
    EXPECT_EQ(picture.colour_type, 2);
    EXPECT_EQ(picture.bit_depth, 8);
    ASSERT_GE(picture.chunks.size(), 3u);
    EXPECT_EQ(picture.chunks.front(), "IHDR");
    EXPECT_EQ(picture.chunks.back(), "IEND");
    for (std::size_t i = 1; i + 1 < picture.chunks.size(); ++i) EXPECT_EQ(picture.chunks[i], "IDAT");
    for (std::uint64_t i = 0; i < 33 * 17; ++i) {
        const std::uint64_t x = i % 33, y = i / 33;
        const bool missing = i >= 33 * 17 - 5;
        const std::vector<std::uint8_t> expected =
            missing ? std::vector<std::uint8_t>{0, 0, 0}
                    : std::vector<std::uint8_t>{std::uint8_t(x + y), std::uint8_t(y), std::uint8_t(x)};
        ASSERT_EQ(std::vector<std::uint8_t>(picture.rgb.begin() + i * 3, picture.rgb.begin() + i * 3 + 3), expected)
            << "pixel " << x << "," << y;
    }
    pylk::Screenshot empty;
    EXPECT_FALSE(pylk::encode_screenshot_png(empty));
}

// The record routes on the real listener, a thread playing the frame loop's part.
class RecordServer {
public:
    explicit RecordServer(std::size_t stripes = 1) : hub_(pylk::new_hub().value()) {
        std::vector<pylk::Stripe> list;
        for (std::size_t i = 0; i < stripes; ++i) list.push_back(pylk::Stripe{std::uint32_t(i * 360), 360});
        *hub_->stripes.lock() = list;
        state_.hub = hub_;
        state_.recordings = std::make_shared<pylk::Recordings>(hub_, std::chrono::seconds(300));
        state_.blocking = std::make_shared<common::BlockingPool>(2);
        auto acceptor = pylk::http::bind_listener(io_, "127.0.0.1", 0);
        port_ = acceptor->local_endpoint().port();
        asio::co_spawn(io_,
                       pylk::http::serve_plain(std::move(acceptor.value()), pylk::record_routes(state_).as_handler()),
                       asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RecordServer() {
        io_.stop();
        thread_.join();
        state_.blocking->join();
    }
    test_support::HttpReply request(const std::string& method, const std::string& target) {
        return test_support::http_request(port_, method, target);
    }
    pylk::Hub& hub() { return *hub_; }
    std::size_t subscribers() {
        std::lock_guard lock(hub_->subscribers_lock);
        return hub_->subscribers.size();
    }
    // Waits until `count` requests are in the Hub's list and takes them.
    std::vector<pylk::ScreenshotReply> take_requests(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + long_wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto list = hub_->screenshots.lock();
            if (list->size() >= count) return std::move(*list);
            std::this_thread::sleep_for(2ms);  // polling, not timing
        }
        return {};
    }

private:
    std::shared_ptr<pylk::Hub> hub_;
    pylk::AppState state_;
    asio::io_context io_;
    unsigned short port_ = 0;
    std::thread thread_;
};

TEST(Screenshot, AnsweredRequestsShareOnePictureAndItsSeq) {
    RecordServer server;
    auto a = std::async(std::launch::async, [&] { return server.request("GET", "/screenshot"); });
    auto b = std::async(std::launch::async, [&] { return server.request("GET", "/screenshot"); });
    auto requests = server.take_requests(2);
    ASSERT_EQ(requests.size(), 2u);
    auto shot = pattern_shot(64, 48, 4242);
    for (auto& r : requests) r.answer(shot);
    for (auto* f : {&a, &b}) {
        auto reply = f->get();
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "image/png");
        EXPECT_EQ(reply.header("cache-control"), "no-store");
        EXPECT_EQ(reply.header("x-pylk-seq"), "4242");
        auto picture = test_support::read_png(
            std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
        ASSERT_EQ(picture.error, "");
        EXPECT_EQ(picture.width, 64u);
        EXPECT_EQ(picture.rgb[3 * (10 * 64 + 5)], 15);  // R = x + y at (5, 10)
    }
}

TEST(Screenshot, NoPictureIs503) {
    struct Case {
        const char* name;
        bool drop;  // the frame loop's side dropped unanswered; otherwise nobody answers
    };
    for (const Case& c : {Case{"dropped unanswered", true}, Case{"nobody answers", false}}) {
        pylk::AppState state;
        state.hub = pylk::new_hub().value();
        state.blocking = std::make_shared<common::BlockingPool>(1);
        asio::io_context io;
        // Dropped: a deadline no test waits for, so only the drop can answer.
        const auto deadline = c.drop ? std::chrono::steady_clock::duration(std::chrono::hours(1))
                                     : std::chrono::steady_clock::duration(50ms);
        auto reply = asio::co_spawn(io, pylk::handle_screenshot(state, deadline), asio::use_future);
        io.poll();
        if (c.drop) {
            auto taken = std::move(*state.hub->screenshots.lock());
            ASSERT_EQ(taken.size(), 1u);
        }
        io.run();
        auto response = reply.get();
        EXPECT_EQ(response.status, 503u) << c.name;
        EXPECT_EQ(std::get<std::string>(response.body), R"({"error":"no frame from capture"})") << c.name;
        EXPECT_EQ(response.headers["content-type"], "application/json") << c.name;
        state.blocking->join();
    }
}

TEST(RecordRoutes, RefusalsComeBeforeAnythingIsSubscribed) {
    RecordServer two(2);
    const std::string multi = R"x({"error":"recording needs a single-stripe stream (--stripes 1)"})x";
    struct Case {
        RecordServer& server;
        const char* method;
        std::string target;
        unsigned status;
        std::string body;
    };
    RecordServer one;
    const std::string no_such = R"({"error":"no such recording"})";
    const std::string positive = R"({"error":"seconds must be positive"})";
    const std::vector<Case> cases = {
        {two, "GET", "/record?seconds=1", 409, multi},
        {two, "POST", "/record/start", 409, multi},
        {one, "GET", "/record?seconds=0", 400, positive},
        {one, "GET", "/record?seconds=-3", 400, positive},
        {one, "GET", "/record?seconds=-inf", 400, positive},
        {one, "POST", "/record/stop", 404, no_such},
        {one, "POST", "/record/stop?id=abc", 404, no_such},
        {one, "POST", "/record/stop?id=-1", 404, no_such},
        {one, "POST", "/record/stop?id=18446744073709551616", 404, no_such},
        {one, "POST", "/record/stop?id=%2B1", 404, no_such},
    };
    for (const auto& c : cases) {
        auto reply = c.server.request(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_EQ(reply.header("content-type"), "application/json") << c.target;
    }
    EXPECT_EQ(two.subscribers(), 0u);
    EXPECT_EQ(one.subscribers(), 0u);
    EXPECT_EQ(one.request("POST", "/record/start").body, "{\"id\":1,\"max_seconds\":300}");
    EXPECT_EQ(one.subscribers(), 1u);
    // "+1" names it; with no frame from a pipeline the file cannot be made. Then it is gone.
    auto stopped = one.request("POST", "/record/stop?id=%2B1");
    EXPECT_EQ(stopped.status, 500u);
    EXPECT_EQ(stopped.body, R"({"error":"no frames were recorded"})");
    EXPECT_EQ(one.request("POST", "/record/stop?id=1").body, no_such);
    EXPECT_EQ(one.subscribers(), 0u);
}

}  // namespace
