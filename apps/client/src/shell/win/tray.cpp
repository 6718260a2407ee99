#include "shell/win/tray.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "common/log.h"
#include "common/win/text.h"

namespace nimbra::shell::win {
namespace {

auto tray_log() { return common::log::get("nimbra_support::shell"); }

constexpr UINT_PTR retry_timer = 1;
constexpr UINT retry_interval_ms = 3000;

std::mutex tray_hooks_mutex;
TrayNotifier tray_notifier;
MessageFilter message_filter;

BOOL notify_tray(DWORD message, NOTIFYICONDATAW* data) {
    TrayNotifier notifier;
    {
        std::lock_guard lock(tray_hooks_mutex);
        notifier = tray_notifier;
    }
    return notifier ? notifier(message, data) : ::Shell_NotifyIconW(message, data);
}

BOOL allow_message(HWND window, UINT message) {
    MessageFilter filter;
    {
        std::lock_guard lock(tray_hooks_mutex);
        filter = message_filter;
    }
    return filter ? filter(window, message) : ::ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr);
}

}  // namespace

void set_tray_notifier(TrayNotifier notifier) {
    std::lock_guard lock(tray_hooks_mutex);
    tray_notifier = std::move(notifier);
}

void set_message_filter(MessageFilter filter) {
    std::lock_guard lock(tray_hooks_mutex);
    message_filter = std::move(filter);
}

Tray::~Tray() {
    if (icon_) ::DestroyIcon(icon_);
}

void Tray::attach(HWND window, bool elevated) {
    window_ = window;
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    if (!elevated) return;
    // The taskbar runs at the user's integrity level, below an elevated window's, and the
    // system drops its messages to us unless let through: its restart broadcast (the icon
    // would not come back) and the icon's mouse events (the icon would not answer).
    for (UINT message : {taskbar_created_, tray_callback_message}) {
        if (message != 0 && !allow_message(window, message))
            tray_log()->warn("the taskbar's message {} cannot reach the elevated window: {}", message,
                             common::win::error_text(::GetLastError()));
    }
}

common::Result<void> Tray::create(const TraySpec& spec, const std::function<HICON()>& make_icon) {
    if (made_) return common::make_error("the tray exists already");
    if (!window_) return common::make_error("the tray has no window");
    spec_ = spec;
    tooltip_ = spec.tooltip;
    if (!icon_) icon_ = make_icon();
    made_ = true;
    show_icon();
    return {};
}

void Tray::set_tooltip(std::string tooltip) {
    tooltip_ = std::move(tooltip);
    if (added_) notify(NIM_MODIFY);
}

void Tray::remove() {
    if (added_) notify(NIM_DELETE);
}

bool Tray::message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created_ && taskbar_created_ != 0) {
        // The taskbar (Explorer) started or restarted and forgot every icon.
        added_ = false;
        if (made_) show_icon();
        return true;
    }
    if (message == WM_TIMER && wparam == retry_timer) {
        show_icon();
        return true;
    }
    if (message == tray_callback_message) {
        switch (LOWORD(lparam)) {
            case WM_LBUTTONUP:
                if (!spec_.activate_item.empty() && chosen_) chosen_(spec_.activate_item);
                return true;
            case WM_RBUTTONUP:
            case WM_CONTEXTMENU: {
                HMENU menu = ::CreatePopupMenu();
                for (std::size_t i = 0; i < spec_.items.size(); ++i)
                    ::AppendMenuW(menu, MF_STRING, tray_first_command + i,
                                  common::win::widen(spec_.items[i].label).c_str());
                POINT at{};
                ::GetCursorPos(&at);
                // The menu closes when the user clicks elsewhere only if our window is in front.
                ::SetForegroundWindow(hwnd);
                ::TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
                ::PostMessageW(hwnd, WM_NULL, 0, 0);
                ::DestroyMenu(menu);
                return true;
            }
            default:
                return true;
        }
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
        UINT id = LOWORD(wparam);
        if (id >= tray_first_command && id < tray_first_command + spec_.items.size() && chosen_)
            chosen_(spec_.items[id - tray_first_command].id);
        return true;
    }
    return false;
}

bool Tray::notify(DWORD message) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = 1;
    if (message != NIM_DELETE) {
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = tray_callback_message;
        data.hIcon = icon_ ? icon_ : ::LoadIconW(nullptr, IDI_APPLICATION);
        std::wstring tip = common::win::widen(tooltip_);
        // The tip holds 127 characters and its end.
        if (tip.size() >= std::size(data.szTip)) tip.resize(std::size(data.szTip) - 1);
        std::copy(tip.begin(), tip.end(), data.szTip);
    }
    return notify_tray(message, &data) != FALSE;
}

void Tray::show_icon() {
    if (added_) return;
    // Shell_NotifyIconW also fails when the taskbar answers too late, having added the icon
    // all the same: then the icon takes the update.
    if (notify(NIM_ADD) || notify(NIM_MODIFY)) {
        added_ = true;
        if (retrying_) {
            ::KillTimer(window_, retry_timer);
            retrying_ = false;
            tray_log()->info("the tray icon is shown now");
        }
        return;
    }
    // No taskbar yet (a window started at logon comes before it) or none that takes icons:
    // the window works without the icon, and the icon comes when the taskbar does.
    if (retrying_) return;
    tray_log()->warn("the taskbar does not take the tray icon yet ({}); trying again every {} s",
                     common::win::error_text(::GetLastError()), retry_interval_ms / 1000);
    retrying_ = ::SetTimer(window_, retry_timer, retry_interval_ms, nullptr) != 0;
}

}  // namespace nimbra::shell::win
