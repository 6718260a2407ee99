// Writing a file so that readers see either the old content or the complete new one.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct AtomicWriteOptions {
    // Permission bits of the new file (applied when the temporary file is created,
    // before any byte is written, so a secret is never readable by others).
    unsigned mode = 0644;
    // Whom the new file belongs to, set before it takes the target's name (a file that a
    // privileged process hands to one user must never be visible under another owner).
    struct Owner {
        std::uint32_t user = 0;
        std::optional<std::uint32_t> group;  // none: the group stays the creator's
    };
    std::optional<Owner> owner{};
    // Windows only: the new file's security descriptor as SDDL ("D:P(A;;FA;;;SY)…"), in
    // place of the one `mode` gives; given before any byte is written. Ignored elsewhere.
    std::string windows_security{};
};

// The outcome of one save. On failure it tells which half failed: writing (everything up
// to a complete, flushed temporary file) or renaming it over the target, with the path
// that step worked on and the OS error, so that callers can word each case themselves.
class [[nodiscard]] AtomicWriteResult {
public:
    enum class Step { none, write, rename };

    AtomicWriteResult() = default;
    AtomicWriteResult(Step step, std::filesystem::path path, int os_error, std::string message)
        : step_(step), path_(std::move(path)), os_error_(os_error), message_(std::move(message)) {}

    bool ok() const { return step_ == Step::none; }
    explicit operator bool() const { return ok(); }
    Step step() const { return step_; }
    // The temporary file for a failed write, the target for a failed rename.
    const std::filesystem::path& path() const { return path_; }
    int os_error() const { return os_error_; }
    // "<what> <path>: <system error text>", for example "rename /x/a.json: Is a directory".
    const std::string& error() const { return message_; }

private:
    Step step_ = Step::none;
    std::filesystem::path path_;
    int os_error_ = 0;
    std::string message_;
};

// Writes `bytes` to a new temporary file beside `path` ("<name>.tmp.<random>", created
// exclusively and never through a link, so two saves never share one), flushes it to disk
// and renames it over `path`. Saves of the same path within this process take turns; saves
// from other processes each rename a complete file, so the last one wins whole. On failure
// the temporary file is removed and `path` is unchanged.
AtomicWriteResult write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                        AtomicWriteOptions options = {});

}  // namespace common
