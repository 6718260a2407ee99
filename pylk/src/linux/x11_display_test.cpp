// The display list, scaling and modes against a real X server.
// gtest before Xlib, whose macros (None, Bool) clash with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "linux/x11_display.h"

#include <unistd.h>
#include "linux/x11_test_support.h"

#include "support/xvfb.h"
#include "video/capture.h"
#include "video/displays.h"
#include "video/log_capture_test.h"

namespace pylk {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> describe(const std::vector<platform::DisplayOutput>& outputs) {
    std::vector<std::string> out;
    for (const auto& o : outputs)
        out.push_back(o.device_name + " " + std::to_string(o.width()) + "x" + std::to_string(o.height()) + "+" +
                      std::to_string(o.left) + "+" + std::to_string(o.top));
    return out;
}

TEST(X11Displays, TheScreenIsTheOnlyDisplay) {
    test_support::Xvfb xvfb(1920, 1080);
    auto system = x11::make_display_system(xvfb.display());
    Displays displays(*system);
    auto outputs = displays.enumerate_outputs();
    EXPECT_EQ(describe(outputs), (std::vector<std::string>{"screen 1920x1080+0+0"}));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(outputs[0].primary);
    EXPECT_EQ(outputs[0].rotation, platform::Rotation::identity);
}

TEST(X11Displays, TwoMonitorsListedAndSelected) {
    test_support::Xvfb xvfb(1920, 1080);
    ASSERT_TRUE(testing::run_all(xvfb, {"xrandr --setmonitor right 960/254x1080/286+960+0 none",
                                        "xrandr --setmonitor left 960/254x1080/286+0+0 screen"}));
    auto system = x11::make_display_system(xvfb.display());
    {
        // No monitor is marked primary: the one at the origin comes first.
        Displays displays(*system);
        EXPECT_EQ(describe(displays.enumerate_outputs()),
                  (std::vector<std::string>{"left 960x1080+0+0", "right 960x1080+960+0"}));
        Options options;
        options.set("display", ":1");
        testing::LogCapture logs({"pylk::win"});
        displays.init(options);
        EXPECT_THAT(logs.text(), HasSubstr("display 0: left 960x1080 at (0, 0) (primary)"));
        EXPECT_THAT(logs.text(), HasSubstr("display 1: right 960x1080 at (960, 0)\n"));
        ASSERT_TRUE(displays.open_selected_output());
        EXPECT_EQ(displays.open_selected_output()->device_name, "right");
    }
    {
        Displays displays(*system);
        Options options;
        options.set("display", "2");
        testing::LogCapture logs({"pylk::win"});
        displays.init(options);
        EXPECT_THAT(logs.text(), HasSubstr("no display 2; using the primary display"));
        EXPECT_EQ(displays.selected_display(), 0u);
    }
    // A monitor marked primary comes first wherever it is.
    ASSERT_TRUE(testing::run_all(
        xvfb, {"xrandr --delmonitor right", "xrandr --setmonitor '*right' 960/254x1080/286+960+0 none"}));
    Displays displays(*system);
    EXPECT_EQ(describe(displays.enumerate_outputs()),
              (std::vector<std::string>{"right 960x1080+960+0", "left 960x1080+0+0"}));
    // A monitor without an output has no modes.
    auto modes = displays.list_display_modes();
    ASSERT_FALSE(modes.ok());
    EXPECT_EQ(modes.error(), "no current display mode");
}

TEST(X11Displays, ScaleFollowsXftDpi) {
    test_support::Xvfb xvfb(1920, 1080);
    auto system = x11::make_display_system(xvfb.display());
    Displays displays(*system);
    EXPECT_DOUBLE_EQ(displays.display_scale(), 1.0);  // no Xft.dpi: 96
    ASSERT_EQ(xvfb.run("sh -c \"echo 'Xft.dpi: 144' | DISPLAY=" + xvfb.display() + " xrdb -nocpp -merge\""), 0);
    EXPECT_DOUBLE_EQ(displays.display_scale(), 1.5);
}

TEST(X11Displays, XftDpiIsReadFromTheResources) {
    struct Case {
        std::string text;
        std::optional<double> dpi;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"Xft.dpi:\t144\n", 144.0},
        {"Xcursor.size: 24\nXft.dpi:  120.5\nXft.hinting: 1\n", 120.5},
        {"Xft.dpi: 96\nXft.dpi: 192\n", 192.0},
        {"Xft.dpi: lots\n", std::nullopt},
        {"Xft.dpi: -5\n", std::nullopt},
        {"xft.dpi: 144\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(x11::xft_dpi(c.text), c.dpi) << c.text;
}

TEST(X11Displays, ModesAreListedAndSet) {
    test_support::Xvfb xvfb(1920, 1080);
    for (const char* m : {"1280 720", "1024 768", "800 600", "1366 767", "640 400"}) {
        std::string size(m);
        const std::string w = size.substr(0, size.find(' ')), h = size.substr(size.find(' ') + 1);
        ASSERT_TRUE(testing::run_all(xvfb, {"xrandr --newmode " + w + "x" + h + " 0 " + w + " 0 0 0 " + h + " 0 0 0",
                                            "xrandr --addmode screen " + w + "x" + h}));
    }
    auto system = x11::make_display_system(xvfb.display());
    Displays displays(*system);
    testing::LogCapture logs({"pylk::win::screen"});
    auto modes = displays.list_display_modes();
    ASSERT_TRUE(modes.ok()) << modes.error();
    EXPECT_THAT(logs.text(), HasSubstr("display modes: 800x600, 1024x768, 1280x720, 1920x1080"));
    EXPECT_EQ(modes->device_name, "screen");
    EXPECT_EQ(modes->largest, (Size{1920, 1080}));
    EXPECT_EQ(modes->current, (Size{1920, 1080}));
    EXPECT_EQ(displays.fit_display_mode(1100, 800, 1, 1), (Size{1024, 768}));

    ASSERT_EQ(system->change_mode("screen", modes->modes[2]), platform::mode_change_successful);
    EXPECT_EQ(describe(displays.enumerate_outputs()), (std::vector<std::string>{"screen 1280x720+0+0"}));
    auto current = system->current_mode("screen");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width, 1280u);
    EXPECT_EQ(current->height, 720u);

    ASSERT_EQ(system->change_mode("screen", modes->modes[3]), platform::mode_change_successful);
    EXPECT_EQ(describe(displays.enumerate_outputs()), (std::vector<std::string>{"screen 1920x1080+0+0"}));

    // A mode the display does not offer, and a display that does not exist.
    platform::DisplayMode unknown = modes->modes[0];
    unknown.id = 0x7fffffff;
    EXPECT_EQ(system->change_mode("screen", unknown), platform::mode_change_bad_mode);
    EXPECT_EQ(system->change_mode("nothing", modes->modes[0]), platform::mode_change_bad_mode);
}

// An X server that resets whenever its last client leaves refuses connections during
// the reset; start-up's calls, each on a short connection of its own, must never meet one.
TEST(X11Displays, EveryCallReachesAServerThatResetsWhenEmpty) {
    test_support::Xvfb xvfb(640, 480, {}, test_support::Xvfb::WhenEmpty::reset);
    auto system = x11::make_display_system(xvfb.display());
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
        if (system->enumerate_outputs().size() != 1) ++failed;
        if (!system->current_mode("screen")) ++failed;
    }
    EXPECT_EQ(failed, 0);
}

// The idle connection that keeps the server from resetting is replaced when the
// server it held goes away.
TEST(X11Displays, AServerStartedAgainOnTheSameNumberIsReachedAgain) {
    // A number of its own, far above those other tests' servers take, so that no
    // other server can take it between the two.
    const std::string name = ":" + std::to_string(600 + ::getpid() % 300);
    auto system = x11::make_display_system(name);
    {
        test_support::Xvfb first(640, 480, {name}, test_support::Xvfb::WhenEmpty::reset);
        ASSERT_EQ(first.display(), name);
        ASSERT_EQ(system->enumerate_outputs().size(), 1u);
    }
    EXPECT_TRUE(system->enumerate_outputs().empty());
    test_support::Xvfb second(800, 600, {name}, test_support::Xvfb::WhenEmpty::reset);
    ASSERT_EQ(second.display(), name);
    auto outputs = system->enumerate_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].width(), 800);
}

TEST(X11Displays, NoServerMeansNoDisplays) {
    auto system = x11::make_display_system(":999999");
    Displays displays(*system);
    EXPECT_TRUE(displays.enumerate_outputs().empty());
    EXPECT_EQ(displays.display_scale(), 1.0);
    auto opened = open_duplication(displays);
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), HasSubstr("no displays available for capture"));
    auto direct = x11::open_duplication(std::string(":999999"), platform::DisplayOutput{});
    ASSERT_FALSE(direct.ok());
    EXPECT_THAT(direct.error(), HasSubstr("no displays available for capture"));
}

}  // namespace
}  // namespace pylk
