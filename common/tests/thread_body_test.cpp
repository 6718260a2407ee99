#include "common/thread_body.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct NotAStdException {};

TEST(ThreadBody, EveryKindOfThrowReachesTheHandlerWithTheThreadsName) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string error;  // empty: the handler is not called
    };
    const Case cases[] = {
        {"returns", [] {}, ""},
        {"std", [] { throw std::runtime_error("boom"); }, "thread std: boom"},
        {"other", [] { throw NotAStdException{}; }, "thread other: an exception that is not a std::exception"},
        {"int", [] { throw 42; }, "thread int: an exception that is not a std::exception"},
    };
    for (const auto& c : cases) {
        std::string got;
        int calls = 0;
        // On a thread of its own, as in use: an escape would end this test program.
        std::thread([&] {
            common::run_thread_body(c.name, c.body, [&](const std::string& e) {
                got = e;
                ++calls;
            });
        }).join();
        EXPECT_EQ(got, c.error) << c.name;
        EXPECT_EQ(calls, c.error.empty() ? 0 : 1) << c.name;
    }
}

TEST(ThreadBody, AHandlerThatThrowsDoesNotEndTheProcess) {
    std::thread([] {
        common::run_thread_body(
            "worker", [] { throw std::runtime_error("first"); }, [](const std::string&) { throw 1; });
    }).join();
    SUCCEED();
}

TEST(ThreadBodyDeathTest, TheHandlerCanEndTheProcessWithItsCode) {
    EXPECT_EXIT(
        {
            std::thread([] {
                common::run_thread_body(
                    "worker", [] { throw NotAStdException{}; },
                    [](const std::string& e) {
                        std::fprintf(stderr, "ended: %s\n", e.c_str());
                        common::flush_logs_and_exit(1);
                    });
            }).join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "ended: thread worker: an exception that is not a std::exception");
}

}  // namespace
