// A helper of the tests: waits for a message box with the given title (of any process of
// this wine prefix), prints its text as UTF-8 and presses its OK button, as a user would.
// Exit code 0 when it found one, 1 when none came within the minute.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK match_box(HWND hwnd, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    wchar_t cls[64]{}, title[256]{};
    ::GetClassNameW(hwnd, cls, 64);
    ::GetWindowTextW(hwnd, title, 256);
    if (std::wstring(cls) == L"#32770" && search->title == title && ::IsWindowVisible(hwnd)) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK print_static(HWND hwnd, LPARAM) {
    wchar_t cls[64]{};
    ::GetClassNameW(hwnd, cls, 64);
    if (std::wstring(cls) != L"Static") return TRUE;
    int length = ::GetWindowTextLengthW(hwnd);
    if (length <= 0) return TRUE;
    std::wstring text(std::size_t(length) + 1, L'\0');
    text.resize(std::size_t(::GetWindowTextW(hwnd, text.data(), length + 1)));
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(std::size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(), size, nullptr, nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: message_box_closer TITLE\n");
        return 2;
    }
    Search search{argv[1]};
    for (int i = 0; i < 600 && !search.found; ++i) {
        ::EnumWindows(match_box, reinterpret_cast<LPARAM>(&search));
        if (!search.found) ::Sleep(100);
    }
    if (!search.found) return 1;
    ::EnumChildWindows(search.found, print_static, 0);
    std::fflush(stdout);
    ::PostMessageW(search.found, WM_COMMAND, IDOK, 0);
    return 0;
}
