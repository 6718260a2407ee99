#include "server/ws_commands.h"

#include "support/event_text.h"
#include "video/video.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

std::vector<std::string> pieces(std::optional<std::string_view> args) {
    pylk::ArgReader reader(args);
    std::vector<std::string> out;
    while (auto p = reader.next()) out.emplace_back(*p);
    return out;
}

template <class F>
auto read_one(std::string_view arg, F reader) {
    pylk::ArgReader args(arg);
    return reader(args);
}

struct Session : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<pylk::Hub> hub = pylk::new_hub().value();
    test_support::DesktopSinks sinks{*hub};
    pylk::AppState state;
    std::shared_ptr<pylk::Subscriber> viewer;
    std::optional<pylk::OutReceiver> viewer_queue;
    pylk::RttWindow rtt;

    Session() {
        state.hub = hub;
        state.started = pylk::Clock::now() - 10s;
        state.audio_enabled = true;
        state.mic_tx = sinks.mic_tx;
        auto [tx, rx] = pylk::make_out_queue(io.get_executor());
        viewer = hub->subscribe(std::move(tx));
        viewer_queue.emplace(std::move(rx));
    }

    void run(std::string_view command, pylk::Clock::time_point now = pylk::Clock::now()) {
        pylk::handle_text_command(state, *viewer, command, rtt, now);
    }
    std::vector<std::string> events() { return sinks.events(); }
};

}  // namespace

TEST(WsArguments, SplitAtEveryComma) {
    EXPECT_EQ(pieces(std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(pieces(""), std::vector<std::string>{""});
    EXPECT_EQ(pieces("1,,2,"), (std::vector<std::string>{"1", "", "2", ""}));
    EXPECT_EQ(pieces(" a , b"), (std::vector<std::string>{" a ", " b"}));
}

TEST(WsArguments, NumbersAreTrimmedAndMustFitTheirType) {
    EXPECT_EQ(read_one(" 42\t", pylk::next_u32), 42u);
    EXPECT_EQ(read_one("\xE3\x80\x80+7\xC2\xA0", pylk::next_u32), 7u);  // Unicode blanks
    EXPECT_EQ(read_one("4294967295", pylk::next_u32), 4294967295u);
    EXPECT_EQ(read_one("0004294967295", pylk::next_u32), 4294967295u);
    EXPECT_EQ(read_one("255", pylk::next_u8), 255u);
    EXPECT_EQ(read_one("18446744073709551615", pylk::next_u64), UINT64_MAX);
    EXPECT_EQ(read_one("-2147483648", pylk::next_i32), INT32_MIN);
    EXPECT_EQ(read_one("+2147483647", pylk::next_i32), INT32_MAX);
    EXPECT_EQ(read_one("-0", pylk::next_i32), 0);
    EXPECT_EQ(read_one(" -12 ", pylk::next_i32), -12);
    EXPECT_EQ(read_one("1.5", pylk::next_f64), 1.5);
    EXPECT_EQ(read_one(" -2e3 ", pylk::next_f64), -2000.0);
    EXPECT_EQ(read_one(".5", pylk::next_f64), 0.5);

    for (auto bad : {"", " ", "4294967296", "-1", "+", "1 2", "0x10", "1e3", "١٢", "99999999999999999999999"})
        EXPECT_FALSE(read_one(bad, pylk::next_u32)) << bad;
    for (auto bad : {"256", "-0", "300"}) EXPECT_FALSE(read_one(bad, pylk::next_u8)) << bad;
    for (auto bad : {"2147483648", "-2147483649", "--1", "-+1", "+-1", "- 1", "-"})
        EXPECT_FALSE(read_one(bad, pylk::next_i32)) << bad;
    EXPECT_FALSE(read_one("18446744073709551616", pylk::next_u64));
    for (auto bad : {"", "abc", "inf", "-inf", "nan", "1e999", "0x1p3", "1.5.5"})
        EXPECT_FALSE(read_one(bad, pylk::next_f64)) << bad;
    pylk::ArgReader none(std::nullopt);
    EXPECT_FALSE(pylk::next_u32(none));
}

TEST_F(Session, InputCommandsBecomeInputEvents) {
    struct Case {
        std::string command;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"m,10,20", {"move 10 20"}},
        {"m, -5 , +7", {"move -5 7"}},
        {"m,1,2,3", {"move 1 2"}},
        {"m,1", {}},
        {"m", {}},
        {"m,2147483648,0", {}},
        {"b,1,1", {"button 1 down"}},
        {"b,3,2", {"button 3 up"}},
        {"b,9,0", {"button 9 up"}},
        {"b,300,1", {}},
        {"b,1", {}},
        {"k,65,1", {"key 65 down"}},
        {"k,4294967295,0", {"key 4294967295 up"}},
        {"k,4294967296,1", {}},
        {"k,65,256", {}},
        {"s,-1,2", {"wheel -1 2"}},
        {"s,1", {}},
        {"sp,1.5,-2.25", {"scroll 1.5 -2.25"}},
        {"sp, 3 ,4,5", {"scroll 3 4"}},
        {"sp,abc,1", {}},
        {"sp,inf,1", {}},
        {"sp,1,nan", {}},
        {"c,hello, world ,", {"clip-text \"hello, world ,\""}},
        {"c", {"clip-text \"\""}},
        {"c,", {"clip-text \"\""}},
        {"c,\xE2\x82\xAC \n", {"clip-text \"\xE2\x82\xAC \\n\""}},
        {"r", {"release-all"}},
        {"r,1,2", {"release-all"}},
        {"mi,1", {"mic-on 1"}},
        {"mi,0", {"mic-off 1"}},
        {"mi", {"mic-off 1"}},
        // Unknown names, case matters, names of more than two characters, nothing at all.
        {"M,1,2", {}},
        {"mm,1,2", {}},
        {"move,1,2", {}},
        {"", {}},
        {",", {}},
        {",1,2", {}},
        {" m,1,2", {}},
    };
    for (const auto& c : cases) {
        run(c.command);
        EXPECT_EQ(events(), c.events) << c.command;
    }
}

TEST_F(Session, BinaryMessagesReachTheClipboardAndMicrophone) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {{17, 0x89, 0x50}, {"clip-png 8950"}},
        {{18, 1, 2, 3}, {"mic-opus 1 010203"}},
        {{19, 0xff, 0x7f}, {"mic-pcm 1 ff7f"}},
        {{17}, {}},
        {{18}, {}},
        {{19}, {}},
        {{}, {}},
        {{3, 1, 2}, {}},
        {{20, 1}, {}},
    };
    for (const auto& c : cases) {
        pylk::handle_binary_message(state, *viewer, c.data);
        EXPECT_EQ(events(), c.events) << test_support::hex(c.data);
    }
    // Without a microphone service, sound is dropped; without an input thread, so are images.
    state.mic_tx.reset();
    *hub->input_tx.lock() = std::nullopt;
    pylk::handle_binary_message(state, *viewer, {18, 1});
    pylk::handle_binary_message(state, *viewer, {17, 1});
    run("mi,1");
    run("m,1,1");
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(Session, VideoSwitchResetsTheViewerAndWakes) {
    viewer->in_flight.lock()->push_back({pylk::Clock::now(), 10, 1});
    viewer->synced = true;
    viewer->want_keyframe = false;
    hub->wake_event->reset();
    run("v,1");
    EXPECT_TRUE(viewer->video);
    EXPECT_TRUE(viewer->in_flight.lock()->empty());
    EXPECT_FALSE(viewer->synced);
    EXPECT_TRUE(viewer->want_keyframe);
    EXPECT_TRUE(hub->wake_event->is_set());

    for (auto off : {"v,0", "v", "v,", "v,1 ", "v, 1", "v,1,1", "v,11"}) {
        viewer->video = true;
        viewer->synced = true;
        hub->wake_event->reset();
        run(off);
        EXPECT_FALSE(viewer->video) << off;
        EXPECT_TRUE(viewer->synced) << off;  // switching off resets nothing
        EXPECT_TRUE(hub->wake_event->is_set()) << off;
    }
}

TEST_F(Session, AudioNeedsTheServersAudio) {
    run("au,1");
    EXPECT_TRUE(viewer->audio);
    run("au,0");
    EXPECT_FALSE(viewer->audio);
    state.audio_enabled = false;
    run("au,1");
    EXPECT_FALSE(viewer->audio);
}

TEST_F(Session, AcknowledgementsAndKeyframeRequests) {
    auto now = pylk::Clock::now();
    for (std::uint32_t f = 1; f <= 3; ++f) viewer->in_flight.lock()->push_back({now, 100, f});
    hub->wake_event->reset();
    run("a, 2 ");
    EXPECT_EQ(viewer->in_flight.lock()->size(), 1u);
    EXPECT_EQ(viewer->in_flight.lock()->front().frame, 3u);
    EXPECT_TRUE(hub->wake_event->is_set());

    for (auto bad : {"a,-3", "a,4294967296", "a", "a,x"}) {
        hub->wake_event->reset();
        run(bad);
        EXPECT_EQ(viewer->in_flight.lock()->size(), 1u) << bad;
        EXPECT_FALSE(hub->wake_event->is_set()) << bad;
    }

    viewer->synced = true;
    viewer->want_keyframe = false;
    run("kf");
    EXPECT_FALSE(viewer->synced);
    EXPECT_TRUE(viewer->want_keyframe);
    EXPECT_TRUE(hub->wake_event->is_set());
}

TEST_F(Session, PongsKeepTheLowestOfTheLastTwentyRoundTrips) {
    const auto now = state.started + 100s;
    const std::uint64_t now_us = 100'000'000;
    auto pong = [&](std::uint64_t rtt_ms) { run("po," + std::to_string(now_us - rtt_ms * 1000), now); };

    run("po,200000000", now);  // a stamp later than the clock: 1 ms
    EXPECT_EQ(viewer->min_rtt_ms, 1u);
    for (int i = 0; i < 19; ++i) pong(30);
    EXPECT_EQ(viewer->min_rtt_ms, 1u);
    pong(30);  // the 21st pushes the 1 ms out
    EXPECT_EQ(viewer->min_rtt_ms, 30u);
    EXPECT_EQ(rtt.size(), 20u);
    run(" po,1", now);  // not a command
    run("po,abc", now);
    run("po,-1", now);
    EXPECT_EQ(rtt.size(), 20u);
    run("po,0", now);  // 100 s
    EXPECT_EQ(viewer->min_rtt_ms, 30u);
    EXPECT_EQ(rtt.back(), 100000u);
    run("po," + std::to_string(now_us - 500), now);  // under a millisecond counts as 1
    EXPECT_EQ(viewer->min_rtt_ms, 1u);
}

TEST_F(Session, ResizeRequestsFitTheListedModes) {
    state.resize_enabled = true;
    hub->width = 1920;
    hub->height = 1080;
    run("sz,1280,720");  // no limit known yet: nothing
    EXPECT_FALSE(hub->resize_request.copy());

    hub->resize_limit = pylk::Size{2560, 1440};
    hub->wake_event->reset();
    run("sz,1280,720");
    auto request = hub->resize_request.copy();
    ASSERT_TRUE(request);
    // No display modes are listed here, so the fit falls back to the limit.
    EXPECT_EQ(*request, (pylk::Size{2560, 1440}));
    EXPECT_TRUE(hub->wake_event->is_set());

    hub->width = request->width;
    hub->height = request->height;
    run("sz,1280,720");  // the size already streamed withdraws the request
    EXPECT_FALSE(hub->resize_request.copy());

    *hub->resize_request.lock() = pylk::Size{1, 1};
    run("sz,1280");
    run("sz,-1,5");
    EXPECT_EQ(hub->resize_request.copy(), (pylk::Size{1, 1}));

    state.resize_enabled = false;
    hub->width = 0;
    run("sz,1280,720");
    EXPECT_EQ(hub->resize_request.copy(), (pylk::Size{1, 1}));
}

TEST_F(Session, ReadOnlySessionsOnlyWatch) {
    state.read_only = true;
    state.resize_enabled = false;
    hub->resize_limit = pylk::Size{2560, 1440};
    for (auto command : {"m,1,2", "b,1,1", "k,65,1", "s,1,1", "sp,1,1", "c,x", "r", "mi,1", "sz,10,10"}) run(command);
    for (auto binary : {std::vector<std::uint8_t>{17, 1}, {18, 1}, {19, 1}})
        pylk::handle_binary_message(state, *viewer, binary);
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_FALSE(hub->resize_request.copy());

    viewer->in_flight.lock()->push_back({pylk::Clock::now(), 1, 1});
    run("a,1");
    run("v,1");
    run("au,1");
    viewer->want_keyframe = false;
    run("kf");
    run("po,0");
    EXPECT_TRUE(viewer->in_flight.lock()->empty());
    EXPECT_TRUE(viewer->video);
    EXPECT_TRUE(viewer->audio);
    EXPECT_TRUE(viewer->want_keyframe);
    EXPECT_GE(viewer->min_rtt_ms, 1u);
}
