// The real pylk binary on a private X server: the display lines, --display and the
// display modes for resizing, as start-up logs them.
#include "support/build_file.h"
#include "support/process.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using test_support::Process;

namespace {

std::unique_ptr<Process> start_pylk(const test_support::Xvfb& xvfb, std::vector<std::string> args) {
    args.push_back("--port=0");
    return std::make_unique<Process>(Process::Spec{
        PYLK_BINARY, args, {{"DISPLAY", xvfb.display()}, {"PYLK_LOG_STYLE", "never"}, {"PYLK_PASSWORD", "secret"}}});
}

bool run_all(const test_support::Xvfb& xvfb, std::initializer_list<std::string> commands) {
    for (const auto& c : commands)
        if (xvfb.run(c + " >/dev/null") != 0) return false;
    return true;
}

TEST(PylkDisplays, ListsTheMonitorsAndSelectsOne) {
    test_support::Xvfb xvfb(1920, 1080);
    ASSERT_TRUE(run_all(xvfb, {"xrandr --setmonitor right 960/254x1080/286+960+0 none",
                               "xrandr --setmonitor left 960/254x1080/286+0+0 screen"}));
    auto pylk = start_pylk(xvfb, {"--display=:1"});
    ASSERT_TRUE(pylk->wait_for_stderr("listening on")) << pylk->stderr_text();
    const std::string text = pylk->stderr_text();
    EXPECT_NE(text.find("display 0: left 960x1080 at (0, 0) (primary)"), std::string::npos) << text;
    EXPECT_NE(text.find("display 1: right 960x1080 at (960, 0)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("no display"), std::string::npos) << text;

    auto out_of_range = start_pylk(xvfb, {"--display=5"});
    ASSERT_TRUE(out_of_range->wait_for_stderr("listening on")) << out_of_range->stderr_text();
    EXPECT_NE(out_of_range->stderr_text().find("no display 5; using the primary display"), std::string::npos)
        << out_of_range->stderr_text();
}

TEST(PylkDisplays, ResizingListsTheModes) {
    test_support::Xvfb xvfb(1920, 1080);
    ASSERT_TRUE(
        run_all(xvfb, {"xrandr --newmode 1280x720 0 1280 0 0 0 720 0 0 0", "xrandr --addmode screen 1280x720"}));
    auto pylk = start_pylk(xvfb, {"--enable-resize"});
    ASSERT_TRUE(pylk->wait_for_stderr("listening on")) << pylk->stderr_text();
    const std::string text = pylk->stderr_text();
    EXPECT_NE(text.find("display modes: 1280x720, 1920x1080"), std::string::npos) << text;
    EXPECT_NE(text.find("dynamic resolution on, up to 1920x1080"), std::string::npos) << text;
}

TEST(PylkDisplays, WithoutModesResizingIsUnavailable) {
    test_support::Xvfb xvfb(1024, 768);
    auto pylk = start_pylk(xvfb, {"--enable-resize"});
    ASSERT_TRUE(pylk->wait_for_stderr("listening on")) << pylk->stderr_text();
    EXPECT_NE(pylk->stderr_text().find("dynamic resolution unavailable: the display offers no other modes"),
              std::string::npos)
        << pylk->stderr_text();
}

// An X server started without -noreset resets whenever its last client leaves, and a
// connection opened during the reset is refused. pylk must start every time on such a
// server, also while other clients come and go on it.
TEST(PylkDisplays, StartsEveryTimeOnAServerThatResetsWhenEmpty) {
    test_support::Xvfb xvfb(1280, 720, {}, test_support::Xvfb::WhenEmpty::reset);
    std::vector<std::string> failures;
    for (int i = 0; i < 50 && failures.size() < 3; ++i) {
        auto pylk = start_pylk(xvfb, {});
        if (!pylk->wait_for_stderr("listening on", std::chrono::seconds(60)))
            failures.push_back("start " + std::to_string(i) + ":\n" + pylk->stderr_text());
        pylk->signal(SIGTERM);
        if (pylk->wait_exit(std::chrono::seconds(30)) != 0)
            failures.push_back("stop " + std::to_string(i) + ":\n" + pylk->stderr_text());
    }
    for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
