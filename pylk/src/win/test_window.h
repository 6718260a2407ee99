// A top-level window of the test's own that takes the focus and records the mouse, wheel,
// key and character messages that reach it: where injected input is seen under wine.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pylk::win::testing {

struct Seen {
    UINT message;
    WPARAM w;
    LPARAM l;
};

// A top-level window on a thread of its own with its message loop; every mouse, wheel,
// key and character message is kept (and not passed on: Alt never opens a menu).
class TestWindow {
public:
    TestWindow() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return window_ != nullptr || failed_; });
    }
    ~TestWindow() {
        if (window_) ::PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    HWND handle() const { return window_; }

    // Waits until a message of this kind came; its first occurrence.
    std::optional<Seen> wait_for(UINT message, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return wait_until([&](const Seen& s) { return s.message == message; }, timeout);
    }
    // Waits until this character came.
    std::optional<Seen> wait_for_character(char16_t ch, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return wait_until([&](const Seen& s) { return s.message == WM_CHAR && s.w == ch; }, timeout);
    }
    std::u16string characters() {
        std::lock_guard lock(mutex_);
        std::u16string out;
        for (const auto& s : seen_)
            if (s.message == WM_CHAR) out.push_back(static_cast<char16_t>(s.w));
        return out;
    }
    std::u16string wait_for_characters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (characters().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return characters();
    }
    // Every message kept, in order.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    template <typename Match>
    std::optional<Seen> wait_until(Match match, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::optional<Seen> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& s : seen_)
                if (match(s)) return (found = s), true;
            return false;
        });
        return found;
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<TestWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_LBUTTONDOWN:
            case WM_LBUTTONUP:
            case WM_RBUTTONDOWN:
            case WM_MOUSEWHEEL:
            case WM_MOUSEHWHEEL:
            case WM_KEYDOWN:
            case WM_KEYUP:
            case WM_CHAR:
            // With Alt down keys and characters come as system messages; a dead key as its accent.
            case WM_SYSKEYDOWN:
            case WM_SYSKEYUP:
            case WM_SYSCHAR:
            case WM_DEADCHAR:
            case WM_SYSDEADCHAR:
                if (self) {
                    {
                        std::lock_guard lock(self->mutex_);
                        self->seen_.push_back({message, w, l});
                    }
                    self->changed_.notify_all();
                }
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcW(window, message, w, l);
        }
    }

    void run() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = procedure;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"PylkInputTestWindow";
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        ::RegisterClassW(&wc);
        HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"input test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100,
                                        400, 300, nullptr, nullptr, wc.hInstance, nullptr);
        {
            std::lock_guard lock(mutex_);
            if (window) {
                ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
                ::SetForegroundWindow(window);
                ::SetFocus(window);
                window_ = window;
            } else {
                failed_ = true;
            }
        }
        changed_.notify_all();
        MSG msg;
        while (window && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    HWND window_ = nullptr;
    bool failed_ = false;
    std::vector<Seen> seen_;
};

}  // namespace pylk::win::testing
