// The shell on Windows: a Win32 window per described window with the page in Microsoft Edge
// WebView2, and a Shell_NotifyIconW tray. What a test may replace or needs to know.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "shell/win/tray.h"  // the tray's seams and messages, for the tests

namespace nimbra::shell::win {

// The class name of the window "main" and of the shell's hidden tray window.
inline constexpr wchar_t window_class[] = L"NimbraSupportWindow";
inline constexpr wchar_t tray_window_class[] = L"NimbraSupportTray";

// How the shell tells the user that it cannot show its window (before it exits with 1):
// a message box unless a test takes the text.
using MessagePresenter = std::function<void(const std::wstring& title, const std::wstring& text)>;
void set_message_presenter(MessagePresenter presenter);

// The texts the user sees when the window cannot be shown.
std::wstring message_title();
std::wstring no_runtime_text();
std::wstring runtime_failed_text(long hr);
std::wstring user_data_folder_text(const std::wstring& folder, const std::wstring& reason);
std::wstring runtime_crashed_text();

}  // namespace nimbra::shell::win
