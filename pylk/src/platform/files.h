// What the shared folder asks of the file system. Names are the system's bytes; paths
// reach the system through std::filesystem::path.
#pragma once

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylk::platform {

enum class FileKind { regular, folder, link, other };

struct FileInfo {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;  // since 1970-01-01 UTC; negative before it
};

// Whether `c` separates the components of a path a viewer sends: "/", and on Windows also
// the backslash.
bool path_separator(char c);

// Whether the file system takes `name` (UTF-8, one component) as a plain name of a file in
// the folder it is joined to. Windows gives some names another meaning: a drive ("C:x"), a
// stream of another file ("a.txt:s"), a device ("CON", "nul.txt", "COM1"), or a name whose
// trailing dots and blanks it drops; those are refused there. Everywhere else every name is
// plain.
bool plain_name(std::string_view name);

// An open file, closed when dropped.
class OpenFile {
public:
    virtual ~OpenFile() = default;
    // Up to `size` bytes; 0 at the end. An interrupted read is retried.
    virtual common::Result<std::size_t> read(void* data, std::size_t size) = 0;
    // All of the bytes, or the system's description of the failure.
    virtual common::Result<void> write_all(const void* data, std::size_t size) = 0;
    // Closes now; a failure to write back shows up here.
    virtual common::Result<void> close() = 0;
};

struct OpenedForReading {
    std::unique_ptr<OpenFile> file;
    FileInfo info;  // of the open file: a special file is never read from
};

// Opens for reading without following a link in the last component and without
// waiting on a FIFO or device, then reads the open file's metadata.
common::Result<OpenedForReading> open_for_reading(const std::filesystem::path& path);

// Creates a new file for writing; fails when anything of that name exists (a dangling
// link included).
common::Result<std::unique_ptr<OpenFile>> create_new_file(const std::filesystem::path& path);

// Metadata, following links (`follow`) or of the entry itself.
std::optional<FileInfo> file_info(const std::filesystem::path& path, bool follow);

// Creates one folder (not its parents): true when made, false when something of that
// name exists already.
common::Result<bool> make_folder(const std::filesystem::path& path);

// Moves a file to a name that must be free: true when moved, false when the name is
// taken (nothing is ever replaced).
common::Result<bool> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The road taken where the file system refuses an atomic no-replace rename: a hard
// link (which never replaces), then removing the old name.
common::Result<bool> move_no_replace_by_link(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; the result is ignored by callers that only tidy up.
bool remove_file(const std::filesystem::path& path);

// The names in a folder (without "." and ".."), in the system's order; an error while
// reading ends the list quietly.
common::Result<std::vector<std::string>> folder_names(const std::filesystem::path& folder);

// This process's id, for names that must differ between processes.
std::uint64_t process_id();

}  // namespace pylk::platform
