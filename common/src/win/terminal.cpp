#include "terminal.h"

#include <windows.h>

namespace common::terminal {

bool prepare_colours(bool standard_output) {
    HANDLE stream = ::GetStdHandle(standard_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (stream == INVALID_HANDLE_VALUE || !stream || !::GetConsoleMode(stream, &mode)) return true;  // a pipe or file
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(stream, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace common::terminal
