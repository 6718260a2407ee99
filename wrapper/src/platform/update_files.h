// What unpacking an update asks of the file system: a package file opened without
// following a link, folders held open while files are created below them (so that a link
// planted on the way cannot redirect a write), and the running executable's folder.
#pragma once

#include "common/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {

// An open descriptor owned by one object and closed with it.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(int fd) : fd_(fd) {}
    OwnedHandle(OwnedHandle&& other) noexcept : fd_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept;
    ~OwnedHandle();

    int get() const { return fd_; }
    int release();
    // Closes now, reporting the system's error.
    common::Result<void> close();

private:
    int fd_ = -1;
};

// A file opened for reading; the last component of its path is never a link.
class PackageFile {
public:
    // Failure: the system's error text as the message.
    static common::Result<PackageFile> open(const std::filesystem::path& path);

    // Reads up to `size` bytes from the current position; 0 at the end.
    common::Result<std::size_t> read(void* into, std::size_t size);
    // The descriptor, for a reader that may take it over (such as zip_fdopen); `release`
    // gives it up once that reader owns it.
    int descriptor() const { return handle_.get(); }
    int release() { return handle_.release(); }

private:
    explicit PackageFile(int fd) : handle_(fd) {}
    OwnedHandle handle_;
};

// A file created for writing below a `Folder`.
class OutputFile {
public:
    common::Result<void> write(const void* data, std::size_t size);
    common::Result<void> close() { return handle_.close(); }

private:
    friend class Folder;
    explicit OutputFile(int fd) : handle_(fd) {}
    OwnedHandle handle_;
};

// A folder held open. Names given to it are single components (no separators); links are
// never followed below it. Errors carry the system's error text as the message.
class Folder {
public:
    // The folder at `path`; a link as its last component is refused.
    static common::Result<Folder> open(const std::filesystem::path& path);

    // The sub-folder `name`, created when missing.
    common::Result<Folder> make_folder(const std::string& name) const;
    // The file `name` created for writing (truncated when it exists; an executable's mode).
    common::Result<OutputFile> create_file(const std::string& name) const;
    // The file `name` created new for writing, readable by this user alone; fails when
    // anything (a link included) already has that name.
    common::Result<OutputFile> create_private_file(const std::string& name) const;
    // Whether `name` is a regular file (a link to one is not).
    bool holds_regular_file(const std::string& name) const;
    // The sub-folder `name` when it is a real folder (not a link), else nothing.
    std::optional<Folder> open_folder(const std::string& name) const;
    // The entries in the order the file system returns them, without "." and ".."; nothing
    // when the listing cannot be opened.
    std::optional<std::vector<std::string>> list() const;

private:
    friend common::Result<Folder> make_private_folder(const std::filesystem::path& path);
    explicit Folder(int fd) : handle_(fd) {}
    int fd() const { return handle_.get(); }
    OwnedHandle handle_;
};

// A new folder at `path`, for this user alone (mode 0700), whose creation must succeed. An
// entry of that name already there is removed first only when it is a real folder (not a
// link) owned by this user, through folder descriptors that never follow a link; anything
// else stays and the creation fails. Missing parents of `path` are made as usual.
common::Result<Folder> make_private_folder(const std::filesystem::path& path);

// Removes the folder at `path` with everything in it, only when it is a real folder of this
// user; links inside are removed, never followed. Whether it is gone afterwards.
bool remove_own_folder(const std::filesystem::path& path);

// The path of the running executable (on Linux from /proc/self/exe).
common::Result<std::filesystem::path> running_executable();
// Puts another answer in place of `running_executable` while it lives (tests).
class ScopedRunningExecutable {
public:
    explicit ScopedRunningExecutable(std::function<common::Result<std::filesystem::path>()> lookup);
    ~ScopedRunningExecutable();
    ScopedRunningExecutable(const ScopedRunningExecutable&) = delete;
    ScopedRunningExecutable& operator=(const ScopedRunningExecutable&) = delete;

private:
    std::function<common::Result<std::filesystem::path>()> previous_;
};

// This process's id in decimal digits.
std::string process_id_text();

// Creates (or truncates) the file at `path` for writing only, never through a link as its
// last component, and writes `content`.
common::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content);

}  // namespace nimbra::platform
