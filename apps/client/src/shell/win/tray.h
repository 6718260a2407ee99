// The tray on Windows: one Shell_NotifyIconW icon on the shell's hidden window, its menu,
// its click, and its comeback whenever the taskbar (re)starts. UI thread only.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/shell.h"

namespace nimbra::shell::win {

// The tray calls; Shell_NotifyIconW unless a test watches them.
using TrayNotifier = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;
void set_tray_notifier(TrayNotifier notifier);

// How an elevated shell lets the taskbar's messages through to its tray window (they come
// from a lower integrity level): ChangeWindowMessageFilterEx unless a test watches.
using MessageFilter = std::function<BOOL(HWND window, UINT message)>;
void set_message_filter(MessageFilter filter);

// The message the tray icon reports its mouse events with, to the tray window.
inline constexpr UINT tray_callback_message = WM_APP + 2;
// The first command id of the tray menu's items (in their order).
inline constexpr UINT tray_first_command = 100;

class Tray {
public:
    // A menu item was chosen (or the icon clicked, for the item it stands for).
    using ItemChosen = std::function<void(std::string_view item)>;

    explicit Tray(ItemChosen chosen) : chosen_(std::move(chosen)) {}
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The hidden top-level window whose messages the tray gets (only top-level windows hear
    // the taskbar's "TaskbarCreated" broadcast). An elevated shell lets the taskbar's
    // messages through to it.
    void attach(HWND window, bool elevated);
    // Shows the icon with the spec's menu; `make_icon` gives the icon (called once).
    common::Result<void> create(const TraySpec& spec, const std::function<HICON()>& make_icon);
    void set_tooltip(std::string tooltip);
    // Takes the icon out of the taskbar (the end of the shell).
    void remove();
    // Handles one of the tray's messages of the hidden window; false for any other.
    bool message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

private:
    bool notify(DWORD message);
    // Shows the icon of the made tray; until that works, tries again every few seconds.
    void show_icon();

    ItemChosen chosen_;
    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;
    TraySpec spec_;
    std::string tooltip_;
    bool made_ = false;   // create succeeded: the icon belongs in the taskbar
    bool added_ = false;  // and the taskbar has it
    bool retrying_ = false;
    HICON icon_ = nullptr;
};

}  // namespace nimbra::shell::win
