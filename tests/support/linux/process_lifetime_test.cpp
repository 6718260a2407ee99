// The harness's children end with the test process however it ends: a test halted by a
// sanitizer or killed by a ctest time-out leaves no Xvfb behind.
#include "support/proc_state.h"
#include "support/process.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Run in a child of the test below: starts an Xvfb from a thread that ends at once (the
// parent-death signal would follow that thread), says its pid, and waits to be killed.
TEST(ProcessLifetime, HelperStartsAnXvfbAndWaits) {
    const char* role = std::getenv("PYLK_LIFETIME_HELPER");
    if (!role) GTEST_SKIP() << "only as the helper of ChildrenEndWithTheTestProcess";
    std::unique_ptr<test_support::Xvfb> xvfb;
    std::thread([&] { xvfb = std::make_unique<test_support::Xvfb>(320, 240); }).join();
    std::cout << "xvfb-pid " << xvfb->pid() << std::endl;
    for (;;) std::this_thread::sleep_for(1s);
}

TEST(ProcessLifetime, ChildrenEndWithTheTestProcess) {
    test_support::Process helper({"/proc/self/exe",
                                  {"--gtest_filter=ProcessLifetime.HelperStartsAnXvfbAndWaits"},
                                  {{"PYLK_LIFETIME_HELPER", "1"}}});
    pid_t xvfb = 0;
    for (int i = 0; i < 400 && !xvfb; ++i) {
        const auto out = helper.stdout_text();
        if (auto at = out.find("xvfb-pid "); at != std::string::npos && out.find('\n', at) != std::string::npos)
            xvfb = static_cast<pid_t>(std::stol(out.substr(at + 9)));
        else std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(xvfb, 0) << helper.stderr_text();
    // The thread that started it has ended: the Xvfb is still there.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(alive(xvfb));

    // SIGKILL to the helper alone (the Xvfb has a process group of its own): nothing of the
    // helper can tidy up, only the parent-death signal ends the Xvfb.
    helper.signal(SIGKILL);
    ASSERT_TRUE(helper.wait_exit(10s));
    for (int i = 0; i < 200 && alive(xvfb); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(alive(xvfb)) << "the Xvfb outlived the process that started it";
}

// A child that leaves a process behind holding its output: the test learns the exit code
// within seconds and the leftover is ended, instead of the test waiting for its time limit.
TEST(ProcessLifetime, ALeftoverHoldingTheOutputDoesNotHoldTheTest) {
    test_support::Process child({"/bin/sh", {"-c", "sleep 300 & echo $! >&2; echo ended"}, {}});
    const auto code = child.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(child.stdout_text(), "ended\n");
    const pid_t leftover = static_cast<pid_t>(std::stol(child.stderr_text()));
    for (int i = 0; i < 100 && !test_support::process_gone(leftover); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(test_support::process_gone(leftover));
}

}  // namespace
