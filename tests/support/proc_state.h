// Whether a process has ended: from /proc on Linux, from its process object on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace test_support {

#ifdef _WIN32
// Gone: no process has this id, or its process object (kept by a handle someone still
// holds, which also keeps the id from being reused) is signalled.
inline bool process_gone(long pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}
#else
// Gone: its /proc entry is gone (or vanishes while we read it) or it is a zombie that
// nobody of ours reaps.
inline bool process_gone(long pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return true;
    std::string text(buffer, static_cast<std::size_t>(n));
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The sockets a process holds open.
inline std::size_t open_sockets(long pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_error;
        n += std::filesystem::read_symlink(fd.path(), link_error).string().rfind("socket:", 0) == 0;
    }
    return n;
}
#endif

inline bool wait_gone(long pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace test_support
