// The real pylk streaming a private Xvfb: a viewer switches video on, acknowledges
// every frame and decodes each stripe with a real H.264 decoder; the picture must
// match the X server's own (XGetImage), follow changes, go quiet when the screen is
// still, and follow a resize request and a mode switch made behind pylk's back.
#include "e2e/pylk_server.h"
#include "linux/x11_test_support.h"
#include "support/build_file.h"
#include "support/h264_decoder.h"
#include "support/xvfb.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;
using json = nlohmann::json;
using pylk::testing::Painter;

namespace {

const std::string password = "video-secret";

struct Header {
    std::uint8_t flags = 0;
    std::uint32_t frame = 0;
    std::uint8_t stripe = 0, stripe_count = 0, parts = 0;
    std::uint16_t top = 0;
};

Header parse_header(const std::string& m) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(m[i]); };
    Header h;
    h.flags = b(1);
    h.frame = (std::uint32_t(b(2)) << 24) | (b(3) << 16) | (b(4) << 8) | b(5);
    h.stripe = b(10);
    h.stripe_count = b(11);
    h.parts = b(12);
    h.top = static_cast<std::uint16_t>((b(14) << 8) | b(15));
    return h;
}

struct Frame {
    std::uint32_t number = 0;
    bool key = true;  // every part an IDR picture
    bool paintover = false;
    int parts = 0;
};

// A viewer that decodes what it receives into one luma picture.
class Viewer {
public:
    explicit Viewer(unsigned short port) : ws_(port, "/ws", {{"Authorization", "Bearer " + password}}) {}

    // Reads up to the next hello and starts the picture over.
    bool read_hello(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = ws_.read(10s);
            if (!m) return false;
            if (!m->binary && take_text(m->data)) return true;
        }
        return false;
    }

    void send(const std::string& text) { ASSERT_TRUE(ws_.send_text(text)); }

    // The next whole frame, decoded into the picture and acknowledged; nothing when
    // none came within `timeout`. A hello on the way starts the picture over.
    std::optional<Frame> next_frame(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Frame frame;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto m = ws_.read(left);
            if (!m) return std::nullopt;
            if (!m->binary) {
                take_text(m->data);
                continue;
            }
            if (m->data.size() < 16 || m->data[0] != 1) continue;
            const Header h = parse_header(m->data);
            if (frame.parts == 0) frame.number = h.frame;
            EXPECT_EQ(h.frame, frame.number);
            EXPECT_EQ(h.stripe_count, stripes_.size());
            frame.parts += 1;
            frame.paintover = (h.flags & 2) != 0;
            decode(h, m->data, frame);
            if (frame.parts == h.parts) {
                send("a," + std::to_string(frame.number));
                frames_ += 1;
                return frame;
            }
        }
    }

    // Frames until the picture matches the screen (PSNR of the luma at least
    // `min_psnr`), or nothing when it does not within `timeout`.
    std::optional<double> until_match(Painter& screen, double min_psnr, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        double best = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            next_frame(500ms);
            if (width_ == 0) continue;
            best = psnr_against(screen);
            if (best >= min_psnr) return best;
        }
        ADD_FAILURE() << "no match; last PSNR " << best;
        return std::nullopt;
    }

    double psnr_against(Painter& screen) {
        const auto bgrx = screen.read(0, 0, int(width_), int(height_));
        std::vector<std::uint8_t> luma(std::size_t(width_) * height_);
        for (std::size_t i = 0; i < luma.size(); ++i) {
            const int b = bgrx[i * 4], g = bgrx[i * 4 + 1], r = bgrx[i * 4 + 2];
            luma[i] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        }
        return test_support::psnr(luma.data(), width_, y_.data(), width_, width_, height_);
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    int hellos() const { return hellos_; }
    int frames() const { return frames_; }

private:
    bool take_text(const std::string& text) {
        auto j = json::parse(text, nullptr, false);
        if (j.is_discarded() || j.value("t", "") != "hello") return false;
        width_ = j["w"];
        height_ = j["h"];
        stripes_.clear();
        decoders_.clear();
        for (const auto& s : j["stripes"]) {
            stripes_.emplace_back(s[0].get<std::uint32_t>(), s[1].get<std::uint32_t>());
            decoders_.push_back(std::make_unique<test_support::H264Decoder>());
        }
        y_.assign(std::size_t(width_) * height_, 0);
        hellos_ += 1;
        return true;
    }

    void decode(const Header& h, const std::string& m, Frame& frame) {
        ASSERT_LT(h.stripe, stripes_.size());
        const auto [top, rows] = stripes_[h.stripe];
        EXPECT_EQ(h.top, top);
        std::span<const std::uint8_t> nal(reinterpret_cast<const std::uint8_t*>(m.data()) + 16, m.size() - 16);
        const bool idr = (h.flags & 1) != 0;
        frame.key = frame.key && idr;
        std::string error;
        auto pictures = decoders_[h.stripe]->decode(nal, &error);
        ASSERT_TRUE(error.empty()) << error;
        for (const auto& p : pictures) {
            ASSERT_EQ(std::uint32_t(p.width), width_);
            ASSERT_EQ(std::uint32_t(p.height), rows);
            for (std::uint32_t r = 0; r < rows; ++r)
                std::copy_n(p.y.begin() + std::size_t(r) * width_, width_, y_.begin() + std::size_t(top + r) * width_);
        }
    }

    test_support::WsClient ws_;
    std::uint32_t width_ = 0, height_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stripes_;
    std::vector<std::unique_ptr<test_support::H264Decoder>> decoders_;
    std::vector<std::uint8_t> y_;
    int hellos_ = 0, frames_ = 0;
};

// A picture with smooth areas, edges and some detail, like a desktop.
void paint_desktop(Painter& p, int w, int h, int seed) {
    p.fill(0, 0, w, h, 0x3a6ea5);
    for (int i = 0; i < 12; ++i) {
        const int x = (i * 97 + seed * 31) % (w - 200), y = (i * 53 + seed * 17) % (h - 120);
        p.fill(x, y, 180, 100, (0x203040u * (i + 1) + seed * 0x101010u) & 0xffffff);
        p.fill(x + 10, y + 10, 160, 20, 0xf0f0f0);
    }
}

struct Streamed {
    std::unique_ptr<test_support::Xvfb> x;
    std::unique_ptr<test_support::Process> pylk;
    unsigned short port = 0;
};

Streamed start(int w, int h, std::vector<std::string> args, std::initializer_list<std::string> setup = {}) {
    Streamed s;
    s.x = std::make_unique<test_support::Xvfb>(w, h);
    EXPECT_TRUE(pylk::testing::run_all(*s.x, setup));
    args.push_back("--port=0");
    s.pylk = std::make_unique<test_support::Process>(test_support::Process::Spec{
        PYLK_BINARY, args, {{"DISPLAY", s.x->display()}, {"PYLK_LOG_STYLE", "never"}, {"PYLK_PASSWORD", password}}});
    s.port = test_support::listening_port(*s.pylk);
    EXPECT_TRUE(s.port != 0 && test_support::wait_healthy(s.port)) << s.pylk->stderr_text();
    return s;
}

constexpr double match_psnr = 38;  // dB of luma; the paint-over sharpens to about 45

TEST(Video, StreamsTheScreenFollowsChangesAndGoesQuiet) {
    auto s = start(1280, 720, {"--stripes=4"});
    Painter screen(s.x->display());
    paint_desktop(screen, 1280, 720, 1);

    Viewer viewer(s.port);
    ASSERT_TRUE(viewer.read_hello()) << s.pylk->stderr_text();
    EXPECT_EQ(viewer.width(), 1280u);
    EXPECT_EQ(viewer.height(), 720u);
    viewer.send("v,1");
    auto first = viewer.next_frame(10s);
    ASSERT_TRUE(first) << s.pylk->stderr_text();
    EXPECT_TRUE(first->key);
    EXPECT_EQ(first->parts, 4);
    ASSERT_TRUE(viewer.until_match(screen, match_psnr)) << s.pylk->stderr_text();

    // A change shows up in the next frames; only the stripe it touches is sent.
    screen.fill(300, 200, 200, 60, 0xff2000);
    auto changed = viewer.next_frame(5s);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->key);
    ASSERT_TRUE(viewer.until_match(screen, match_psnr));

    // Still: after the paint-over burst nothing more is sent.
    bool quiet = false;
    int paintovers = 0;
    for (int i = 0; i < 100 && !quiet; ++i) {
        auto f = viewer.next_frame(1500ms);
        if (!f) quiet = true;
        else if (f->paintover) paintovers += 1;
    }
    EXPECT_TRUE(quiet);
    EXPECT_GE(paintovers, 1);
    EXPECT_FALSE(viewer.next_frame(1s)) << "a still screen sends nothing";
    EXPECT_GE(viewer.psnr_against(screen), match_psnr);

    auto stats = test_support::http_request(s.port, "GET", "/stats", {{"Authorization", "Bearer " + password}});
    auto j = json::parse(stats.body);
    EXPECT_GE(j["encoded"].get<std::uint64_t>(), 3u) << stats.body;
    EXPECT_GE(j["paintovers"].get<std::uint64_t>(), 1u) << stats.body;
    EXPECT_GE(j["captured"].get<std::uint64_t>(), j["encoded"].get<std::uint64_t>()) << stats.body;
}

// A cap far below what a sharp picture needs: the paint-overs cannot finish what the
// keyframe left coarse, and give up after a few rounds instead of going on for good.
TEST(Video, AStillScreenGoesQuietUnderATinyBitrateCap) {
    auto s = start(640, 480, {"--max-kbps=20"});
    Painter screen(s.x->display());
    screen.pattern(0, 0, 640, 480, 7);
    Viewer viewer(s.port);
    ASSERT_TRUE(viewer.read_hello()) << s.pylk->stderr_text();
    viewer.send("v,1");
    ASSERT_TRUE(viewer.next_frame(10s)) << s.pylk->stderr_text();
    bool quiet = false;
    int frames = 1;
    for (; frames < 2000 && !quiet; ++frames) quiet = !viewer.next_frame(1500ms);
    EXPECT_TRUE(quiet) << frames << " frames and still sending";
    EXPECT_FALSE(viewer.next_frame(3s)) << "a still screen sends nothing";
}

TEST(Video, ResizeRequestSwitchesTheModeAndTheStreamFollows) {
    auto s = start(1280, 720, {"--enable-resize"},
                   {"xrandr --newmode 800x600 0 800 0 0 0 600 0 0 0", "xrandr --addmode screen 800x600"});
    Painter screen(s.x->display());
    paint_desktop(screen, 1280, 720, 2);
    Viewer viewer(s.port);
    ASSERT_TRUE(viewer.read_hello()) << s.pylk->stderr_text();
    viewer.send("v,1");
    ASSERT_TRUE(viewer.next_frame(10s)) << s.pylk->stderr_text();

    viewer.send("sz,900,650");
    ASSERT_TRUE(viewer.read_hello()) << s.pylk->stderr_text();
    EXPECT_EQ(viewer.width(), 800u);
    EXPECT_EQ(viewer.height(), 600u);
    EXPECT_TRUE(s.pylk->wait_for_stderr("display set to 800x600")) << s.pylk->stderr_text();
    auto first = viewer.next_frame(10s);
    ASSERT_TRUE(first) << s.pylk->stderr_text();
    EXPECT_TRUE(first->key);
    paint_desktop(screen, 800, 600, 3);
    ASSERT_TRUE(viewer.until_match(screen, match_psnr)) << s.pylk->stderr_text();
}

TEST(Video, AModeSwitchBehindItsBackIsRecovered) {
    auto s =
        start(1280, 720, {}, {"xrandr --newmode 1000x600 0 1000 0 0 0 600 0 0 0", "xrandr --addmode screen 1000x600"});
    Painter screen(s.x->display());
    Viewer viewer(s.port);
    ASSERT_TRUE(viewer.read_hello()) << s.pylk->stderr_text();
    viewer.send("v,1");
    ASSERT_TRUE(viewer.next_frame(10s)) << s.pylk->stderr_text();

    ASSERT_EQ(s.x->run("xrandr --output screen --mode 1000x600 >/dev/null"), 0);
    ASSERT_TRUE(viewer.read_hello()) << s.pylk->stderr_text();
    EXPECT_EQ(viewer.width(), 1000u);
    EXPECT_EQ(viewer.height(), 600u);
    paint_desktop(screen, 1000, 600, 4);
    ASSERT_TRUE(viewer.until_match(screen, match_psnr)) << s.pylk->stderr_text();
    EXPECT_TRUE(s.pylk->wait_for_stderr("capturing 1000x600", 1s)) << s.pylk->stderr_text();
}

// An Xvfb on a display number of the test's choosing, so that it can be restarted.
std::unique_ptr<test_support::Process> xvfb_on(int number) {
    auto x = std::make_unique<test_support::Process>(
        test_support::Process::Spec{"/usr/bin/Xvfb",
                                    {":" + std::to_string(number), "-screen", "0", "800x600x24", "+extension", "DAMAGE",
                                     "-nolisten", "tcp", "-noreset"},
                                    {}});
    // Ready once it takes connections (the old server's socket file may still be there).
    const std::string name = ":" + std::to_string(number);
    for (int i = 0; i < 400; ++i) {
        if (Display* d = XOpenDisplay(name.c_str())) {
            XCloseDisplay(d);
            break;
        }
        std::this_thread::sleep_for(25ms);
    }
    return x;
}

TEST(Video, AnXServerRestartIsRecovered) {
    const int number =
        pylk::testing::unused_display_number(400 + ::getpid() % 300);  // 700 and up: the X11 capture tests
    const std::string display = ":" + std::to_string(number);
    auto x = xvfb_on(number);
    test_support::Process pylk(
        {PYLK_BINARY, {"--port=0"}, {{"DISPLAY", display}, {"PYLK_LOG_STYLE", "never"}, {"PYLK_PASSWORD", password}}});
    const auto port = test_support::listening_port(pylk);
    ASSERT_TRUE(port != 0 && test_support::wait_healthy(port)) << pylk.stderr_text();
    Viewer viewer(port);
    ASSERT_TRUE(viewer.read_hello());
    viewer.send("v,1");
    ASSERT_TRUE(viewer.next_frame(10s)) << pylk.stderr_text();

    x.reset();  // the X server goes away...
    ASSERT_TRUE(pylk.wait_for_stderr("desktop duplication interrupted")) << pylk.stderr_text();
    x = xvfb_on(number);  // ...and a new one comes up at the same size
    Painter screen(display);
    paint_desktop(screen, 800, 600, 5);
    ASSERT_TRUE(viewer.until_match(screen, match_psnr)) << pylk.stderr_text();
}

TEST(Video, WithoutADisplayStartUpFails) {
    auto pylk = e2e::start_pylk({}, {{"DISPLAY", ":999"}, {"PYLK_PASSWORD", "pw"}});
    EXPECT_EQ(pylk.process->wait_exit(20s), 1);
    EXPECT_NE(pylk.process->stderr_text().find("video init failed: "), std::string::npos)
        << pylk.process->stderr_text();
}

}  // namespace
