// The cursor and the clipboard on Windows with the real calls under wine; the clipboard
// also across processes (the test program started again as a second clipboard user).
#include "platform/clipboard.h"
#include "platform/cursor.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <thread>

namespace pylk::platform {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> utf16_bytes(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xff));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::u16string text_of(const std::vector<std::uint8_t>& bytes) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

// Opens with the retries the clipboard exchange makes: another process may hold it.
bool open_soon(Clipboard& clipboard) {
    for (int i = 0; i < 100; ++i) {
        if (clipboard.open()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(WindowsCursor, PicturesOfColourAndMonochromeCursors) {
    auto source = create_cursor_source();
    auto now = source->current();
    ASSERT_TRUE(now);

    // A monochrome cursor: its mask holds the AND and the XOR half, twice as high; no colour.
    const int w = ::GetSystemMetrics(SM_CXCURSOR), h = ::GetSystemMetrics(SM_CYCURSOR);
    std::vector<std::uint8_t> and_plane(static_cast<std::size_t>(w / 8) * h, 0xff), xor_plane(and_plane.size(), 0);
    and_plane[0] = 0x0f;  // the top-left four pixels drawn
    xor_plane[0] = 0xf0;  // and the next four inverted
    HCURSOR mono = ::CreateCursor(::GetModuleHandleW(nullptr), 3, 5, w, h, and_plane.data(), xor_plane.data());
    ASSERT_TRUE(mono);
    auto icon = source->icon(reinterpret_cast<std::uint64_t>(mono));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->hotspot_x, 3u);
    EXPECT_EQ(icon->hotspot_y, 5u);
    ASSERT_TRUE(icon->mask);
    EXPECT_FALSE(icon->color);
    EXPECT_EQ(icon->mask->width, w);
    EXPECT_EQ(icon->mask->height, 2 * h);
    ASSERT_EQ(icon->mask->pixels.size(), static_cast<std::size_t>(w) * 2 * h * 4);
    // Pixel 0 is in the AND half's drawn part (0), pixel 4 in its transparent part (white).
    EXPECT_EQ(icon->mask->pixels[0], 0x00);
    EXPECT_EQ(icon->mask->pixels[4 * 4], 0xff);
    ::DestroyCursor(mono);

    // The system's I-beam and arrow can be read, whatever their kind.
    for (auto id : {IDC_ARROW, IDC_IBEAM}) {
        auto shape = source->icon(reinterpret_cast<std::uint64_t>(::LoadCursorW(nullptr, id)));
        ASSERT_TRUE(shape);
        ASSERT_TRUE(shape->mask || shape->color);
    }
    EXPECT_FALSE(source->icon(0));
    EXPECT_FALSE(source->icon(0x12345678));
}

TEST(WindowsClipboard, TextAndImagesRoundTripAndTheSequenceMoves) {
    auto clipboard = create_clipboard();
    const auto before = clipboard->sequence_number();
    ASSERT_TRUE(open_soon(*clipboard));
    ASSERT_TRUE(clipboard->empty());
    ASSERT_TRUE(clipboard->set(ClipFormat::text, utf16_bytes(u"Grüße €")));
    const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3};
    ASSERT_TRUE(clipboard->set(ClipFormat::png, png));
    clipboard->close();
    EXPECT_NE(clipboard->sequence_number(), before);

    ASSERT_TRUE(open_soon(*clipboard));
    EXPECT_TRUE(clipboard->has(ClipFormat::text));
    EXPECT_TRUE(clipboard->has(ClipFormat::png));
    auto text = clipboard->get(ClipFormat::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text_of(*text), u"Grüße €");
    auto image = clipboard->get(ClipFormat::png);
    ASSERT_TRUE(image);
    // The system may round the block up: the bytes given come first.
    ASSERT_GE(image->size(), png.size());
    EXPECT_TRUE(std::equal(png.begin(), png.end(), image->begin()));
    clipboard->close();
}

// Run only as the second process of the test below: prints the clipboard's text, then
// puts its own on it.
TEST(WindowsClipboard, HelperInASecondProcess) {
    if (!std::getenv("PYLK_CLIPBOARD_HELPER")) GTEST_SKIP() << "only as the helper of AcrossProcesses";
    auto clipboard = create_clipboard();
    ASSERT_TRUE(open_soon(*clipboard));
    auto text = clipboard->get(ClipFormat::text);
    std::u16string seen = text ? text_of(*text) : u"<none>";
    std::cout << "seen:";
    for (char16_t c : seen) std::cout << ' ' << static_cast<unsigned>(c);
    std::cout << std::endl;
    ASSERT_TRUE(clipboard->empty());
    ASSERT_TRUE(clipboard->set(ClipFormat::text, utf16_bytes(u"from the other side")));
    clipboard->close();
}

TEST(WindowsClipboard, AcrossProcesses) {
    auto clipboard = create_clipboard();
    ASSERT_TRUE(open_soon(*clipboard));
    ASSERT_TRUE(clipboard->empty());
    ASSERT_TRUE(clipboard->set(ClipFormat::text, utf16_bytes(u"ä1")));
    clipboard->close();
    const auto written = clipboard->sequence_number();

    // The test program again, told to be the helper; its output goes to a file.
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring out_name =
        std::wstring(folder) + L"pylk-clipboard-helper-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = ::CreateFileW(out_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ::SetEnvironmentVariableW(L"PYLK_CLIPBOARD_HELPER", L"1");
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=WindowsClipboard.HelperInASecondProcess";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = out;
    PROCESS_INFORMATION helper{};
    const BOOL started =
        ::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &helper);
    ::SetEnvironmentVariableW(L"PYLK_CLIPBOARD_HELPER", nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(::WaitForSingleObject(helper.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(helper.hProcess, &code);
    ::CloseHandle(helper.hProcess);
    ::CloseHandle(helper.hThread);
    std::string printed(8192, '\0');
    HANDLE in = ::CreateFileW(out_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    if (in != INVALID_HANDLE_VALUE) {
        ::ReadFile(in, printed.data(), static_cast<DWORD>(printed.size()), &got, nullptr);
        ::CloseHandle(in);
    }
    ::CloseHandle(out);
    printed.resize(got);
    ASSERT_EQ(code, 0u) << printed;
    // "ä1" as the other process read it (its line ends in CR LF).
    const auto seen = printed.find("seen: 228 49");
    ASSERT_NE(seen, std::string::npos) << printed;
    EXPECT_TRUE(printed[seen + 12] == '\r' || printed[seen + 12] == '\n') << printed;

    EXPECT_NE(clipboard->sequence_number(), written);
    ASSERT_TRUE(open_soon(*clipboard));
    auto text = clipboard->get(ClipFormat::text);
    clipboard->close();
    ASSERT_TRUE(text);
    EXPECT_EQ(text_of(*text), u"from the other side");
}

}  // namespace
}  // namespace pylk::platform
