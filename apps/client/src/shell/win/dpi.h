// The window's sizes in the pixels of its monitor: a window is described in logical pixels
// (96 to the inch), and each monitor has a DPI of its own.
#pragma once

#include <windows.h>

namespace nimbra::shell::win {

// Per-monitor DPI awareness, with the fallbacks for systems (and wine) that refuse the
// newest form: the window's pixel sizes follow the monitor it is on.
void become_dpi_aware();

// The DPI of the monitor the window is on; the screen's without a window.
UINT dpi_of_window(HWND hwnd);
// The DPI of the monitor at `p` (the primary one if none is there).
UINT dpi_of_point(POINT p);

// Logical pixels in the pixels of `dpi`.
inline int scale(double logical, UINT dpi) { return int(logical * dpi / 96.0 + 0.5); }

}  // namespace nimbra::shell::win
