// The per-monitor calls come from user32 and shcore when this Windows has them (they are
// looked up, not linked): older systems and wine lack some of them.
#include "shell/win/dpi.h"

#include <shellscalingapi.h>

namespace nimbra::shell::win {

void become_dpi_aware() {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    auto set_context = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    if (set_context && (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                        set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)))
        return;
    if (HMODULE shcore = ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        using SetAwareness = HRESULT(WINAPI*)(PROCESS_DPI_AWARENESS);
        auto set_awareness =
            reinterpret_cast<SetAwareness>(reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness")));
        if (set_awareness && SUCCEEDED(set_awareness(PROCESS_PER_MONITOR_DPI_AWARE))) return;
    }
    ::SetProcessDPIAware();
}

UINT dpi_of_window(HWND hwnd) {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    using GetDpi = UINT(WINAPI*)(HWND);
    auto get_dpi = reinterpret_cast<GetDpi>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")));
    UINT dpi = get_dpi && hwnd ? get_dpi(hwnd) : 0;
    if (dpi == 0) {
        HDC dc = ::GetDC(nullptr);
        dpi = UINT(::GetDeviceCaps(dc, LOGPIXELSX));
        ::ReleaseDC(nullptr, dc);
    }
    return dpi ? dpi : 96;
}

UINT dpi_of_point(POINT p) {
    HMONITOR monitor = ::MonitorFromPoint(p, MONITOR_DEFAULTTOPRIMARY);
    UINT x = 0, y = 0;
    if (HMODULE shcore = ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        using GetDpi = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
        auto get_dpi = reinterpret_cast<GetDpi>(reinterpret_cast<void*>(::GetProcAddress(shcore, "GetDpiForMonitor")));
        if (get_dpi && SUCCEEDED(get_dpi(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x) return x;
    }
    return dpi_of_window(nullptr);
}

}  // namespace nimbra::shell::win
