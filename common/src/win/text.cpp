#include "common/win/text.h"

#include <windows.h>

#include <cstdio>

namespace common::win {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = static_cast<int>(utf16.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring extended_path(const std::filesystem::path& path) {
    std::wstring native = path.native();
    for (auto& c : native)
        if (c == L'/') c = L'\\';
    if (native.starts_with(LR"(\\?\)") || native.starts_with(LR"(\\.\)")) return native;
    std::error_code ec;
    const std::filesystem::path full = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec) return native;
    // Only a normalised path may take the prefix: "\\?\" switches off the handling of
    // "." and "..".
    std::wstring normal = full.lexically_normal().native();
    for (auto& c : normal)
        if (c == L'/') c = L'\\';
    if (normal.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + normal.substr(2);
    return LR"(\\?\)" + normal;
}

namespace {

// The system's own text for a code, without the trailing line break and full stop.
std::string system_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    auto format = [&](DWORD language) {
        return ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
            language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    };
    DWORD n = format(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (n == 0) n = format(0);  // a system without English texts: its own language
    std::string text;
    if (n > 0 && buffer) text = narrow(std::wstring_view(buffer, n));
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

}  // namespace

std::string error_text(unsigned long code) {
    std::string text = system_message(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::string hresult_text(long hr) {
    char code[32];
    std::snprintf(code, sizeof code, "HRESULT(%08lX)", static_cast<unsigned long>(hr));
    const std::string text = system_message(static_cast<unsigned long>(hr));
    return text.empty() ? std::string(code) : text + ". " + code;
}

}  // namespace common::win
