// The files the administrator puts in place for the service: folders and files that nobody
// else may change, and an executable copied so that no other user can slip in between.
#pragma once

#include <filesystem>
#include <string>

namespace nimbra::platform {

// Outcome of a file step: `error` 0 on success, else the system's code (errno, or
// GetLastError's), and `reason` a readable cause ("gehört Benutzer 1000", a system error text).
struct FileStep {
    int error = 0;
    std::string reason;
    explicit operator bool() const { return error == 0; }
};

// Creates `folder` with its missing parents (mode 0755, this process's user; on Windows an
// ACL of its own: SYSTEM and the Administrators change it, users read and run), or accepts
// an existing one that is a real folder (not a link) of the administrator that nobody else
// may write.
FileStep prepare_private_folder(const std::filesystem::path& folder);

// Copies `from` to `to` through a new temporary file beside `to` (created exclusively,
// never through a link, mode 0755), synced and renamed over `to`. On failure `to` is
// unchanged and the temporary file gone.
FileStep copy_executable(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames (replacing the target) and removes a file, with the system's code.
FileStep rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
FileStep remove_plain_file(const std::filesystem::path& path);

}  // namespace nimbra::platform
