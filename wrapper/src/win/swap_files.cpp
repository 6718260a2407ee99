// Swapping the installed programs on Windows.
//
// Windows keeps a running program's file: it can be renamed (the running image goes along
// under the new name) but neither deleted nor replaced by a rename onto it. So a program is
// set aside first (MoveFileExW to "<name>.old") and the staged file renamed in after it;
// between the two renames its name stands empty for a moment, and the next start puts the
// backup back when a swap ended there. Wine renames onto a running program as well: nothing
// here may count on that, or it would pass under wine and fail on Windows. Every rename is
// written through, every staged file flushed before it is renamed in, so that a power cut
// leaves each name holding a whole program or none.
#include "platform/update_files.h"

#include "common/win/process_text.h"
#include "common/win/text.h"
#include "win/plain_file.h"

#include <windows.h>

#include <vector>

namespace nimbra::platform {
namespace {

namespace fs = std::filesystem;

common::Result<void> status(BOOL done) {
    if (!done) return last_error();
    return {};
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The whole file, whatever its size: a lock range beyond the end is allowed.
constexpr DWORD whole_low = MAXDWORD, whole_high = MAXDWORD;

class WindowsSwapFiles final : public SwapFiles {
public:
    common::Result<fs::path> executable_path() override { return running_executable(); }

    common::Result<void> stage_copy(const fs::path& source, const fs::path& staged,
                                    const CopyHook& after_chunk) override {
        auto in = open_plain_file(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        if (!in) return in.error_value();
        // CREATE_NEW fails on any existing name, a link included. The installation folder's
        // DACL is inherited, as it is for the installed programs.
        auto out = open_plain_file(staged, GENERIC_WRITE, 0, CREATE_NEW);
        if (!out) return out.error_value();
        std::vector<char> buffer(64 * 1024);
        std::uint64_t written = 0;
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(native(*in), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
                return last_error();
            if (got == 0) break;
            for (DWORD done = 0; done < got;) {
                DWORD put = 0;
                if (!::WriteFile(native(*out), buffer.data() + done, got - done, &put, nullptr)) return last_error();
                done += put;
                written += put;
            }
            if (after_chunk) {
                auto go_on = after_chunk(written);
                if (!go_on) return go_on;
            }
        }
        if (!::FlushFileBuffers(native(*out))) return last_error();
        return out->close();
    }

    // Renamed aside: the only change Windows allows to a running program's file.
    common::Result<void> set_aside(const fs::path& target, const fs::path& backup) override {
        return status(::MoveFileExW(wide(target).c_str(), wide(backup).c_str(), MOVEFILE_WRITE_THROUGH));
    }

    // Replacing is allowed: the swap renames onto a free name (its target was set aside), the
    // rollback and the next start onto a program that does not run.
    common::Result<void> rename(const fs::path& from, const fs::path& to) override {
        return status(
            ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    }

    common::Result<void> remove(const fs::path& file) override { return status(::DeleteFileW(wide(file).c_str())); }

    bool exists(const fs::path& path) override {
        return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // Windows makes a folder's entries durable with the written-through renames themselves.
    common::Result<void> sync_folder(const fs::path&) override { return {}; }

    common::Result<Lock> lock_shared(const fs::path& file) override {
        // Deletion shared: the program is renamed aside while the lock is held. The handle is
        // not inherited, so the started program does not hold the applying process's lock.
        auto lock = open_plain_file(file, GENERIC_READ, share_all, OPEN_EXISTING);
        if (!lock) return lock.error_value();
        OVERLAPPED whole{};
        if (!::LockFileEx(native(*lock), 0, 0, whole_low, whole_high, &whole)) return last_error();
        return std::move(*lock);
    }

    bool lockable_alone(const fs::path& file) override {
        if (!exists(file)) return true;
        auto probe = open_plain_file(file, GENERIC_READ, share_all, OPEN_EXISTING);
        if (!probe) return false;
        OVERLAPPED whole{};
        if (!::LockFileEx(native(*probe), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, whole_low, whole_high,
                          &whole))
            return false;
        OVERLAPPED again{};
        ::UnlockFileEx(native(*probe), 0, whole_low, whole_high, &again);
        return true;
    }

    // The new version is a window program: no creation flags of its own, this process's
    // folder and environment, and no handle of this process passed on.
    common::Result<Process> spawn(const fs::path& program, const std::vector<std::string>& args) override {
        std::wstring line = common::win::command_line(program.wstring(), args);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info))
            return last_error();
        ::CloseHandle(info.hThread);
        Process process;
        process.pid = info.dwProcessId;
        process.watch = OwnedHandle(reinterpret_cast<std::intptr_t>(info.hProcess));
        return process;
    }

    std::optional<int> ended_within(Process& process, std::chrono::milliseconds limit) override {
        if (!process.watch.is_open()) return std::nullopt;
        if (::WaitForSingleObject(native(process.watch), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(native(process.watch), &code);
        return static_cast<int>(code);
    }

    void pause(std::chrono::milliseconds duration) override { ::Sleep(static_cast<DWORD>(duration.count())); }

    bool remove_folder(const fs::path& folder) override { return remove_own_folder(folder); }
};

}  // namespace

SwapFiles& real_swap_files() {
    static WindowsSwapFiles files;
    return files;
}

}  // namespace nimbra::platform
