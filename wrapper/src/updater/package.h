// Turning a verified update package into the place the new executables are taken from,
// and proving beforehand that the installation folder accepts new files.
#pragma once

#include "common/result.h"
#include "platform/update_files.h"

#include <filesystem>
#include <string_view>

namespace nimbra::updater {

// The two programs a ZIP package must hold side by side.
inline constexpr std::string_view client_executable_name = "Nimbra Support.exe";
inline constexpr std::string_view server_executable_name = "pylk.exe";

// An executable package (extension "exe" in any letter case) is checked and returned as it
// is. Any other package is read as a ZIP archive into `extraction_dir` (an existing, empty
// folder), and the result is the folder that holds both programs as regular files: the
// extraction folder itself, else its first immediate sub-folder that does. Entries are
// written only inside the extraction folder: names that leave it, absolute names, drive
// and share prefixes, and link or special-file entries are refused with "Unsicherer Pfad
// im Update-Archiv blockiert". Nothing is cleaned up after a failure. Blocks while it
// reads and writes.
common::Result<std::filesystem::path> extract_update_package(const std::filesystem::path& package,
                                                             const std::filesystem::path& extraction_dir);
// The same for the package in a folder held open (the file that was verified there) into a
// folder held open: neither folder is looked up again by its path, which another account
// may have changed meanwhile. The paths only give the package's name and kind and name the
// result.
common::Result<std::filesystem::path> extract_update_package(const platform::Folder& package_folder,
                                                             const std::filesystem::path& package_path,
                                                             const platform::Folder& extraction_dir,
                                                             const std::filesystem::path& extraction_path);

// The folder of the running executable, once a probe file
// (".nimbra-update-probe-" + process id, content "ok") could be written into it and was
// removed again; otherwise the message that tells the user what to do.
common::Result<std::filesystem::path> check_install_dir_writable();

// Whether an archive entry's name may be written below the extraction folder: no NUL, no
// drive, share or device prefix, not rooted, and no ".." that climbs above the start.
bool is_safe_entry_name(std::string_view name);

}  // namespace nimbra::updater
