#include "platform/event.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Event, ManualResetStaysSetUntilReset) {
    auto e = pylk::platform::create_event();
    ASSERT_TRUE(e);
    auto& event = *e.value();
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.wait(5ms));
    event.set();
    event.set();  // setting twice is still one set state
    EXPECT_TRUE(event.wait(0ms));
    EXPECT_TRUE(event.wait(0ms));  // waiting does not reset it
    event.reset();
    EXPECT_FALSE(event.is_set());
}

TEST(Event, WaitAnyReportsTheSetOneAndWakesFromAnotherThread) {
    auto a = pylk::platform::create_event().value();
    auto b = pylk::platform::create_event().value();
    pylk::platform::Event* events[] = {a.get(), b.get()};
    EXPECT_FALSE(pylk::platform::wait_any(events, 5ms));
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        b->set();
    });
    auto which = pylk::platform::wait_any(events, 5s);
    setter.join();
    ASSERT_TRUE(which);
    EXPECT_EQ(*which, 1u);
}
