// What installing a program file asks of the file system beyond std::filesystem: folders
// nobody else may write into, a new file that is never reached through a link, removing a
// file but never a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace nimbra::platform {

// Creates `folder` and every missing parent. A folder created here may be changed by its
// owner only, whatever the process's file-creation mask.
bool create_folders(const std::filesystem::path& folder);

// Whether `folder` is a folder (not a link to one) that belongs to this process's user and
// that neither its group nor others may write into.
bool folder_is_private(const std::filesystem::path& folder);

// A file opened for writing: created when missing, emptied when present, refused when the
// name is a symbolic link. Closed (and, unless finished, left as it is) when destroyed.
class NewFile {
public:
    static std::unique_ptr<NewFile> create(const std::filesystem::path& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool write(std::span<const std::uint8_t> bytes);
    // Makes the file executable by everyone (writable by its owner only) and closes it;
    // false when either fails.
    bool finish_executable();

private:
    // The open file: a descriptor on Linux, a HANDLE on Windows; -1 (also Windows'
    // INVALID_HANDLE_VALUE) once closed.
    static constexpr std::intptr_t closed = -1;
    explicit NewFile(std::intptr_t native) : native_(native) {}
    std::intptr_t native_;
};

// Removes a file; a folder of that name stays (the call fails).
bool remove_file(const std::filesystem::path& path);

// This process's id.
std::uint64_t process_id();

}  // namespace nimbra::platform
