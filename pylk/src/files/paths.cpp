#include "files/paths.h"

#include "common/path_text.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/system.h"
#include "server/query.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace pylk::files {

namespace bhttp = boost::beast::http;

http::Response json_error(unsigned status, std::string_view message) {
    nlohmann::json body = {{"error", std::string(message)}};
    return http::text_response(status, "application/json", body.dump());
}

std::filesystem::path current_root(const FilesConfig& config) {
    auto canonical = platform::canonical_path(config.root);
    return canonical ? canonical.value() : config.root;
}

bool inside_root(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

Resolved resolve_path(const std::filesystem::path& root, std::string_view relative, bool must_exist) {
    std::filesystem::path joined = root;
    std::string_view rest = relative;
    bool first = true;
    while (true) {
        const auto end = std::find_if(rest.begin(), rest.end(), platform::path_separator);
        const auto length = static_cast<std::size_t>(end - rest.begin());
        std::string_view piece = rest.substr(0, length);
        if (first && length == 0 && end != rest.end()) return json_error(400, "invalid path");
        first = false;
        if (piece == "..") return json_error(400, "invalid path");
        if (!piece.empty() && piece != ".") {
            // A drive, stream or device in a component would lead elsewhere than below the root.
            if (!platform::plain_name(piece)) return json_error(400, "invalid path");
            joined /= common::path_from_utf8(piece);
        }
        if (end == rest.end()) break;
        rest.remove_prefix(length + 1);
    }
    if (relative.find('\0') != std::string_view::npos) return json_error(400, "invalid path");
    auto canonical = platform::canonical_path(joined);
    if (canonical) {
        if (inside_root(root, canonical.value())) return canonical.value();
        return json_error(403, "outside the shared folder");
    }
    if (must_exist) return json_error(404, "not found");
    return joined;
}

std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& path) {
    if (!inside_root(root, path)) return "";
    auto rel = path.lexically_relative(root);
    // The system's own separators: the backslash on Windows.
    std::string text = common::path_to_utf8(rel);
    if (text == ".") return "";
    text = http::utf8_lossy(text);
    while (!text.empty() && text.front() == '/') text.erase(0, 1);
    return text;
}

http::Fields content_disposition(std::string_view content_type, std::string_view name) {
    std::string fallback;
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (c == ' ' || (c >= 33 && c <= 126 && c != '"' && c != '\\')) fallback.push_back(static_cast<char>(c));
        else fallback.push_back('_');
        i += std::min(len, name.size() - i);
    }
    std::string encoded;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    http::Fields fields;
    fields.insert(bhttp::field::content_type, content_type);
    fields.insert(bhttp::field::cache_control, "no-store");
    fields.insert(bhttp::field::content_disposition,
                  "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded);
    return fields;
}

std::optional<std::string> valid_name(std::string_view text) {
    std::string_view name = common::trim_unicode_space(text);
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return std::nullopt;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < name.size()) {
            unsigned char d = static_cast<unsigned char>(name[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return std::nullopt;
        }
    }
    if (!platform::plain_name(name)) return std::nullopt;
    return std::string(name);
}

std::string numbered_name(const std::string& name, std::uint64_t n) {
    if (n == 0) return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name) {
    for (std::uint64_t n = 0;; ++n) {
        auto candidate = folder / common::path_from_utf8(numbered_name(name, n));
        if (!platform::file_info(candidate, true)) return candidate;
    }
}

bool stored_extension(std::string_view file_name) {
    static constexpr std::array<std::string_view, 39> stored = {
        "zip",  "gz",  "tgz",  "bz2", "xz",  "zst",  "7z",   "rar",  "br",    "jar", "whl",  "apk",  "dmg",
        "iso",  "jpg", "jpeg", "png", "gif", "webp", "avif", "heic", "mp3",   "m4a", "aac",  "ogg",  "opus",
        "flac", "mp4", "m4v",  "mov", "mkv", "webm", "avi",  "woff", "woff2", "pdf", "docx", "xlsx", "pptx"};
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = file_name.substr(dot + 1);
    if (!common::is_valid_utf8(ext)) return false;
    std::string lower = common::to_lower_ascii(ext);
    return std::find(stored.begin(), stored.end(), lower) != stored.end();
}

}  // namespace pylk::files
