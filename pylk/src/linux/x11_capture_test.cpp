// Capture against a real X server: pixels byte for byte, damage rectangles, mode
// switches, and a server that goes away and comes back.
// gtest before Xlib, whose macros (None, Bool) clash with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "linux/x11_display.h"
#include "linux/x11_test_support.h"

#include "support/process.h"
#include "support/xvfb.h"
#include "video/capture.h"
#include "video/displays.h"
#include "video/log_capture_test.h"

#include <unistd.h>

namespace pylk {
namespace {

using ::testing::HasSubstr;

template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Captured rows of one rectangle, as the X server shows them.
std::vector<std::uint8_t> captured(DesktopCapture& capture, int x, int y, int w, int h) {
    const std::size_t stride = std::size_t(capture.size().width) * 4;
    std::vector<std::uint8_t> all(stride * capture.size().height);
    EXPECT_TRUE(capture.copy_rows(all, 0, capture.size().height));
    std::vector<std::uint8_t> out;
    for (int j = y; j < y + h; ++j)
        out.insert(out.end(), all.begin() + j * stride + x * 4, all.begin() + j * stride + (x + w) * 4);
    return out;
}

// Collects damage until `covered` holds or the time is up; the rectangles taken.
std::vector<DirtyRect> damage_until(DesktopCapture& capture,
                                    const std::function<bool(const std::vector<DirtyRect>&)>& done) {
    std::vector<DirtyRect> all;
    eventually([&] {
        capture.frame_ready()->wait(std::chrono::milliseconds(50));
        auto d = capture.take_damage();
        all.insert(all.end(), d.rects.begin(), d.rects.end());
        return done(all);
    });
    return all;
}

std::uint64_t area(const std::vector<DirtyRect>& rects) {
    std::uint64_t a = 0;
    for (const auto& r : rects) a += std::uint64_t(r.right - r.left) * (r.bottom - r.top);
    return a;
}

// Every pixel of `target` lies in one of `rects`.
bool covers(const std::vector<DirtyRect>& rects, DirtyRect target) {
    for (auto y = target.top; y < target.bottom; ++y)
        for (auto x = target.left; x < target.right; ++x) {
            bool in = false;
            for (const auto& r : rects) in = in || (x >= r.left && x < r.right && y >= r.top && y < r.bottom);
            if (!in) return false;
        }
    return true;
}

// The first byte where the two images differ, as "x,y byte b", or "same".
std::string difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int width) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return std::to_string(i / 4 % width) + "," + std::to_string(i / 4 / width) + " byte " +
                   std::to_string(i % 4) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "same";
}

struct Session {
    explicit Session(const std::string& display, std::optional<std::string> index = std::nullopt)
        : system(x11::make_display_system(display)), displays(*system) {
        Options options;
        if (index) options.set("display", *index);
        displays.init(options);
    }
    std::unique_ptr<DesktopCapture> start() {
        auto started = DesktopCapture::start(display_capture_source(displays));
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
        if (!started.ok()) return nullptr;
        auto capture = std::move(started.value());
        EXPECT_TRUE(eventually([&] { return capture->frame_ready()->is_set(); }));
        auto first = capture->take_damage();
        EXPECT_EQ(first.rects.size(), 1u);
        return capture;
    }
    std::unique_ptr<platform::DisplaySystem> system;
    Displays displays;
};

TEST(X11Capture, CopiesTheScreenAndThenOnlyWhatChanged) {
    test_support::Xvfb xvfb(1920, 1080);
    testing::Painter painter(xvfb.display());
    painter.pattern(0, 0, 1920, 1080, 1);
    Session session(xvfb.display());
    auto capture = session.start();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->size(), (Size{1920, 1080}));
    EXPECT_EQ(difference(captured(*capture, 0, 0, 1920, 1080), painter.read(0, 0, 1920, 1080), 1920), "same");

    // A line of text's worth of change.
    painter.pattern(300, 200, 200, 50, 2);
    const DirtyRect line{300, 200, 500, 250};
    auto rects = damage_until(*capture, [&](const auto& r) { return covers(r, line); });
    ASSERT_TRUE(covers(rects, line));
    EXPECT_LE(area(rects), 2u * 200 * 50) << format_dirty_list(rects);
    for (const auto& r : rects) {
        EXPECT_GE(r.left + 16, line.left);  // little else: near the drawn rectangle
        EXPECT_LE(r.right, line.right + 16);
        EXPECT_GE(r.top + 16, line.top);
        EXPECT_LE(r.bottom, line.bottom + 16);
    }
    EXPECT_EQ(difference(captured(*capture, 0, 0, 1920, 1080), painter.read(0, 0, 1920, 1080), 1920), "same");

    // Each change lands in the image that did not get the one before, with the rows
    // that image missed: after every change the whole picture must be right.
    for (int i = 0; i < 6; ++i) {
        const int x = 200 * i, y = (i * 370) % 1000;
        painter.pattern(x, y, 100, 30, 31 + i);
        const DirtyRect changed{std::uint32_t(x), std::uint32_t(y), std::uint32_t(x + 100), std::uint32_t(y + 30)};
        damage_until(*capture, [&](const auto& r) { return covers(r, changed); });
        ASSERT_EQ(difference(captured(*capture, 0, 0, 1920, 1080), painter.read(0, 0, 1920, 1080), 1920), "same")
            << "after change " << i;
    }
}

TEST(X11Capture, WithoutSharedMemoryThroughTheConnection) {
    test_support::Xvfb xvfb(640, 480, {"-extension", "MIT-SHM"});
    testing::Painter painter(xvfb.display());
    painter.pattern(0, 0, 640, 480, 21);
    Session session(xvfb.display());
    testing::LogCapture logs({"pylk::win::capture"});
    auto capture = session.start();
    ASSERT_TRUE(capture);
    EXPECT_THAT(logs.text(), HasSubstr("MIT-SHM is not available"));
    painter.pattern(100, 100, 50, 20, 22);
    damage_until(*capture, [&](const auto& r) { return covers(r, {100, 100, 150, 120}); });
    EXPECT_EQ(difference(captured(*capture, 0, 0, 640, 480), painter.read(0, 0, 640, 480), 640), "same");
}

TEST(X11Capture, DrawingInWindowsIsDamageToo) {
    test_support::Xvfb xvfb(640, 480);
    testing::Painter painter(xvfb.display());
    Session session(xvfb.display());
    auto capture = session.start();
    ASSERT_TRUE(capture);
    const Window win = painter.window(100, 100, 200, 150, 0x204080);
    auto mapped = damage_until(*capture, [&](const auto& r) { return covers(r, {100, 100, 300, 250}); });
    ASSERT_TRUE(covers(mapped, {100, 100, 300, 250})) << format_dirty_list(mapped);
    painter.fill_window(win, 10, 20, 30, 40, 0xff8000);
    auto drawn = damage_until(*capture, [&](const auto& r) { return covers(r, {110, 120, 140, 160}); });
    ASSERT_TRUE(covers(drawn, {110, 120, 140, 160})) << format_dirty_list(drawn);
    EXPECT_LE(area(drawn), 2u * 30 * 40) << format_dirty_list(drawn);
    EXPECT_EQ(difference(captured(*capture, 0, 0, 640, 480), painter.read(0, 0, 640, 480), 640), "same");
}

TEST(X11Capture, ManyRectanglesAreCopiedRight) {
    test_support::Xvfb xvfb(640, 480);
    testing::Painter painter(xvfb.display());
    Session session(xvfb.display());
    auto capture = session.start();
    ASSERT_TRUE(capture);
    // 40 separate squares: more than 32 rectangles in one frame when they arrive together.
    for (int i = 0; i < 40; ++i) painter.pattern((i % 8) * 80 + 3, (i / 8) * 90 + 5, 20, 20, 10 + i);
    damage_until(*capture, [&](const auto& r) { return covers(r, {563, 365, 583, 385}); });
    EXPECT_EQ(difference(captured(*capture, 0, 0, 640, 480), painter.read(0, 0, 640, 480), 640), "same");
}

TEST(X11Capture, OneOfTwoMonitors) {
    test_support::Xvfb xvfb(1280, 480);
    ASSERT_TRUE(testing::run_all(xvfb, {"xrandr --setmonitor right 640/169x480/127+640+0 none",
                                        "xrandr --setmonitor left 640/169x480/127+0+0 screen"}));
    testing::Painter painter(xvfb.display());
    painter.pattern(0, 0, 1280, 480, 3);
    Session session(xvfb.display(), "1");
    auto capture = session.start();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->size(), (Size{640, 480}));
    EXPECT_EQ(difference(captured(*capture, 0, 0, 640, 480), painter.read(640, 0, 640, 480), 640), "same");

    // Drawing on the other monitor is no damage here; drawing across the edge is, in
    // this monitor's pixels.
    painter.pattern(10, 10, 100, 100, 4);
    painter.pattern(600, 300, 100, 20, 5);
    const DirtyRect edge{0, 300, 60, 320};
    auto rects = damage_until(*capture, [&](const auto& r) { return covers(r, edge); });
    ASSERT_TRUE(covers(rects, edge)) << format_dirty_list(rects);
    for (const auto& r : rects) EXPECT_GE(r.top + 16, 300u) << format_dirty_list(rects);
    EXPECT_EQ(difference(captured(*capture, 0, 0, 640, 480), painter.read(640, 0, 640, 480), 640), "same");
}

TEST(X11Capture, ModeSwitchEndsTheCaptureWithDisplayChanged) {
    test_support::Xvfb xvfb(1024, 768);
    ASSERT_TRUE(
        testing::run_all(xvfb, {"xrandr --newmode 800x600 0 800 0 0 0 600 0 0 0", "xrandr --addmode screen 800x600"}));
    Session session(xvfb.display());
    testing::LogCapture logs({"pylk::win::capture"});
    auto capture = session.start();
    ASSERT_TRUE(capture);
    ASSERT_EQ(xvfb.run("xrandr --output screen --mode 800x600"), 0);
    bool changed = false;
    ASSERT_TRUE(eventually([&] {
        capture->frame_ready()->wait(std::chrono::milliseconds(50));
        changed = changed || capture->take_damage().display_changed;
        return changed;
    }));
    EXPECT_THAT(logs.text(), HasSubstr("desktop duplication interrupted (the X screen changed to 800x600); reopening"));
    EXPECT_EQ(check_output(session.displays, 0, 0, capture->size()).kind, OutputCheck::resized);
    capture.reset();

    // The restarted capture has the new size.
    auto again = session.start();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), (Size{800, 600}));
    EXPECT_EQ(check_output(session.displays, 0, 0, again->size()).kind, OutputCheck::unchanged);
}

// An Xvfb on a fixed display number, so that it can come back at the same name.
class FixedXvfb {
public:
    FixedXvfb(int number, int width, int height) : name_(":" + std::to_string(number)) {
        process_ = std::make_unique<test_support::Process>(test_support::Process::Spec{
            "/usr/bin/Xvfb",
            {name_, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "+extension",
             "DAMAGE", "-nolisten", "tcp", "-noreset"},
            {}});
        ready_ = eventually([&] {
            Display* d = XOpenDisplay(name_.c_str());
            if (d) XCloseDisplay(d);
            return d != nullptr;
        });
    }
    ~FixedXvfb() {
        process_->signal(SIGTERM);
        process_->wait_exit(std::chrono::seconds(5));
    }
    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::unique_ptr<test_support::Process> process_;
    bool ready_ = false;
};

TEST(X11Capture, AServerThatGoesAwayAndComesBack) {
    const int number = testing::unused_display_number(700 + ::getpid() % 200);
    auto server = std::make_unique<FixedXvfb>(number, 320, 240);
    ASSERT_TRUE(server->ready());
    Session session(server->name());
    testing::LogCapture logs({"pylk::win::capture"});
    auto capture = session.start();
    ASSERT_TRUE(capture);

    server.reset();
    ASSERT_TRUE(
        eventually([&] { return logs.text().find("lost the connection to the X server") != std::string::npos; }));
    EXPECT_THAT(logs.text(), HasSubstr("desktop duplication interrupted (lost the connection to the X server "));
    EXPECT_TRUE(eventually([&] {
        return logs.text().find("reopening capture: no display attached to the desktop") != std::string::npos;
    })) << logs.text();
    // Nothing can be found meanwhile, and nothing crashed.
    EXPECT_TRUE(session.displays.enumerate_outputs().empty());

    server = std::make_unique<FixedXvfb>(number, 320, 240);
    ASSERT_TRUE(server->ready());
    {
        testing::Painter painter(server->name());
        painter.pattern(0, 0, 320, 240, 9);
        // Back at the same size: the first image after the re-open is copied whole, and
        // later drawing arrives as damage.
        auto rects = damage_until(*capture, [&](const auto& r) { return covers(r, {0, 0, 320, 240}); });
        ASSERT_TRUE(covers(rects, {0, 0, 320, 240}));
        painter.pattern(10, 10, 30, 30, 10);
        damage_until(*capture, [&](const auto& r) { return covers(r, {10, 10, 40, 40}); });
        // The covering damage may still be the first pattern's, copied before this drawing;
        // the drawing's own damage must then follow and bring it into the capture.
        const auto picture = painter.read(0, 0, 320, 240);
        std::string diff;
        eventually([&] {
            capture->frame_ready()->wait(std::chrono::milliseconds(50));
            capture->take_damage();
            diff = difference(captured(*capture, 0, 0, 320, 240), picture, 320);
            return diff == "same";
        });
        EXPECT_EQ(diff, "same");
    }

    // Back at another size: the thread ends with display_changed.
    server.reset();
    server = std::make_unique<FixedXvfb>(number, 400, 300);
    ASSERT_TRUE(server->ready());
    bool changed = false;
    ASSERT_TRUE(eventually([&] {
        capture->frame_ready()->wait(std::chrono::milliseconds(50));
        changed = changed || capture->take_damage().display_changed;
        return changed;
    }));
}

}  // namespace
}  // namespace pylk
