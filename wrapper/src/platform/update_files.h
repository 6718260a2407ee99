// What unpacking an update asks of the file system: a package file opened without
// following a link, folders held open while files are created below them (so that a link
// planted on the way cannot redirect a write), and the running executable's folder.
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::platform {

// An open file, folder or process owned by one object and closed with it: a descriptor on
// Linux, a HANDLE on Windows; `closed` (-1, also Windows' INVALID_HANDLE_VALUE) when none.
class OwnedHandle {
public:
    static constexpr std::intptr_t closed = -1;

    OwnedHandle() = default;
    explicit OwnedHandle(std::intptr_t native) : native_(native) {}
    OwnedHandle(OwnedHandle&& other) noexcept : native_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            if (is_open()) (void)close_native(native_);
            native_ = other.release();
        }
        return *this;
    }
    ~OwnedHandle() {
        if (is_open()) (void)close_native(native_);
    }

    std::intptr_t get() const { return native_; }
    bool is_open() const { return native_ != closed; }
    std::intptr_t release() { return std::exchange(native_, closed); }
    // Closes now, reporting the system's error.
    common::Result<void> close() { return close_native(release()); }

private:
    // The system's close: close(2) or CloseHandle.
    static common::Result<void> close_native(std::intptr_t native);

    std::intptr_t native_ = closed;
};

// A file opened for reading; the last component of its path is never a link.
class PackageFile {
public:
    // Failure: the system's error text as the message.
    static common::Result<PackageFile> open(const std::filesystem::path& path);

    // Reads up to `size` bytes from the current position; 0 at the end.
    common::Result<std::size_t> read(void* into, std::size_t size);
    // The C runtime's descriptor, for a reader that may take it over (such as zip_fdopen);
    // `release` gives it up once that reader owns it.
    int descriptor() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

    PackageFile(PackageFile&& other) noexcept : fd_(other.release()) {}
    PackageFile& operator=(PackageFile&&) = delete;
    ~PackageFile();

private:
    friend class Folder;
    explicit PackageFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A file created for writing below a `Folder`.
class OutputFile {
public:
    common::Result<void> write(const void* data, std::size_t size);
    common::Result<void> close() { return handle_.close(); }

private:
    friend class Folder;
    explicit OutputFile(std::intptr_t native) : handle_(native) {}
    OwnedHandle handle_;
};

struct NewFolder;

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
    // The file `name` opened for reading, never through a link.
    common::Result<PackageFile> open_package(const std::string& name) const;
    // Whether `name` is a regular file (a link to one is not).
    bool holds_regular_file(const std::string& name) const;
    // Whether `path` still names this very folder (not a link, nor another folder put in its
    // place since it was opened).
    bool is_at(const std::filesystem::path& path) const;
    // The sub-folder `name` when it is a real folder (not a link), else nothing.
    std::optional<Folder> open_folder(const std::string& name) const;
    // The entries in the order the file system returns them, without "." and ".."; nothing
    // when the listing cannot be opened.
    std::optional<std::vector<std::string>> list() const;

private:
    friend common::Result<Folder> make_private_folder(const std::filesystem::path& path);
    friend common::Result<NewFolder> make_unforeseeable_private_folder(const std::filesystem::path& parent,
                                                                       const std::string& prefix);
    Folder(std::intptr_t native, std::filesystem::path path) : handle_(native), path_(std::move(path)) {}
    OwnedHandle handle_;
    // Where it was opened. Linux names everything below it through the descriptor; Windows
    // by this path, which cannot change while the folder is held open without sharing its
    // deletion (no ancestor of an open folder can be renamed either).
    std::filesystem::path path_;
};

// A new folder at `path`, for this user alone (mode 0700), whose creation must succeed. An
// entry of that name already there is removed first only when it is a real folder (not a
// link) owned by this user, through folder descriptors that never follow a link; anything
// else stays and the creation fails. Missing parents of `path` are made as usual.
common::Result<Folder> make_private_folder(const std::filesystem::path& path);

// A new folder below `parent` under a name nobody can foresee: `prefix` and six random
// characters, created exclusively, for this user alone (mode 0700). Missing parents of it
// are made as usual.
struct NewFolder {
    std::filesystem::path path;
    Folder folder;
};
common::Result<NewFolder> make_unforeseeable_private_folder(const std::filesystem::path& parent,
                                                            const std::string& prefix);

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

// What swapping the installed programs asks of the system. Every call goes through this
// interface so that tests can fail any of them the way Windows fails them (a file in use,
// access denied) or end the process at a chosen point. Errors carry the system's error text
// as the message. `real_swap_files` is the system itself.
class SwapFiles {
public:
    // Sees the bytes a copy has written so far after each chunk; a failure it returns ends
    // the copy with that failure.
    using CopyHook = std::function<common::Result<void>(std::uint64_t written)>;

    // A lock that lasts as long as the object (or the process).
    using Lock = OwnedHandle;

    // A started program, watched through a handle of its own (a pidfd on Linux, the
    // process handle on Windows).
    struct Process {
        std::uint64_t pid = 0;
        OwnedHandle watch;
    };

    virtual ~SwapFiles() = default;

    virtual common::Result<std::filesystem::path> executable_path() = 0;
    // Copies `source` into the new file `staged`: never over an existing name nor through a
    // link, an executable's mode, flushed to disk before it returns. A failed copy leaves
    // what it wrote.
    virtual common::Result<void> stage_copy(const std::filesystem::path& source, const std::filesystem::path& staged,
                                            const CopyHook& after_chunk) = 0;
    // Keeps the file at `target` as `backup` before a new file takes the target's place. On
    // Linux a second name: the target still holds it, and the new file is renamed over it.
    // On Windows the file is renamed aside (a running program's file can be renamed, never
    // replaced nor deleted): the target is free until the new file is renamed in.
    virtual common::Result<void> set_aside(const std::filesystem::path& target,
                                           const std::filesystem::path& backup) = 0;
    // Puts `from` in the place of `to` in one step, replacing a file there that no program
    // runs from.
    virtual common::Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Removes a file (or a link, never its target).
    virtual common::Result<void> remove(const std::filesystem::path& file) = 0;
    // Whether anything (a link included) has that name.
    virtual bool exists(const std::filesystem::path& path) = 0;
    // Makes the folder's entries durable.
    virtual common::Result<void> sync_folder(const std::filesystem::path& folder) = 0;
    // A shared lock on the file; others may share it, nobody may hold it alone meanwhile.
    virtual common::Result<Lock> lock_shared(const std::filesystem::path& file) = 0;
    // Whether nobody holds a lock on the file (a missing file counts as free); never waits.
    virtual bool lockable_alone(const std::filesystem::path& file) = 0;
    // Starts `program` with `args` in a session of its own; folder, environment and standard
    // streams are this process's. A program that cannot be executed is this call's failure.
    virtual common::Result<Process> spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& args) = 0;
    // The exit status when the process ended within `limit` (it is reaped then), else nothing.
    virtual std::optional<int> ended_within(Process& process, std::chrono::milliseconds limit) = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // Removes a folder of this user with everything in it, never following links.
    virtual bool remove_folder(const std::filesystem::path& folder) = 0;
};

SwapFiles& real_swap_files();

// Removes the entries of `folder` whose names begin with `prefix` (bytes compared as they
// are) when they are real folders of this user last written before `cut_off`, with
// everything in them, through folder descriptors that never follow a link. Anything else
// stays; failures are skipped.
void remove_stale_own_folders(const std::filesystem::path& folder, std::string_view prefix,
                              std::filesystem::file_time_type cut_off);

}  // namespace nimbra::platform
