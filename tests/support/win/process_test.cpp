// The Windows side of the tests' child processes.
#include "support/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace test_support {
namespace {

using namespace std::chrono_literals;

std::string system_program(const char* name) {
    char folder[MAX_PATH];
    const UINT n = ::GetSystemDirectoryA(folder, MAX_PATH);
    return std::string(folder, n) + "\\" + name;
}

DWORD handles_of_this_process() {
    DWORD count = 0;
    EXPECT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &count));
    return count;
}

// A test program starts hundreds of children: each one's process and job handles are let go
// of with it, not kept until the test program ends.
TEST(WindowsProcess, LetsGoOfTheChildsProcessAndJobHandles) {
    const std::string cmd = system_program("cmd.exe");
    { Process warm({cmd, {"/c", "exit 0"}, {}}); }
    const DWORD before = handles_of_this_process();
    constexpr int children = 8;
    for (int i = 0; i < children; ++i) {
        Process child({cmd, {"/c", "exit 3"}, {}});
        EXPECT_EQ(child.wait_exit(60s), 3);
    }
    { Process never_waited_for({cmd, {"/c", "exit 0"}, {}}); }
    // Two handles a child when they were kept; some slack for the runtime's own.
    EXPECT_LT(handles_of_this_process(), before + children) << "before: " << before;
}

}  // namespace
}  // namespace test_support
