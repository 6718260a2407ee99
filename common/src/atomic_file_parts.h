// What the platform sides of write_file_atomically share.
#pragma once

#include <filesystem>
#include <mutex>

namespace common::atomic_file_parts {

// A fresh name beside `path` that nobody can predict ("<name>.tmp.<random>"), so no one
// can prepare a file or a link under it beforehand.
std::filesystem::path temporary_name(const std::filesystem::path& path);

// One lock per target path (hashed onto a fixed set, so no table grows): two threads that
// save the same file take turns, and the later save is the one that stays.
std::mutex& lock_for(const std::filesystem::path& path);

// How often a temporary name that is taken by chance is drawn again.
inline constexpr int name_attempts = 8;

}  // namespace common::atomic_file_parts
