// Screenshots and recordings of the real pylk streaming a private Xvfb: pictures
// compared with the X server's own pixels, files checked by our box walker, ffprobe
// and ffmpeg's decoder.
#include "e2e/pylk_server.h"
#include "linux/x11_test_support.h"
#include "support/build_file.h"
#include "support/mp4_boxes.h"
#include "support/png_read.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

using namespace std::chrono_literals;
using json = nlohmann::json;
using pylk::testing::Painter;
using Clock = std::chrono::steady_clock;

namespace {

const std::string password = "record-secret";
const test_support::Headers auth{{"Authorization", "Bearer " + password}};

struct Streamed {
    std::unique_ptr<test_support::Xvfb> x;
    std::unique_ptr<test_support::Process> pylk;
    unsigned short port = 0;

    test_support::HttpReply request(const std::string& method, const std::string& target) const {
        return test_support::http_request(port, method, target, auth);
    }
    test_support::HttpReply get(const std::string& target) const { return request("GET", target); }
    json stats() const { return json::parse(get("/stats").body); }
};

// `setup` runs against the display before pylk starts (new modes, for example).
Streamed start(int w, int h, std::vector<std::string> args, e2e::Env env = {},
               std::initializer_list<std::string> setup = {}) {
    Streamed s;
    s.x = std::make_unique<test_support::Xvfb>(w, h);
    EXPECT_TRUE(pylk::testing::run_all(*s.x, setup));
    args.push_back("--port=0");
    env["DISPLAY"] = s.x->display();
    env["PYLK_LOG_STYLE"] = "never";
    env["PYLK_PASSWORD"] = password;
    s.pylk = std::make_unique<test_support::Process>(test_support::Process::Spec{PYLK_BINARY, args, env});
    s.port = test_support::listening_port(*s.pylk);
    EXPECT_TRUE(s.port != 0 && test_support::wait_healthy(s.port)) << s.pylk->stderr_text();
    return s;
}

// Paints a changing pattern over the screen until it is destroyed, so that the
// stream has motion to record.
class Motion {
public:
    Motion(const std::string& display, int w, int h)
        : thread_([this, display, w, h] {
              Painter p(display);
              for (std::uint32_t seed = 1; !stop_; ++seed) {
                  p.pattern(0, 0, w, h / 4, seed);
                  p.fill((seed * 16) % (w - 64), h / 2, 64, 64, 0x2060c0 + seed);
                  std::this_thread::sleep_for(15ms);  // a frame's pace, not a wait for anything
              }
          }) {}
    ~Motion() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::span<const std::uint8_t> bytes_of(const std::string& body) {
    return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

// Polls until `done` holds; false at the deadline.
template <class F>
bool eventually(F done, std::chrono::seconds deadline = 60s) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The file's checks by our walker, ffprobe and ffmpeg's decoder.
struct Checked {
    test_support::Mp4Summary boxes;
    std::map<std::string, std::string> probe;  // ffprobe's stream entries
    double duration_s = 0;
};

Checked check_mp4(const test_support::HttpReply& reply) {
    Checked c;
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "video/mp4");
    EXPECT_EQ(reply.header("content-disposition"), "inline; filename=\"pylk.mp4\"");
    if (reply.status != 200) return c;
    auto walk = test_support::walk_mp4(bytes_of(reply.body));
    EXPECT_EQ(walk.error, "");
    c.boxes = walk.summary;
    c.duration_s = c.boxes.mvhd_duration / 1000.0;

    test_support::TempDir dir;
    const auto path = (dir / "r.mp4").string();
    std::ofstream(path, std::ios::binary) << reply.body;
    test_support::Process probe(
        {"/usr/bin/ffprobe",
         {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
          "stream=codec_name,profile,width,height,nb_read_packets,nb_frames", "-of", "default=nw=1", path},
         {{"LC_ALL", "C.UTF-8"}}});
    EXPECT_EQ(probe.wait_exit(60s), 0) << probe.stderr_text();
    std::istringstream lines(probe.stdout_text());
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) c.probe[line.substr(0, eq)] = line.substr(eq + 1);
    test_support::Process decode({"/usr/bin/ffmpeg",
                                  {"-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"},
                                  {{"LC_ALL", "C.UTF-8"}}});
    EXPECT_EQ(decode.wait_exit(60s), 0);
    EXPECT_EQ(decode.stderr_text(), "") << "ffmpeg's decoder complained";
    return c;
}

TEST(Screenshot, IsTheEvenAreaOfTheScreenPixelForPixel) {
    constexpr int W = 1919, H = 1079;
    auto s = start(W, H, {});
    Painter painter(s.x->display());
    painter.pattern(0, 0, W, H, 7);  // up to the last row and column
    const auto expected = painter.read(0, 0, W - 1, H - 1);

    // No viewer is connected. Until the pipeline runs the answer may be 503, and until
    // capture has seen the paint the picture may be older.
    test_support::HttpReply reply;
    test_support::PngPicture picture;
    std::size_t wrong = 0;
    eventually([&] {
        reply = s.get("/screenshot");
        if (reply.status != 200) return false;
        picture = test_support::read_png(bytes_of(reply.body));
        if (!picture.error.empty() || picture.rgb.size() != std::size_t(W - 1) * (H - 1) * 3) return true;
        wrong = 0;
        for (std::size_t i = 0; i < std::size_t(W - 1) * (H - 1); ++i)
            for (int c = 0; c < 3; ++c) wrong += picture.rgb[i * 3 + c] != expected[i * 4 + 2 - c];
        return wrong == 0;
    });
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/png");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    ASSERT_EQ(picture.error, "");
    EXPECT_EQ(picture.width, std::uint32_t(W - 1));
    EXPECT_EQ(picture.height, std::uint32_t(H - 1));
    EXPECT_EQ(picture.colour_type, 2);
    EXPECT_EQ(picture.bit_depth, 8);
    EXPECT_EQ(wrong, 0u) << "of " << (W - 1) * (H - 1) * 3 << " bytes";

    // Two at once on a still screen: the same seq, which /wait accepts as "since".
    json quiet = json::parse(s.get("/wait?idle=500&timeout=60000").body);
    ASSERT_EQ(quiet["timed_out"], false) << "the screen never settled: " << quiet;
    auto a = std::async(std::launch::async, [&] { return s.get("/screenshot"); });
    auto b = std::async(std::launch::async, [&] { return s.get("/screenshot"); });
    auto ra = a.get(), rb = b.get();
    ASSERT_EQ(ra.status, 200u);
    ASSERT_EQ(rb.status, 200u);
    const std::string seq = ra.header("x-pylk-seq");
    EXPECT_FALSE(seq.empty());
    EXPECT_EQ(seq, rb.header("x-pylk-seq"));
    auto still = json::parse(s.get("/wait?since=" + seq + "&change=1&timeout=200").body);
    EXPECT_EQ(still["changed"], false) << still;
    painter.fill(100, 100, 50, 50, 0xff0000);
    auto moved = json::parse(s.get("/wait?since=" + seq + "&change=1&timeout=60000").body);
    EXPECT_EQ(moved["changed"], true) << moved;
}

TEST(Record, SecondsOfAMovingScreenBecomeAnMp4ThatPlays) {
    constexpr int W = 641, H = 480;  // an odd width: the stream has the even size
    // The default preset gives Constrained Baseline; this one gives High.
    auto s = start(W, H, {"--preset=superfast"});
    Motion motion(s.x->display(), W, H);
    auto c = check_mp4(s.get("/record?seconds=2"));
    EXPECT_EQ(c.probe["codec_name"], "h264");
    EXPECT_EQ(c.probe["profile"], "High");
    EXPECT_EQ(c.probe["width"], std::to_string(W - 1));
    EXPECT_EQ(c.probe["height"], std::to_string(H));
    EXPECT_EQ(c.probe["nb_read_packets"], std::to_string(c.boxes.sizes.size()));
    EXPECT_EQ(c.boxes.width, std::uint32_t(W - 1));
    // The recording lasts its time; under load the first frame may come late.
    EXPECT_GE(c.duration_s, 1.0);
    EXPECT_LE(c.duration_s, 3.5);
    EXPECT_GE(c.boxes.sizes.size(), 5u);
    EXPECT_EQ(c.boxes.stss.front(), 1u);
}

TEST(Record, TheSecondsParameter) {
    auto s = start(320, 240, {"--max-record-seconds=2"});
    Motion motion(s.x->display(), 320, 240);
    for (const char* target : {"/record?seconds=0", "/record?seconds=-3"}) {
        auto reply = s.get(target);
        EXPECT_EQ(reply.status, 400u) << target;
        EXPECT_EQ(reply.body, R"({"error":"seconds must be positive"})") << target;
    }
    // Not a number, none, or more than the limit: each at the limit of 2 s here.
    std::vector<std::future<std::pair<test_support::HttpReply, Clock::duration>>> running;
    for (const char* target : {"/record?seconds=abc", "/record", "/record?seconds=1000"}) {
        running.push_back(std::async(std::launch::async, [&s, target] {
            const auto begin = Clock::now();
            auto reply = s.get(target);
            return std::make_pair(reply, Clock::now() - begin);
        }));
    }
    for (auto& r : running) {
        auto [reply, took] = r.get();
        auto c = check_mp4(reply);
        EXPECT_GE(took, 2s) << "a recording never ends before its time";
        EXPECT_LE(c.duration_s, 10.0) << "not the asked 1000 s nor the default 5 s";
    }
}

// A limit that does not read (negative, or not a number) is warned about and the
// default of 300 s holds: recordings must not end the moment they start.
TEST(Record, AnUnreadableLimitKeepsTheDefault) {
    const struct {
        const char* value;
        const char* warning;
    } cases[] = {
        {"-5", "--max-record-seconds=-5 is negative; using 300"},
        {"-0.001", "--max-record-seconds=-0.001 is negative; using 300"},
        {"nan", "--max-record-seconds is not a number; recordings stop after 300 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto s = start(320, 240, {std::string("--max-record-seconds=") + c.value});
        EXPECT_EQ(s.request("POST", "/record/start").body, R"({"id":1,"max_seconds":300})");
        EXPECT_TRUE(s.pylk->wait_for_stderr(c.warning, 1s)) << s.pylk->stderr_text();
    }
}

TEST(Record, AbcOrNoSecondsRecordFiveSeconds) {
    auto s = start(320, 240, {});
    Motion motion(s.x->display(), 320, 240);
    const auto begin = Clock::now();
    auto c = check_mp4(s.get("/record?seconds=abc"));
    EXPECT_GE(Clock::now() - begin, 5s);
    EXPECT_GE(c.duration_s, 2.0);
}

TEST(Record, StartAndStop) {
    auto s = start(320, 240, {"--max-record-seconds=1"});
    Motion motion(s.x->display(), 320, 240);
    auto first = s.request("POST", "/record/start");
    EXPECT_EQ(first.body, R"({"id":1,"max_seconds":1})");
    auto second = s.request("POST", "/record/start");
    EXPECT_EQ(second.body, R"({"id":2,"max_seconds":1})");
    EXPECT_EQ(s.stats()["clients"].size(), 2u);
    // Both recorders end by themselves at the limit; their files wait to be collected.
    ASSERT_TRUE(eventually([&] { return s.stats()["clients"].empty(); })) << s.stats();
    for (const char* id : {"2", "1"}) {
        auto c = check_mp4(s.request("POST", std::string("/record/stop?id=") + id));
        EXPECT_GE(c.boxes.sizes.size(), 1u);
        EXPECT_LE(c.duration_s, 3.0);
        auto again = s.request("POST", std::string("/record/stop?id=") + id);
        EXPECT_EQ(again.status, 404u);
        EXPECT_EQ(again.body, R"({"error":"no such recording"})");
    }
    EXPECT_EQ(s.request("POST", "/record/stop?id=x1").status, 404u);
}

TEST(Record, ASecondStripeIsRefusedAndNothingSubscribes) {
    auto s = start(320, 240, {"--stripes=2"});
    const auto before = s.stats()["clients"];
    for (auto [method, target] : {std::pair{"GET", "/record?seconds=1"}, std::pair{"POST", "/record/start"}}) {
        auto reply = s.request(method, target);
        EXPECT_EQ(reply.status, 409u) << target;
        EXPECT_EQ(reply.body, R"x({"error":"recording needs a single-stripe stream (--stripes 1)"})x");
    }
    EXPECT_EQ(s.stats()["clients"], before);
}

TEST(Record, AClientThatLeavesTakesItsRecorderAlong) {
    auto s = start(320, 240, {});
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), s.port});
    const std::string request =
        "GET /record?seconds=300 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + password + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    ASSERT_TRUE(eventually([&] { return s.stats()["clients"].size() == 1; })) << s.stats();
    socket.close();
    EXPECT_TRUE(eventually([&] { return s.stats()["clients"].empty(); })) << s.stats();
}

TEST(Record, ANewStreamEndsARecordingWithTheFramesSoFar) {
    auto s = start(1280, 720, {"--enable-resize"}, {{"PYLK_LOG", "info,pylk::record=debug"}},
                   {"xrandr --newmode 800x600 0 800 0 0 0 600 0 0 0", "xrandr --addmode screen 800x600"});
    Motion motion(s.x->display(), 800, 600);
    const auto encoded = [&] { return s.stats()["encoded"].get<std::uint64_t>(); };
    const auto before = encoded();
    EXPECT_EQ(s.request("POST", "/record/start").body, R"({"id":1,"max_seconds":300})");
    // Frames reach the recorder's queue as they are sent, before any later hello.
    ASSERT_TRUE(eventually([&] { return encoded() >= before + 2; })) << s.stats();
    test_support::WsClient viewer(s.port, "/ws", auth);
    ASSERT_TRUE(viewer.send_text("sz,900,650"));
    // The stream starts over at the new size; its hello ends the recording by itself.
    ASSERT_TRUE(eventually([&] { return s.stats()["clients"].size() == 1; })) << s.stats() << "\n"
                                                                              << s.pylk->stderr_text();
    EXPECT_TRUE(s.pylk->wait_for_stderr("the stream started over")) << s.pylk->stderr_text();
    auto c = check_mp4(s.request("POST", "/record/stop?id=1"));
    EXPECT_GE(c.boxes.sizes.size(), 2u);
    EXPECT_EQ(c.boxes.width, 1280u) << "the size when the recording started";
}

TEST(Record, WithTheDebugMarkerTheFramesKeepTheirPlaceInTime) {
    auto s = start(640, 480, {}, {{"PYLK_DEBUG_MARKER", "1"}});
    Motion motion(s.x->display(), 640, 480);
    // The pipeline runs before the recording starts, so frames come from its start.
    ASSERT_TRUE(eventually([&] { return s.get("/screenshot").status == 200; }));
    auto c = check_mp4(s.get("/record?seconds=4"));
    ASSERT_GE(c.boxes.stts.size(), 1u);
    std::uint64_t until_last = 0, samples = 0;
    for (auto [count, delta] : c.boxes.stts) {
        until_last += std::uint64_t(count) * delta;
        samples += count;
    }
    until_last -= c.boxes.stts.back().second;  // the last sample's own duration
    EXPECT_GE(samples, 5u);
    // Timed by the stamp the frames would spread over a few milliseconds.
    EXPECT_GE(until_last, 1000u) << "frames over " << until_last << " ms";
    EXPECT_LE(c.duration_s, 6.0);
}

}  // namespace
