// The built programs that stand in for installed ones in the swap tests, and what a test
// asks of an installation folder: which program a file holds, which names are there.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include "support/build_file.h"

namespace swap_probes {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void place(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

inline std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

inline const std::string& old_program() {
    static const std::string bytes = read_file(NIMBRA_SWAP_PROBE_OLD);
    return bytes;
}
inline const std::string& new_program() {
    static const std::string bytes = read_file(NIMBRA_SWAP_PROBE_NEW);
    return bytes;
}

// "old", "new", "absent", or "other" for any other bytes (a partial or mixed file).
inline std::string variant_of(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    if (bytes == old_program()) return "old";
    if (bytes == new_program()) return "new";
    return std::filesystem::exists(std::filesystem::symlink_status(path)) ? "other" : "absent";
}

}  // namespace swap_probes
