// The rules every file endpoint shares: error replies, turning the browser's relative
// path into a path inside the shared root, download headers and upload names.
#pragma once

#include "files/files_config.h"
#include "http/http.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pylk::files {

http::Response json_error(unsigned status, std::string_view message);

// The root as it is now: a root that did not exist at start-up counts once it does.
std::filesystem::path current_root(const FilesConfig& config);

// True when `path` is `root` or lies below it, compared component by component.
bool inside_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The path on disk for the browser's relative path, or the refusal to send. Blocking.
using Resolved = std::variant<std::filesystem::path, http::Response>;
Resolved resolve_path(const std::filesystem::path& root, std::string_view relative, bool must_exist);

// `path` relative to `root` as text for the browser ("" for the root itself or a path
// that is not below it).
std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& path);

// content-type, cache-control and content-disposition for a download.
http::Fields content_disposition(std::string_view content_type, std::string_view name);

// The trimmed name, or nothing when it cannot name a file.
std::optional<std::string> valid_name(std::string_view text);

// The first of "name", "stem (1).ext", "stem (2).ext", ... at which nothing exists.
// It only looks.
std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name);
// The candidate name of try `n` (0: the name itself).
std::string numbered_name(const std::string& name, std::uint64_t n);

// Files with these extensions are stored, not compressed, in folder archives.
bool stored_extension(std::string_view file_name);

}  // namespace pylk::files
