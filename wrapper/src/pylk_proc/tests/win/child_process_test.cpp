// The child process on Windows, with real children: exit codes as the watcher reports them,
// what the child inherits and sees, and the job that takes what it started down with it.
#include "platform/child_process.h"
#include "pylk_proc/tests/run_async.h"
#include "support/build_file.h"
#include "support/os.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace nimbra::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AsyncRunner;
using test::wait_gone;

std::shared_ptr<ChildProcess> spawn(AsyncRunner& runner, SpawnRequest request) {
    auto child = spawn_child(runner.context().get_executor(), request);
    if (!child) throw std::runtime_error("spawn_child: " + child.error());
    return *child;
}

SpawnRequest stand_in(std::vector<std::string> args) { return {PYLK_STAND_IN, std::move(args), {}, true}; }

// All the child writes to its error output, up to the end of the stream.
std::string error_output(AsyncRunner& runner, ChildProcess& child) {
    return runner.run([&]() -> asio::awaitable<std::string> {
        std::string text;
        std::array<char, 256> buffer;
        while (std::size_t n = co_await child.read_error_output(buffer)) text.append(buffer.data(), n);
        co_return text;
    }());
}

std::optional<int> exit_code(AsyncRunner& runner, ChildProcess& child) {
    EXPECT_TRUE(runner.run(child.wait_until_ended()));
    return child.reap();
}

long read_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 3000; ++i) {
        long pid = 0;
        if (std::ifstream(file) >> pid) return pid;
        ::Sleep(10);
    }
    return 0;
}

TEST(WinChildProcess, ExitCodesReadAsSignedNumbers) {
    AsyncRunner runner;
    struct Case {
        const char* exit_arg;
        int code;
    } cases[] = {{"--exit=0", 0}, {"--exit=3", 3}, {"--exit=255", 255}, {"--exit=-1", -1}};
    for (const auto& c : cases) {
        auto child = spawn(runner, stand_in({"--no-listen", c.exit_arg}));
        EXPECT_EQ(exit_code(runner, *child), c.code) << c.exit_arg;
        EXPECT_EQ(child->reap(), std::nullopt) << "a second reap has nothing to report";
    }
    // Killed from outside with a crash's status: the NTSTATUS as the negative number it is.
    auto child = spawn(runner, stand_in({"--no-listen"}));
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, child->pid());
    ASSERT_TRUE(process);
    ASSERT_TRUE(::TerminateProcess(process, 0xC0000005));
    ::CloseHandle(process);
    EXPECT_EQ(exit_code(runner, *child), -1073741819);
}

TEST(WinChildProcess, ErrorOutputArrivesAndEndsWithTheChild) {
    AsyncRunner runner;
    auto child =
        spawn(runner, stand_in({"--line=first", "--line=with \"quotes\" and  spaces", "--no-listen", "--exit=0"}));
    EXPECT_EQ(error_output(runner, *child), "first\r\nwith \"quotes\" and  spaces\r\n");
    EXPECT_EQ(exit_code(runner, *child), 0);

    SpawnRequest shared = stand_in({"--line=to the console", "--no-listen", "--exit=0"});
    shared.capture_error_output = false;
    auto sharing = spawn(runner, shared);
    EXPECT_FALSE(sharing->has_error_output());
    EXPECT_EQ(exit_code(runner, *sharing), 0);
}

// The variables set for the child replace ours whatever their case, the rest is inherited,
// and a bare program name is found as the system finds programs.
TEST(WinChildProcess, TheChildSeesOurEnvironmentWithTheChanges) {
    AsyncRunner runner;
    ASSERT_TRUE(::SetEnvironmentVariableW(L"Nimbra_Child_Test_Inherited", L"from the parent"));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"pylk_password", L"stale"));
    auto child = spawn(runner, {"cmd.exe", {"/c", "set 1>&2"}, {{"PYLK_PASSWORD", "fresh"}}, true});
    ::SetEnvironmentVariableW(L"Nimbra_Child_Test_Inherited", nullptr);
    ::SetEnvironmentVariableW(L"pylk_password", nullptr);
    const std::string text = error_output(runner, *child);
    EXPECT_THAT(text, testing::HasSubstr("Nimbra_Child_Test_Inherited=from the parent"));
    EXPECT_THAT(text, testing::HasSubstr("\nPYLK_PASSWORD=fresh\r\n"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("stale")));
    EXPECT_EQ(exit_code(runner, *child), 0);
}

// Only the three standard handles go to the child: an inheritable handle we hold at the
// moment of the start is not among the child's handles.
TEST(WinChildProcess, TheChildInheritsNothingElse) {
    AsyncRunner runner;
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(::SetHandleInformation(event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    auto child = spawn(runner, stand_in({"--no-listen"}));
    HANDLE process = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, child->pid());
    ASSERT_TRUE(process);
    HANDLE copy = nullptr;
    const BOOL inherited =
        ::DuplicateHandle(process, event, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (inherited) ::CloseHandle(copy);
    EXPECT_FALSE(inherited) << "the child holds our inheritable event";
    ::CloseHandle(process);
    ::CloseHandle(event);
    child->force_kill();
    EXPECT_EQ(exit_code(runner, *child), 1);
}

// Starting and ending children leaves none of their handles with us.
TEST(WinChildProcess, NoHandleOutlivesItsChild) {
    AsyncRunner runner;
    // The first start sets up what stays for the process (the runtime's own handles).
    {
        auto child = spawn(runner, stand_in({"--line=x", "--no-listen", "--exit=0"}));
        error_output(runner, *child);
        exit_code(runner, *child);
    }
    const std::size_t before = test_support::open_handle_count();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 5; ++i) {
        auto child = spawn(runner, stand_in({"--line=x", "--no-listen", "--exit=0"}));
        error_output(runner, *child);
        exit_code(runner, *child);
    }
    for (int i = 0; i < 5; ++i) spawn(runner, stand_in({"--no-listen"}));  // dropped while running
    EXPECT_LE(test_support::open_handle_count(), before);
}

// What the child started dies with it: when the child is ended from outside, and when its
// last reference goes while it runs.
TEST(WinChildProcess, TheGrandchildEndsWithTheJob) {
    AsyncRunner runner;
    test_support::TempDir dir;
    auto child = spawn(runner, stand_in({"--no-listen", "--grandchild=" + (dir / "outside").string()}));
    const long grandchild = read_pid(dir / "outside");
    ASSERT_GT(grandchild, 0);
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, child->pid());
    ASSERT_TRUE(process);
    ASSERT_TRUE(::TerminateProcess(process, 9));
    ::CloseHandle(process);
    EXPECT_EQ(exit_code(runner, *child), 9);
    ASSERT_TRUE(wait_gone(grandchild));
    // The grandchild held the error output open; its end ends the stream.
    EXPECT_EQ(error_output(runner, *child), "");

    long dropped_pid = 0, dropped_grandchild = 0;
    {
        auto dropped = spawn(runner, stand_in({"--no-listen", "--grandchild=" + (dir / "dropped").string()}));
        dropped_pid = dropped->pid();
        dropped_grandchild = read_pid(dir / "dropped");
    }
    ASSERT_GT(dropped_grandchild, 0);
    EXPECT_TRUE(wait_gone(dropped_pid));
    EXPECT_TRUE(wait_gone(dropped_grandchild));
}

// A wait that loses a race is cancelled, and the child is still there to wait for.
TEST(WinChildProcess, AWaitThatLosesARaceEnds) {
    AsyncRunner runner;
    auto child = spawn(runner, stand_in({"--no-listen"}));
    using namespace asio::experimental::awaitable_operators;
    auto raced = runner.run([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto winner = co_await (child->wait_until_ended() || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
    }());
    EXPECT_EQ(raced, 1u);
    child->request_stop();
    EXPECT_EQ(exit_code(runner, *child), 1);
}

}  // namespace
}  // namespace nimbra::platform
