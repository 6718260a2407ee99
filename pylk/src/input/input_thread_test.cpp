#include "input/input_thread.h"

#include "video/log_capture_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace pylk::input {
namespace {

struct NotAStdException {};

// Sends until the thread is gone (the send fails); true if that happened in time.
bool input_thread_ends(const common::Sender<InputEvent>& tx) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!tx.send(InputEvent{})) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(InputThread, AThrowingPlatformEndsOnlyTheInputThreadWithALogLine) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<platform::InputPlatform>()> make;
        const char* logged;
    };
    const Case cases[] = {
        {"std::exception",
         []() -> std::unique_ptr<platform::InputPlatform> { throw std::runtime_error("no desktop to attach to"); },
         "input ended: thread input: no desktop to attach to; going on without input"},
        {"anything else", []() -> std::unique_ptr<platform::InputPlatform> { throw NotAStdException{}; },
         "input ended: thread input: an exception that is not a std::exception; going on without input"},
    };
    static StreamOrigin origin;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pylk::testing::LogCapture log({"pylk::input"});
        auto tx = start_input_thread(c.make, origin, InputState{});
        ASSERT_TRUE(tx) << tx.error();
        // The process lives on (an abort would end this test program) and events are dropped.
        ASSERT_TRUE(input_thread_ends(*tx));
        EXPECT_NE(log.text().find(std::string("error pylk::input: ") + c.logged), std::string::npos) << log.text();
    }
}

}  // namespace
}  // namespace pylk::input
