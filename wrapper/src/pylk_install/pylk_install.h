// The pylk executable that Nimbra-Support carries inside itself (one gzip member and the
// SHA-256 of what it unpacks to), and its unpacking into a bin folder before a session
// starts. A verified copy already there is reused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {
class NewFile;
}

namespace nimbra::pylk_install {

// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

struct EmbeddedServer {
    std::span<const std::uint8_t> gzip;  // one gzip member
    std::string_view sha256;             // of what it unpacks to, lowercase hexadecimal
};

// The server linked into this program (see embedded.h for how a build provides it).
EmbeddedServer embedded_server();

// "pylk-" with the first 12 characters of the digest, ".exe".
std::string server_file_name(std::string_view sha256);

// Where copies are unpacked: elevated, the service's data folder joined with "bin"; else
// "nimbra-support/bin" under LOCALAPPDATA when it is set (empty: the relative path), else
// under XDG_DATA_HOME (when absolute), else under ~/.local/share, else under the
// temporary folder.
std::filesystem::path bin_folder();

// What installing asks of the file system; tests replace single calls.
class InstallFiles {
public:
    virtual ~InstallFiles() = default;
    virtual bool create_folders(const std::filesystem::path& folder);
    virtual bool folder_is_private(const std::filesystem::path& folder);
    // The digest of the file's content, or nothing when it cannot be read.
    virtual std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);
    virtual std::unique_ptr<platform::NewFile> create_file(const std::filesystem::path& path);
    virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual bool is_regular_file(const std::filesystem::path& path);
    virtual std::vector<std::filesystem::path> list(const std::filesystem::path& folder);
    virtual bool remove_file(const std::filesystem::path& path);
};

// The path of a verified copy of `server` in `folder`, or nothing. Reports nothing else.
std::optional<std::filesystem::path> install_pylk_binary(const EmbeddedServer& server,
                                                         const std::filesystem::path& folder, InstallFiles& files);

// The same for this program's own server in its bin folder.
std::optional<std::filesystem::path> install_pylk_binary();

}  // namespace nimbra::pylk_install
