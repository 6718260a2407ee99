#include "common/atomic_file.h"

#include "atomic_file_parts.h"
#include "common/path_text.h"
#include "common/win/security.h"
#include "common/win/text.h"

#include <windows.h>

#include <string>

namespace common {
namespace {

// About a second of retries in all (see the replace below).
constexpr int rename_attempts = 50;

}  // namespace

AtomicWriteResult write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                        AtomicWriteOptions options) {
    using Step = AtomicWriteResult::Step;
    auto failure = [](Step step, std::string_view what, const std::filesystem::path& named, DWORD err) {
        return AtomicWriteResult(step, named, static_cast<int>(err),
                                 std::string(what) + " " + path_to_utf8(named) + ": " + win::error_text(err));
    };
    if (options.owner) return failure(Step::write, "chown", path, ERROR_NOT_SUPPORTED);

    // A file that only its owner may read (no permission bits for group and others) gets a
    // protected ACL of its own; a caller's own descriptor goes before that.
    const bool private_file = (options.mode & 077) == 0 && options.windows_security.empty();
    win::OwnerOnlySecurity security;
    if (private_file && !security.ok()) return failure(Step::write, "secure", path, ::GetLastError());
    win::DescriptorFromSddl given(options.windows_security);
    if (!options.windows_security.empty() && !given.ok()) return failure(Step::write, "secure", path, ::GetLastError());
    SECURITY_ATTRIBUTES* attributes = private_file ? security.attributes() : given.attributes();

    std::lock_guard turn(atomic_file_parts::lock_for(path));
    std::filesystem::path tmp;
    HANDLE file = INVALID_HANDLE_VALUE;
    // CREATE_NEW: never write into a file or through a link that someone else planted; a
    // name taken by chance is simply drawn again.
    for (int attempt = 0; attempt < atomic_file_parts::name_attempts; ++attempt) {
        tmp = atomic_file_parts::temporary_name(path);
        file = ::CreateFileW(win::extended_path(tmp).c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) return failure(Step::write, "create", tmp, ::GetLastError());

    auto fail = [&](Step step, std::string_view what, const std::filesystem::path& named, DWORD err) {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        ::DeleteFileW(win::extended_path(tmp).c_str());
        return failure(step, what, named, err);
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file, p, chunk, &written, nullptr)) return fail(Step::write, "write", tmp, ::GetLastError());
        p += written;
        left -= written;
    }
    if (!::FlushFileBuffers(file)) return fail(Step::write, "flush", tmp, ::GetLastError());
    const BOOL closed = ::CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!closed) return fail(Step::write, "close", tmp, ::GetLastError());
    // The replace is one step for readers; WRITE_THROUGH returns once it is on disk. A
    // reader that holds the target open without FILE_SHARE_DELETE (a virus scanner, an
    // indexer, another program reading it) refuses the replace for as long as it reads:
    // try again for a while before giving up.
    const std::wstring from = win::extended_path(tmp), to = win::extended_path(path);
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD err = ::GetLastError();
        // A folder or a read-only file under the name refuses for good.
        const DWORD target = ::GetFileAttributesW(to.c_str());
        const bool lasting =
            target != INVALID_FILE_ATTRIBUTES && (target & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
        const bool held =
            !lasting && (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION);
        if (!held || attempt >= rename_attempts) return fail(Step::rename, "rename", path, err);
        ::Sleep(static_cast<DWORD>(attempt < 10 ? 1 + attempt : 20));
    }
}

}  // namespace common
