#include "common/path_text.h"

#include "common/arguments.h"

#include "common/win/text.h"

#include <windows.h>
#include <shellapi.h>

namespace common {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(win::widen(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return out;
    for (int i = 1; i < count; ++i) out.push_back(win::narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

}  // namespace common
