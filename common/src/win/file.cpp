#include "common/file.h"

#include "common/win/text.h"

#include <windows.h>

namespace common {

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    // Others may read and replace the file meanwhile (a save renames over it).
    HANDLE file = ::CreateFileW(win::extended_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return make_error(win::error_text(::GetLastError()));
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            ::CloseHandle(file);
            return make_error(win::error_text(err));
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    ::CloseHandle(file);
    return out;
}

}  // namespace common
