// The Windows clipboard. Writing needs an owner window (a clipboard opened without one
// cannot take data after it was emptied): a message-only window on a thread of its own,
// which also answers the clipboard's messages for as long as the object lives.
#include "platform/clipboard.h"

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace pylk::platform {
namespace {

class WindowsClipboard final : public Clipboard {
public:
    WindowsClipboard() : png_format_(::RegisterClipboardFormatW(L"PNG")) {
        owner_thread_ = std::thread([this] { run_owner(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return started_; });
    }

    ~WindowsClipboard() override {
        if (owner_) ::PostMessageW(owner_, WM_CLOSE, 0, 0);
        owner_thread_.join();
    }

    std::uint32_t sequence_number() override { return ::GetClipboardSequenceNumber(); }

    bool open() override { return owner_ && ::OpenClipboard(owner_); }
    void close() override { ::CloseClipboard(); }

    bool has(ClipFormat format) override {
        const UINT id = format_id(format);
        return id && ::IsClipboardFormatAvailable(id);
    }

    std::optional<std::vector<std::uint8_t>> get(ClipFormat format) override {
        const UINT id = format_id(format);
        HANDLE data = id ? ::GetClipboardData(id) : nullptr;
        if (!data) return std::nullopt;
        const SIZE_T size = ::GlobalSize(data);
        const void* bytes = ::GlobalLock(data);
        if (!bytes) return std::nullopt;
        std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(bytes),
                                      static_cast<const std::uint8_t*>(bytes) + size);
        ::GlobalUnlock(data);
        return out;
    }

    bool empty() override { return ::EmptyClipboard() != 0; }

    bool set(ClipFormat format, std::vector<std::uint8_t> bytes) override {
        const UINT id = format_id(format);
        if (!id) return false;
        HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
        if (!memory) return false;
        void* target = ::GlobalLock(memory);
        if (!target) {
            ::GlobalFree(memory);
            return false;
        }
        if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
        ::GlobalUnlock(memory);
        // The system owns the memory once it took it; until then it is ours to free.
        if (!::SetClipboardData(id, memory)) {
            ::GlobalFree(memory);
            return false;
        }
        return true;
    }

private:
    UINT format_id(ClipFormat format) const {
        switch (format) {
            case ClipFormat::text:
                return CF_UNICODETEXT;
            case ClipFormat::png:
                return png_format_;
            case ClipFormat::dib:
                return CF_DIB;
        }
        return 0;
    }

    void run_owner() {
        HWND window = ::CreateWindowExW(0, L"STATIC", L"pylk clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        ::GetModuleHandleW(nullptr), nullptr);
        {
            std::lock_guard lock(mutex_);
            owner_ = window;
            started_ = true;
        }
        ready_.notify_all();
        if (!window) return;
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_CLOSE && msg.hwnd == window) {
                ::DestroyWindow(window);
                break;
            }
            ::DispatchMessageW(&msg);
        }
    }

    const UINT png_format_;
    std::thread owner_thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    HWND owner_ = nullptr;
};

}  // namespace

std::shared_ptr<Clipboard> create_clipboard() { return std::make_shared<WindowsClipboard>(); }

}  // namespace pylk::platform
