// The Windows display system with the real calls under wine on an X display: the outputs
// DXGI lists, their modes, and the answers of a duplication that cannot be had.
#include "platform/display.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <thread>

namespace pylk::platform {
namespace {

TEST(WindowsDisplays, OutputsModesAndDpiOfTheDesktop) {
    auto& system = display_system();
    const auto outputs = system.enumerate_outputs();
    ASSERT_FALSE(outputs.empty()) << "DXGI lists no output (under wine it needs an X display: scripts/test-windows "
                                     "starts one)";
    const auto primary = std::find_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.primary; });
    ASSERT_NE(primary, outputs.end());
    EXPECT_EQ(primary->left, 0);
    EXPECT_EQ(primary->top, 0);
    EXPECT_GT(primary->width(), 0);
    EXPECT_GT(primary->height(), 0);
    EXPECT_FALSE(primary->device_name.empty());

    // The current mode is the output's size and one of the listed modes.
    auto current = system.current_mode(primary->device_name);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width, static_cast<std::uint32_t>(primary->width()));
    EXPECT_EQ(current->height, static_cast<std::uint32_t>(primary->height()));
    const auto modes = system.modes(primary->device_name);
    EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [&](const DisplayMode& m) {
        return m.width == current->width && m.height == current->height;
    }));

    auto dpi = system.effective_dpi(*primary);
    ASSERT_TRUE(dpi);
    EXPECT_GE(*dpi, 96.0);

    EXPECT_FALSE(system.current_mode("\\\\.\\NO-SUCH-DISPLAY"));
    EXPECT_TRUE(system.modes("\\\\.\\NO-SUCH-DISPLAY").empty());
}

TEST(WindowsDisplays, AModeThatIsNotListedIsRefusedWithoutASwitch) {
    auto& system = display_system();
    const auto outputs = system.enumerate_outputs();
    ASSERT_FALSE(outputs.empty());
    const auto& output = outputs.front();
    const auto before = system.current_mode(output.device_name);
    ASSERT_TRUE(before);
    DisplayMode unknown{7, 5, 32, 60, 1u << 30};
    EXPECT_EQ(system.change_mode(output.device_name, unknown), mode_change_bad_mode);
    DisplayMode other_size = *before;
    other_size.id = 0;
    other_size.width += 2;  // index 0 names another size: refused, not switched to
    if (auto modes = system.modes(output.device_name); !modes.empty() && modes[0].width != other_size.width) {
        EXPECT_EQ(system.change_mode(output.device_name, other_size), mode_change_bad_mode);
    }
    const auto after = system.current_mode(output.device_name);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, before->width);
    EXPECT_EQ(after->height, before->height);
}

// wine implements no desktop duplication: the open fails with the text the capture logs,
// and no object is left behind.
TEST(WindowsDisplays, ADuplicationThatCannotBeHadSaysWhy) {
    auto& system = display_system();
    const auto outputs = system.enumerate_outputs();
    ASSERT_FALSE(outputs.empty());
    auto dup = system.duplicate(outputs.front());
    if (dup) GTEST_SKIP() << "this system duplicates the desktop; the failure path is not reachable here";
    EXPECT_EQ(dup.error().rfind("DuplicateOutput: ", 0), 0u) << dup.error();
    EXPECT_NE(dup.error().find("HRESULT("), std::string::npos) << dup.error();

    DisplayOutput gone = outputs.front();
    gone.device_name = "\\\\.\\NO-SUCH-DISPLAY";
    auto missing = system.duplicate(gone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no display attached to the desktop");
}

}  // namespace
}  // namespace pylk::platform

namespace pylk::platform {
namespace {

std::wstring desktop_name(HDESK desktop) {
    wchar_t name[256] = {};
    DWORD needed = 0;
    ::GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof name, &needed);
    return name;
}

// The capture thread sits on the desktop that takes input (the one duplication shows).
TEST(WindowsDisplays, TheCaptureThreadAttachesToTheInputDesktop) {
    std::wstring attached, input;
    std::thread([&] {
        display_system().attach_to_input_desktop();
        display_system().attach_to_input_desktop();  // again: the first handle is let go
        attached = desktop_name(::GetThreadDesktop(::GetCurrentThreadId()));
        HDESK now = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
        ASSERT_TRUE(now);
        input = desktop_name(now);
        ::CloseDesktop(now);
    }).join();
    EXPECT_FALSE(input.empty());
    EXPECT_EQ(attached, input);
}

}  // namespace
}  // namespace pylk::platform
