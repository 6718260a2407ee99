// Manual-reset events as Win32 event objects, so one wait can take several at once.
#include "platform/event.h"

#include "common/win/text.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace pylk::platform {
namespace {

class WindowsEvent final : public Event {
public:
    explicit WindowsEvent(HANDLE handle) : handle_(handle) {}
    ~WindowsEvent() override { ::CloseHandle(handle_); }

    void set() override { ::SetEvent(handle_); }
    void reset() override { ::ResetEvent(handle_); }
    bool is_set() const override { return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

common::Result<std::shared_ptr<Event>> create_event() {
    HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!handle) return common::make_error(common::win::error_text(::GetLastError()));
    return std::shared_ptr<Event>(std::make_shared<WindowsEvent>(handle));
}

std::optional<std::size_t> wait_any(std::span<Event* const> events, std::chrono::milliseconds timeout) {
    if (events.empty() || events.size() > MAXIMUM_WAIT_OBJECTS) return std::nullopt;
    std::vector<HANDLE> handles;
    handles.reserve(events.size());
    for (Event* e : events) handles.push_back(static_cast<WindowsEvent*>(e)->handle());
    // INFINITE is one value below DWORD's top: longer waits are cut to the longest finite one.
    const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
    const DWORD r =
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, static_cast<DWORD>(ms));
    if (r < WAIT_OBJECT_0 + handles.size()) return static_cast<std::size_t>(r - WAIT_OBJECT_0);
    return std::nullopt;
}

}  // namespace pylk::platform
