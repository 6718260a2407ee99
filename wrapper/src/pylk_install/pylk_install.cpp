#include "pylk_install/pylk_install.h"

#include "common/path_text.h"
#include "platform/files.h"
#include "platform/host.h"
#include "win_service/service_env.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <fstream>

namespace nimbra::pylk_install {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t input_buffer_size = 32 * 1024;
constexpr std::size_t output_buffer_size = 128 * 1024;

std::string hex(const unsigned char* bytes, unsigned size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

// Decompresses one gzip member straight into `file`, its input fed through a 32 KiB window
// so that neither side is ever held whole; false unless the member ends exactly at the end
// of the input with a good checksum.
bool unpack(std::span<const std::uint8_t> gzip, platform::NewFile& file) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
    std::vector<std::uint8_t> out(output_buffer_size);
    std::size_t offset = 0;
    int status = Z_OK;
    bool ok = true;
    while (ok && status != Z_STREAM_END) {
        if (stream.avail_in == 0) {
            if (offset == gzip.size()) {
                ok = false;  // the member was cut short
                break;
            }
            std::size_t take = std::min(input_buffer_size, gzip.size() - offset);
            stream.next_in = const_cast<Bytef*>(gzip.data() + offset);
            stream.avail_in = static_cast<uInt>(take);
            offset += take;
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) ok = false;
        std::size_t produced = out.size() - stream.avail_out;
        if (ok && produced > 0) ok = file.write({out.data(), produced});
    }
    bool whole = ok && status == Z_STREAM_END && stream.avail_in == 0 && offset == gzip.size();
    inflateEnd(&stream);
    return whole;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return hex(digest, size);
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string server_file_name(std::string_view sha256) { return "pylk-" + std::string(sha256.substr(0, 12)) + ".exe"; }

fs::path bin_folder() {
    if (win_service::is_elevated()) return win_service::service_data_dir() / "bin";
    // The variables' UTF-8 becomes a path through the helper: a plain string would go
    // through the C library's code page on Windows and garble names that are not ASCII.
    fs::path base;
    if (auto local = platform::env_var("LOCALAPPDATA")) {
        base = common::path_from_utf8(*local);
    } else if (auto data = platform::env_var("XDG_DATA_HOME"); data && common::path_from_utf8(*data).is_absolute()) {
        base = common::path_from_utf8(*data);
    } else if (auto home = platform::env_var("HOME"); home && !home->empty()) {
        base = common::path_from_utf8(*home) / ".local" / "share";
    } else {
        std::error_code ignored;
        base = fs::temp_directory_path(ignored);
    }
    return base / "nimbra-support" / "bin";
}

bool InstallFiles::create_folders(const fs::path& folder) { return platform::create_folders(folder); }

bool InstallFiles::folder_is_private(const fs::path& folder) { return platform::folder_is_private(folder); }

std::optional<std::string> InstallFiles::file_sha256_hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return std::nullopt;
    }
    std::vector<char> chunk(256 * 1024);
    bool ok = true;
    while (ok && in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (in.gcount() > 0) ok = EVP_DigestUpdate(context, chunk.data(), static_cast<std::size_t>(in.gcount())) == 1;
    }
    ok = ok && in.eof() && !in.bad();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &size) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) return std::nullopt;
    return hex(digest, size);
}

std::unique_ptr<platform::NewFile> InstallFiles::create_file(const fs::path& path) {
    return platform::NewFile::create(path);
}

bool InstallFiles::rename(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    return !error;
}

bool InstallFiles::is_regular_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

std::vector<fs::path> InstallFiles::list(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    while (!error && it != end) {
        entries.push_back(it->path());
        it.increment(error);
    }
    return entries;
}

bool InstallFiles::remove_file(const fs::path& path) { return platform::remove_file(path); }

std::optional<fs::path> install_pylk_binary(const EmbeddedServer& server, const fs::path& folder, InstallFiles& files) {
    if (!files.create_folders(folder)) return std::nullopt;
    // The copy found here is run, as root by the service worker: a folder that somebody
    // else can write into (or swap, through its parent) could hand us their program.
    if (!files.folder_is_private(folder)) return std::nullopt;
    if (auto parent = folder.parent_path(); !parent.empty() && !files.folder_is_private(parent)) return std::nullopt;

    const std::string name = server_file_name(server.sha256);
    const fs::path target = folder / common::path_from_utf8(name);
    if (auto digest = files.file_sha256_hex(target); digest && *digest == server.sha256) return target;

    const fs::path temporary = folder / common::path_from_utf8(name + ".tmp." + std::to_string(platform::process_id()));
    auto file = files.create_file(temporary);
    if (!file) return std::nullopt;
    bool written = unpack(server.gzip, *file);
    // Linux runs only files with the execute bit; it is set before the name is visible.
    written = file->finish_executable() && written;
    file.reset();
    if (!written) {
        files.remove_file(temporary);
        return std::nullopt;
    }
    if (auto digest = files.file_sha256_hex(temporary); !digest || *digest != server.sha256) {
        files.remove_file(temporary);
        return std::nullopt;
    }
    if (!files.rename(temporary, target)) {
        files.remove_file(temporary);
        // Usually another process has just put the same copy in place; whatever stands
        // there is run, so it must be that copy.
        if (!files.is_regular_file(target)) return std::nullopt;
        auto digest = files.file_sha256_hex(target);
        if (!digest || *digest != server.sha256) return std::nullopt;
        return target;
    }
    for (const auto& entry : files.list(folder)) {
        std::string entry_name = common::path_to_utf8(entry.filename());
        if (entry_name.starts_with("pylk-") && entry_name.ends_with(".exe") && entry_name != name)
            files.remove_file(entry);
    }
    return target;
}

}  // namespace nimbra::pylk_install
