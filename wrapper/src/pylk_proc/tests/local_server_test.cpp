// The start, readiness, exit notices and stop against a scripted stand-in child.
#include "pylk_proc/local_server.h"
#include "pylk_proc/tests/run_async.h"
#include "support/build_file.h"
#include "support/os.h"
#include "support/temp_dir.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace nimbra::pylk_proc {
namespace {

namespace asio = boost::asio;
using test::AsyncRunner;
using test::wait_gone;
using namespace std::chrono_literals;

LocalServerOptions stand_in(std::vector<std::string> args) {
    LocalServerOptions options;
    options.pylk_bin = PYLK_STAND_IN;
    options.extra_args = std::move(args);
    return options;
}

std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Short enough for tests that wait for the deadline, long enough for a loaded machine
// to start the stand-in.
constexpr auto test_deadline = 4s;

TEST(LocalServerTest, StartFailures) {
    AsyncRunner runner;
    test_support::TempDir dir;
    std::ofstream(dir / "not-executable") << "text\n";
    const std::string timeout = R"(Zeitüberschreitung beim Start von pylk \(127\.0\.0\.1:\d+, 4s\))";
    struct Case {
        const char* name;
        LocalServerOptions options;
        std::string message;  // a regular expression
        std::string cause;
    } cases[] = {
        {"lines a-d and exit 3", stand_in({"--line=a", "--line=b", "--line=c", "--line=d", "--no-listen", "--exit=3"}),
         R"(pylk wurde beim Start beendet \(3\): b \| c \| d)", ""},
        {"exit without output", stand_in({"--no-listen", "--exit=0"}), R"(pylk wurde beim Start beendet \(0\))", ""},
        {"503 until the deadline", stand_in({"--status=503"}), timeout, ""},
        {"accepts and never answers", stand_in({"--never-answer"}), timeout, ""},
        {"another process answers", stand_in({"--answer-from-grandchild"}), timeout, ""},
        {"a folder as the path", LocalServerOptions{.extra_args = {}, .pylk_bin = dir.path()},
         literal("specified --pylk-bin does not exist: " + dir.path().string()), ""},
        {"a file that cannot run", LocalServerOptions{.extra_args = {}, .pylk_bin = dir / "not-executable"},
         literal("failed to spawn pylk binary at " + (dir / "not-executable").string()),
         test_support::failure_text(test_support::Failure::not_a_program)},
    };
    for (auto& c : cases) {
        if (std::string(c.name) == "another process answers" && test_support::under_wine()) {
            // wine: GetExtendedTcpTable names no owner of a listening socket.
            continue;
        }
        auto result = runner.run(start_local_server(c.options, {}, test_deadline));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_TRUE(std::regex_match(result.error(), std::regex(c.message))) << c.name << ": " << result.error();
        EXPECT_EQ(result.cause(), c.cause) << c.name;
    }
}

TEST(LocalServerTest, AnyTwoHundredAnswerIsReady) {
    AsyncRunner runner;
    auto result = runner.run(start_local_server(stand_in({"--status=204", "--ready-after-ms=300"}), {}, 60s));
    ASSERT_TRUE(result.ok()) << result.error();
    LocalServer server = std::move(*result);
    EXPECT_TRUE(std::regex_match(server.password, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(server.port, 0);
    ASSERT_TRUE(server.pid);
    long pid = *server.pid;
#ifndef _WIN32
    EXPECT_EQ(::getpgid(pid), pid) << "its own process group is its kill job";
#endif
    runner.run(stop_local_server(server));
    EXPECT_FALSE(server.pid);
    EXPECT_FALSE(server.kill_signal);
    EXPECT_FALSE(server.exit_confirmation);
    EXPECT_TRUE(wait_gone(pid));
}

// The notice of an exit nobody asked for names the child's last lines, read to the end of
// the stream (also past a line that is not UTF-8), and the server it came from.
TEST(LocalServerTest, ExitNoticesQuoteTheLastLinesReadToTheEnd) {
    struct Case {
        std::vector<std::string> args;
        std::string tail;
        int code;
    } cases[] = {
        {{"--lines=25", "--exit=5"}, "line 23 | line 24 | line 25", 5},
        {{"--line=a", "--invalid-utf8-line", "--line=after", "--exit=0"}, "a | bad \ufffd\ufffd bytes | after", 0},
    };
    AsyncRunner runner;
    for (auto& c : cases) {
        auto exits = std::make_shared<ExitChannel>(runner.context(), 4);
        auto result = runner.run(start_local_server(stand_in(c.args), exits, 60s));
        ASSERT_TRUE(result.ok()) << result.error();
        LocalServer server = std::move(*result);
        auto [ec, notice] = runner.run(exits->async_receive(asio::as_tuple(asio::use_awaitable)));
        ASSERT_FALSE(ec);
        EXPECT_EQ(notice.tail, c.tail);
        EXPECT_EQ(notice.code, c.code);
        EXPECT_EQ(notice.server_id, server.server_id);
        // The watcher confirms the end right after the notice, so the stop has nothing to wait for.
        auto until = std::chrono::steady_clock::now() + 60s;
        while (server.exit_confirmation->is_open() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(server.exit_confirmation->is_open());
        runner.run(stop_local_server(server));
        runner.run(stop_local_server(server));  // a second stop does nothing
        EXPECT_FALSE(server.pid);
    }
}

TEST(LocalServerTest, EachServerHasItsOwnId) {
    AsyncRunner runner;
    auto a = runner.run(start_local_server(stand_in({}), {}, 60s));
    auto b = runner.run(start_local_server(stand_in({}), {}, 60s));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->server_id, b->server_id);
    EXPECT_NE(a->port, b->port);
    EXPECT_NE(a->password, b->password);
}

TEST(LocalServerTest, AChildIgnoringTheStopAndItsGrandchildAreEnded) {
    AsyncRunner runner;
    test_support::TempDir dir;
    auto file = (dir / "grandchild").string();
    auto result = runner.run(start_local_server(stand_in({"--ignore-sigterm", "--grandchild=" + file}), {}, 60s));
    ASSERT_TRUE(result.ok()) << result.error();
    LocalServer server = std::move(*result);
    long child = *server.pid;
    long grandchild = 0;
    std::ifstream(file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    runner.run(stop_local_server(server));
    EXPECT_TRUE(wait_gone(child));
    EXPECT_TRUE(wait_gone(grandchild));
}

TEST(LocalServerTest, DroppingTheServerEndsTheChild) {
    AsyncRunner runner;
    long pid = 0;
    {
        auto result = runner.run(start_local_server(stand_in({"--ignore-sigterm"}), {}, 60s));
        ASSERT_TRUE(result.ok()) << result.error();
        pid = *result->pid;
    }
    EXPECT_TRUE(wait_gone(pid));
}

TEST(LocateServerBinary, OnlyTheExplicitPathAndOurOwnFolder) {
    test_support::TempDir dir;
    namespace fs = std::filesystem;
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
    };
#ifdef _WIN32
    const std::string plain = "pylk.exe", side_by_side = "pylk-x86_64-pc-windows-msvc.exe";
#else
    const std::string plain = "pylk", side_by_side = "pylk-x86_64-unknown-linux-gnu";
#endif
    auto app = dir / "app";
    auto own = app / "nimbra";
    touch(app / "binaries" / "probe");
    auto missing = locate_server_binary(std::nullopt, own);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "failed to spawn pylk binary at " + plain);
    EXPECT_THAT(missing.cause(), testing::HasSubstr(app.string()));

    auto none = locate_server_binary(std::nullopt, std::nullopt);
    EXPECT_EQ(none.error(), "failed to spawn pylk binary at " + plain);

    for (const std::string& name : {"binaries/" + side_by_side, side_by_side, plain}) {
#if !defined(__x86_64__)
        GTEST_SKIP() << "names checked for x86_64 builds";
#endif
        touch(app / name);
        auto found = locate_server_binary(std::nullopt, own);
        ASSERT_TRUE(found.ok()) << name;
        EXPECT_EQ(*found, app / name);
    }
    // With all three present, the plain name wins; an explicit path wins over all.
    EXPECT_EQ(*locate_server_binary(std::nullopt, own), app / plain);
    EXPECT_EQ(*locate_server_binary(app / "binaries" / "probe", own), app / "binaries" / "probe");
    EXPECT_EQ(locate_server_binary(app / "nope", own).error(),
              "specified --pylk-bin does not exist: " + (app / "nope").string());
}

}  // namespace
}  // namespace nimbra::pylk_proc
