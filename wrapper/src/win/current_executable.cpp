#include "platform/child_process.h"

#include <windows.h>

#include <string>

namespace nimbra::platform {

std::optional<std::filesystem::path> current_executable() {
    // The size is not known beforehand: a path may exceed MAX_PATH (the "\\?\" form).
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;  // longer than any Windows path
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace nimbra::platform
