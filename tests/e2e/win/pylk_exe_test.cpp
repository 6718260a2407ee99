// pylk.exe under wine on an X display. The real program meets wine's missing desktop
// duplication and ends with the reason; a test build of it whose duplication hands out a
// still picture of the screen serves the page, signs viewers in, streams to them and puts
// their mouse and keys into a window of this test; Ctrl+C, Ctrl+Break and closing the
// console shut it down in order.
#include "support/build_file.h"
#include "support/h264_decoder.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/win/under_wine.h"
#include "support/ws_client.h"
#include "win/test_window.h"

#include "common/path_text.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pylk::win::testing::TestWindow;
using test_support::Process;

const std::string password = "correct-horse";

// Started on a port the system picks, the password given; logs without colours. It shares
// the test's console group, so that it hears the console's events (below).
std::unique_ptr<Process> start_pylk(const std::string& program, std::vector<std::string> more_args = {}) {
    // Wine starts its desktop process for the first program that asks for the screen, and
    // that process keeps a copy of the program's standard handles: were it pylk, pylk's
    // error output would never end. The test asks first.
    ::GetSystemMetrics(SM_CXSCREEN);
    more_args.insert(more_args.begin(), "--port=0");
    return std::make_unique<Process>(Process::Spec{
        program,
        std::move(more_args),
        {{"PYLK_LOG_STYLE", "never"}, {"PYLK_PASSWORD", password}, {"PYLK_BASIC_AUTH_PASSWORD", std::nullopt}},
        false});
}

// A console event delivered to pylk alone, the way the console delivers it: a thread of the
// system's control routine in the process, which calls the handlers pylk installed.
// (GenerateConsoleCtrlEvent would reach this test too, and wine's has no console to go by.)
bool send_console_event(const Process& process, DWORD event) {
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (!routine) return false;
    HANDLE target = ::OpenProcess(
        PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
        FALSE, static_cast<DWORD>(process.pid()));
    if (!target) return false;
    HANDLE thread =
        ::CreateRemoteThread(target, nullptr, 0, routine, reinterpret_cast<void*>(std::uintptr_t{event}), 0, nullptr);
    ::CloseHandle(target);
    if (!thread) return false;
    ::CloseHandle(thread);
    return true;
}

TEST(PylkExe, WithoutDesktopDuplicationItEndsWithTheReason) {
    if (!test_support::running_under_wine()) GTEST_SKIP() << "this system has desktop duplication";
    auto pylk = start_pylk(PYLK_BINARY);
    EXPECT_EQ(pylk->wait_exit(60s), 1);
    const std::string log = pylk->stderr_text();
    EXPECT_NE(log.find("video init failed: DuplicateOutput: "), std::string::npos) << log;
    EXPECT_NE(log.find("(capture needs an interactive desktop session; under Remote Desktop, a session that "
                       "stays connected)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
}

class StillDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        pylk_ = start_pylk(PYLK_STILL_DESKTOP);
        port_ = test_support::listening_port(*pylk_);
        ASSERT_NE(port_, 0) << pylk_->stderr_text();
    }

    // A viewer signed in by the page's token, past its hello.
    std::unique_ptr<test_support::WsClient> viewer(nlohmann::json* hello = nullptr) {
        auto ws = std::make_unique<test_support::WsClient>(port_, "/ws?token=" + password);
        auto text = ws->read_text_skipping_pings(30s);
        EXPECT_TRUE(text) << pylk_->stderr_text();
        if (text && hello) *hello = nlohmann::json::parse(*text);
        return ws;
    }

    // Ctrl+C, Ctrl+Break or closing the console: the orderly shut-down, exit code 0.
    void expect_orderly_shutdown(DWORD event) {
        ASSERT_TRUE(send_console_event(*pylk_, event)) << ::GetLastError();
        EXPECT_TRUE(pylk_->wait_for_stderr("shutting down", 10s)) << pylk_->stderr_text();
        EXPECT_EQ(pylk_->wait_exit(10s), 0) << pylk_->stderr_text();
    }

    std::unique_ptr<Process> pylk_;
    unsigned short port_ = 0;
};

TEST_F(StillDesktop, AnswersHealthAndServesThePageOnlyToTheSignedIn) {
    EXPECT_EQ(test_support::http_request(port_, "GET", "/healthz").status, 200u);
    const auto refused = test_support::http_request(port_, "GET", "/");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_NE(refused.header("www-authenticate").find("Basic"), std::string::npos);
    for (const auto& [target, headers] :
         std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
             {"/?token=" + password, {}}, {"/", {{"Authorization", "Bearer " + password}}}}) {
        const auto page = test_support::http_request(port_, "GET", target, headers);
        EXPECT_EQ(page.status, 200u) << target;
        EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos) << target;
        EXPECT_NE(page.body.find("Pylk Computer Stream"), std::string::npos) << target;
    }
    expect_orderly_shutdown(CTRL_C_EVENT);
}

// A borderless window on top, its left half red and its right half blue: something on
// wine's screen the stream must show.
class ColourWindow {
public:
    static constexpr RECT area{700, 560, 1100, 860};

    ColourWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = procedure;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"PylkColourWindow";
        ::RegisterClassW(&wc);
        window_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"colours",
                                    WS_POPUP | WS_VISIBLE, area.left, area.top, area.right - area.left,
                                    area.bottom - area.top, nullptr, nullptr, wc.hInstance, nullptr);
        ::UpdateWindow(window_);
    }
    ~ColourWindow() { ::DestroyWindow(window_); }

    // Until the screen shows both colours (the window manager may take a moment to map it).
    bool shown(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
            HDC screen = ::GetDC(nullptr);
            const COLORREF left = ::GetPixel(screen, red_point().x, red_point().y);
            const COLORREF right = ::GetPixel(screen, blue_point().x, blue_point().y);
            ::ReleaseDC(nullptr, screen);
            if (left == RGB(255, 0, 0) && right == RGB(0, 0, 255)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    static POINT red_point() { return {area.left + 100, area.top + 150}; }
    static POINT blue_point() { return {area.right - 100, area.top + 150}; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        if (message != WM_PAINT) return ::DefWindowProcW(window, message, w, l);
        PAINTSTRUCT paint;
        HDC dc = ::BeginPaint(window, &paint);
        RECT client;
        ::GetClientRect(window, &client);
        RECT half = client;
        half.right = client.right / 2;
        HBRUSH red = ::CreateSolidBrush(RGB(255, 0, 0)), blue = ::CreateSolidBrush(RGB(0, 0, 255));
        ::FillRect(dc, &half, red);
        half.left = half.right;
        half.right = client.right;
        ::FillRect(dc, &half, blue);
        ::DeleteObject(red);
        ::DeleteObject(blue);
        ::EndPaint(window, &paint);
        return 0;
    }

    HWND window_ = nullptr;
};

class StillDesktopWithColours : public StillDesktop {
protected:
    void SetUp() override {
        ASSERT_TRUE(colours_.shown()) << "the colour window did not show";
        StillDesktop::SetUp();
    }
    ColourWindow colours_;
};

// One pixel of an I420 picture as (Y, U, V).
std::array<int, 3> yuv_at(const test_support::Picture& p, POINT at) {
    const int chroma_width = (p.width + 1) / 2;
    return {p.y[at.y * p.width + at.x], p.u[(at.y / 2) * chroma_width + at.x / 2],
            p.v[(at.y / 2) * chroma_width + at.x / 2]};
}

TEST_F(StillDesktopWithColours, AViewerGetsTheHelloOfThisDesktopAndItsPicture) {
    nlohmann::json hello;
    auto ws = viewer(&hello);
    EXPECT_EQ(hello["t"], "hello");
    EXPECT_EQ(hello["os"], "windows");
    // The primary display of wine's desktop, reduced to even numbers for the encoder.
    EXPECT_EQ(hello["w"], ::GetSystemMetrics(SM_CXSCREEN) & ~1);
    EXPECT_EQ(hello["h"], ::GetSystemMetrics(SM_CYSCREEN) & ~1);
    ASSERT_TRUE(ws->send_text("v,1"));
    std::optional<test_support::Picture> picture;
    test_support::H264Decoder decoder;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !picture && std::chrono::steady_clock::now() < deadline;) {
        auto message = ws->read(5s);
        if (!message) break;
        // One stripe: each video message is a whole frame, the first an IDR picture.
        if (!message->binary || message->data.size() <= 16 || message->data[0] != 1) continue;
        EXPECT_EQ(message->data[1] & 1, 1) << "the first frame is not a keyframe";
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(message->data.data());
        std::string error;
        auto pictures = decoder.decode({bytes + 16, message->data.size() - 16}, &error);
        ASSERT_EQ(pictures.size(), 1u) << error;
        picture = std::move(pictures.front());
    }
    ASSERT_TRUE(picture) << "no video message came";
    EXPECT_EQ(picture->width, hello["w"]);
    EXPECT_EQ(picture->height, hello["h"]);
    // BT.601 as the stream converts: red is Y 81, U 90, V 240; blue is Y 41, U 240, V 110.
    const auto red = yuv_at(*picture, ColourWindow::red_point()), blue = yuv_at(*picture, ColourWindow::blue_point());
    EXPECT_NEAR(red[0], 81, 10);
    EXPECT_NEAR(red[1], 90, 10);
    EXPECT_NEAR(red[2], 240, 10);
    EXPECT_NEAR(blue[0], 41, 10);
    EXPECT_NEAR(blue[1], 240, 10);
    EXPECT_NEAR(blue[2], 110, 10);
    expect_orderly_shutdown(CTRL_BREAK_EVENT);
}

// Injected by pylk.exe into wine's desktop, the viewer's input lands in the focused window
// of another process; a key still held when the console closes is let go before pylk ends.
TEST_F(StillDesktop, AViewersMouseAndKeysReachTheFocusedWindow) {
    TestWindow window;
    ASSERT_TRUE(window.handle());
    auto ws = viewer();
    RECT client{};
    ::GetClientRect(window.handle(), &client);
    POINT inside{(client.right - client.left) / 2, (client.bottom - client.top) / 2};
    ::ClientToScreen(window.handle(), &inside);

    ASSERT_TRUE(ws->send_text("m," + std::to_string(inside.x) + "," + std::to_string(inside.y)));
    ASSERT_TRUE(ws->send_text("b,1,1"));
    ASSERT_TRUE(ws->send_text("b,1,0"));
    const auto click = window.wait_for(WM_LBUTTONDOWN, 10s);
    ASSERT_TRUE(click);
    // Where the viewer pointed, give or take the rounding of absolute coordinates.
    const POINT client_point{static_cast<short>(LOWORD(click->l)), static_cast<short>(HIWORD(click->l))};
    POINT expected = inside;
    ::ScreenToClient(window.handle(), &expected);
    EXPECT_NEAR(client_point.x, expected.x, 1);
    EXPECT_NEAR(client_point.y, expected.y, 1);

    ASSERT_TRUE(ws->send_text("k,97,1"));  // the keysym of "a"
    ASSERT_TRUE(ws->send_text("k,97,0"));
    EXPECT_EQ(window.wait_for_characters(1, 10s), u"a");
    // The key-up of "a" may come after its character: once it is in, the key-up looked
    // for below can only be b's.
    ASSERT_TRUE(window.wait_for(WM_KEYUP, 10s));

    window.clear();
    ASSERT_TRUE(ws->send_text("k,98,1"));  // "b", held
    ASSERT_TRUE(window.wait_for(WM_KEYDOWN, 10s));
    expect_orderly_shutdown(CTRL_CLOSE_EVENT);
    const auto released = window.wait_for(WM_KEYUP, 5s);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->w, static_cast<WPARAM>('B'));
}

// Names that are not ASCII in every file route, in a shared folder whose own name is not
// ASCII either: the listing, a file's download, a folder's ZIP and an upload.
class StillDesktopFiles : public StillDesktop {
protected:
    void SetUp() override {
        root_ = dir_.path() / common::path_from_utf8("Geteilt \u00c4");
        std::filesystem::create_directories(root_ / common::path_from_utf8("Ordner \u00c4") /
                                            common::path_from_utf8("\u65e5\u672c"));
        write(root_ / common::path_from_utf8("\u00d6l & \u00dcbel.txt"), "\u00f6lig");
        write(root_ / common::path_from_utf8("Ordner \u00c4") / common::path_from_utf8("Gr\u00fc\u00dfe \u20ac.txt"),
              "gr\u00fc\u00dfe");
        write(root_ / common::path_from_utf8("Ordner \u00c4") / common::path_from_utf8("\u65e5\u672c") / "plain.txt",
              "plain");
        ::GetSystemMetrics(SM_CXSCREEN);
        pylk_ = start_pylk(PYLK_STILL_DESKTOP, {"--files-root=" + common::path_to_utf8(root_)});
        port_ = test_support::listening_port(*pylk_);
        ASSERT_NE(port_, 0) << pylk_->stderr_text();
    }
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    // Percent-encodes the UTF-8 text for a query.
    static std::string query(const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
            else out += fmt::format("%{:02X}", c);
        }
        return out;
    }
    test_support::HttpReply get(const std::string& target) {
        return test_support::http_request(port_, "GET", target, {{"Authorization", "Bearer " + password}});
    }

    test_support::TempDir dir_;
    std::filesystem::path root_;
};

TEST_F(StillDesktopFiles, EveryRouteKeepsNamesThatAreNotAscii) {
    const auto list = get("/files/list?path=");
    ASSERT_EQ(list.status, 200u) << list.body;
    // The parsed listing is kept: a range-for over a member of a temporary reads freed memory.
    const auto listing = nlohmann::json::parse(list.body);
    std::vector<std::string> names;
    for (const auto& entry : listing["entries"]) names.push_back(entry["name"]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Ordner \u00c4", "\u00d6l & \u00dcbel.txt"})) << list.body;
    const auto inner = get("/files/list?path=" + query("Ordner \u00c4"));
    ASSERT_EQ(inner.status, 200u) << inner.body;
    EXPECT_EQ(nlohmann::json::parse(inner.body)["path"], "Ordner \u00c4");

    const auto file = get("/files/download?path=" + query("\u00d6l & \u00dcbel.txt"));
    EXPECT_EQ(file.status, 200u) << file.body;
    EXPECT_EQ(file.body, "\u00f6lig");

    // The ZIP names every entry in UTF-8 and leaves none out (the texts inside are deflated).
    const auto zip = get("/files/download?path=" + query("Ordner \u00c4"));
    ASSERT_EQ(zip.status, 200u) << zip.body;
    for (const std::string name : {"Ordner \u00c4/Gr\u00fc\u00dfe \u20ac.txt", "Ordner \u00c4/\u65e5\u672c/plain.txt"})
        EXPECT_NE(zip.body.find(name), std::string::npos) << name;
    EXPECT_EQ(zip.body.find("_skipped.txt"), std::string::npos) << pylk_->stderr_text();

    const auto upload = test_support::http_request(
        port_, "PUT", "/files/upload?path=" + query("Ordner \u00c4") + "&name=" + query("Stra\u00dfe \u65e5.txt"),
        {{"Authorization", "Bearer " + password}, {"X-Pylk-Upload", "1"}}, "hochgeladen");
    EXPECT_EQ(upload.status, 200u) << upload.body;
    std::ifstream uploaded(
        root_ / common::path_from_utf8("Ordner \u00c4") / common::path_from_utf8("Stra\u00dfe \u65e5.txt"),
        std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(uploaded)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "hochgeladen");
    expect_orderly_shutdown(CTRL_C_EVENT);
}

}  // namespace
