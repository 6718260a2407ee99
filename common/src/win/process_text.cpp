#include "common/win/process_text.h"

#include "common/win/text.h"

#include <windows.h>

#include <cwchar>
#include <map>

namespace common::win {
namespace {

// The order Windows keeps its own blocks in: by name, ignoring case.
struct NameOrder {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                      TRUE) == CSTR_LESS_THAN;
    }
};

}  // namespace

std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes double only in front of a quote; elsewhere they stand for themselves.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args) {
    std::wstring line = quote_argument(program);
    for (const auto& arg : args) line += L" " + quote_argument(widen(arg));
    return line;
}

std::wstring environment_block(const EnvironmentChanges& changes) {
    std::map<std::wstring, std::wstring, NameOrder> env;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            const std::wstring_view entry = p;
            // "=C:=C:\x": a per-drive folder's name starts with '=' and keeps it.
            const auto eq = entry.find(L'=', 1);
            if (eq != std::wstring_view::npos) env[std::wstring(entry.substr(0, eq))] = entry.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        const std::wstring wide_name = widen(name);
        // Erase first: an assignment would keep the old spelling of the name.
        env.erase(wide_name);
        if (value) env.emplace(wide_name, widen(*value));
    }
    std::wstring out;
    for (const auto& [name, value] : env) {
        out += name;
        out += L'=';
        out += value;
        out += L'\0';
    }
    // An empty environment still needs two zeros.
    if (out.empty()) out += L'\0';
    out += L'\0';
    return out;
}

}  // namespace common::win
