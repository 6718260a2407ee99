// Starting our own program again: the new process leads a session of its own, sees the
// null device on its standard streams and none of our other descriptors, and leaves no
// zombie behind.
#include "app/platform/process_start.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace nimbra::app::platform {
namespace {

template <class F>
bool eventually(F&& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Our children that have ended but were not collected.
int zombie_children() {
    int zombies = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::istringstream children(read_file(task.path() / "children"));
        for (long pid; children >> pid;) {
            auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') ++zombies;
        }
    }
    return zombies;
}

TEST(StartDetached, TheNewProgramLeadsItsOwnSessionOnTheNullDeviceWithNothingElseOfOurs) {
    test_support::TempDir dir;
    auto report = dir / "report";
    auto script = dir / "program.sh";
    // A descriptor of ours that is not closed on exec: it must not reach the new program.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    int high = ::dup2(leaked, 57);
    ASSERT_EQ(high, 57);
    std::ofstream(script)
        << "#!/bin/sh\n"
        << "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
        << "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
        << "extra=no; [ -e /proc/$$/fd/57 ] && extra=yes\n"
        << "echo \"$$ $sid $in $out $err $extra $#\" > '" << report.string() << ".tmp'\n"
        << "mv '" << report.string() << ".tmp' '" << report.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    auto started = start_detached(script);
    ::close(high);
    ::close(leaked);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
    std::istringstream fields(read_file(report));
    std::string pid, sid, in, out, err, extra, count;
    fields >> pid >> sid >> in >> out >> err >> extra >> count;
    EXPECT_EQ(pid, sid) << "the program leads a session of its own";
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_EQ(extra, "no");
    EXPECT_EQ(count, "0") << "no arguments";
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

TEST(StartDetached, AProgramThatCannotStartGivesTheSystemsText) {
    auto started = start_detached("/nonexistent/Nimbra-Support");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory");
}

TEST(OwnExecutable, IsThisTestProgram) {
    auto path = own_executable();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "nimbra_window_app_test");
}

}  // namespace
}  // namespace nimbra::app::platform
