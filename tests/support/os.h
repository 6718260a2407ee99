// What tests ask of the system they run on, alike on every system: whether it is wine, the
// system's own words for a failure, the names of this process's threads, symbolic links, and
// whether a secret's file is the current user's alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace test_support {

// True for a Windows program running under wine, for the few checks wine cannot answer as
// Windows does (each skip names the call).
bool under_wine();

// Failures whose text the programs pass on from the system.
enum class Failure {
    not_found,      // opening a file that does not exist
    is_a_folder,    // opening a folder to read it as a file
    not_a_folder,   // making a folder below a file
    not_a_program,  // starting a file that holds text, not a program
};
// The system's text for the failure, as the programs' own file calls report it ("No such
// file or directory" on Linux; Windows and wine have words of their own).
std::string failure_text(Failure failure);

// Why this program cannot run the Linux programs some checks use (ffmpeg, python3, unzip,
// bsdtar), or nothing when it can.
std::optional<std::string> linux_tools_unavailable();

// The names this process's threads carry now.
std::set<std::string> thread_names();

// Why this system cannot make symbolic links here, or nothing when it can.
std::optional<std::string> symlinks_unavailable();
// Makes `link` a symbolic link to `target` (to a folder when `target` is one); throws
// std::runtime_error when the system refuses.
void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// What lets anyone but the current user open `path`, as text for the test's message; empty
// when nothing does. On Linux a file must have mode 0600 and a folder 0700; on Windows the
// DACL may grant the user and SYSTEM alone, with nothing inherited from the folder above.
std::string access_beyond_owner(const std::filesystem::path& path);

// Lets everyone change `path` from now on: on Windows a DACL that grants Everyone full
// control (under wine, which keeps no DACL, the mode bits that show it); on Linux mode 0777.
// Throws std::runtime_error when the system refuses.
void open_to_everyone(const std::filesystem::path& path);

// Sets the last-write time of a file or a folder (libstdc++ cannot set a folder's on Windows).
void set_write_time(const std::filesystem::path& path, std::filesystem::file_time_type time);

// How many files, folders and other objects this process holds open: its descriptors on
// Linux, its handles in the system's handle table on Windows (wine's GetProcessHandleCount
// always says 0).
std::size_t open_handle_count();

}  // namespace test_support
