// What the update road tests under Windows share: 0.6.0 packed as a release is (a ZIP of
// "Nimbra Support.exe" and "pylk.exe") and signed with nimbra-update-sign for our relay to
// serve, a key other than the build's, the versions the relay saw register, and what an
// installation folder holds.
#pragma once

#include "common/path_text.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::update_road {

namespace fs = std::filesystem;

inline std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in `folder` (none when it cannot be listed).
inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(common::path_to_utf8(it->path().filename()));
    return names;
}

// A ZIP at `zip_path` of `program` as "Nimbra Support.exe" and `server` as "pylk.exe".
inline void pack(const fs::path& zip_path, const std::string& program, const std::string& server) {
    int error = 0;
    zip_t* z = zip_open(common::path_to_utf8(zip_path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) throw std::runtime_error("zip_open failed: " + std::to_string(error));
    const std::string client_bytes = file_bytes(common::path_from_utf8(program));
    const std::string server_bytes = file_bytes(common::path_from_utf8(server));
    for (const auto& [name, content] : {std::pair<const char*, const std::string*>{"Nimbra Support.exe", &client_bytes},
                                        {"pylk.exe", &server_bytes}}) {
        zip_source_t* source = zip_source_buffer(z, content->data(), content->size(), 0);
        if (!source || zip_file_add(z, name, source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_discard(z);
            throw std::runtime_error("zip_file_add failed");
        }
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// An Ed25519 private key in PEM, as nimbra-update-sign reads one, that no build trusts.
inline void write_foreign_key(const fs::path& pem) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("PEM_write_bio_PrivateKey failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    put_file(pem, std::string(data, static_cast<std::size_t>(size)));
}

// What the relay serves: `package` signed as 0.6.0 for `platform` with `key` (update.json
// and the package in `serve`, each replaced).
inline void publish(const std::string& signer, const fs::path& package, const fs::path& serve, const fs::path& key,
                    const std::string& platform = "windows-x64") {
    // The signer writes into an empty folder only: what was served before goes first.
    std::error_code ec;
    fs::remove_all(serve, ec);
    fs::create_directories(serve);
    test_support::Process sign(
        {signer,
         {"--key", common::path_to_utf8(key), "--version", "0.6.0", "--package", common::path_to_utf8(package), "--out",
          common::path_to_utf8(serve), "--platform", platform, "--notes", "Update-Weg unter Windows"},
         {}});
    const auto code = sign.wait_exit(std::chrono::seconds(60));
    ASSERT_EQ(code, std::optional<int>(0)) << sign.stdout_text() << sign.stderr_text();
}

// The client version of each register the relay logged, in order.
inline std::vector<std::string> registered_versions(const std::string& relay_log) {
    std::vector<std::string> versions;
    static constexpr std::string_view marker = ": register ";
    static constexpr std::string_view field = "\"client_version\":\"";
    for (std::size_t at = relay_log.find(marker); at != std::string::npos; at = relay_log.find(marker, at + 1)) {
        const auto line_end = relay_log.find('\n', at);
        if (line_end == std::string::npos) break;  // a line still being written
        const std::string line = relay_log.substr(at, line_end - at);
        const auto value = line.find(field);
        versions.push_back(
            value == std::string::npos
                ? std::string("?")
                : line.substr(value + field.size(), line.find('"', value + field.size()) - value - field.size()));
    }
    return versions;
}

// The relay connection ("connection N") of the n-th register (from 1) the relay logged; none
// while it has not come.
inline std::optional<std::string> register_connection(const std::string& relay_log, std::size_t n) {
    static constexpr std::string_view marker = ": register ";
    std::size_t seen = 0;
    for (std::size_t at = relay_log.find(marker); at != std::string::npos; at = relay_log.find(marker, at + 1)) {
        if (++seen < n) continue;
        const auto line = relay_log.rfind('\n', at);
        const auto start = line == std::string::npos ? 0 : line + 1;
        return relay_log.substr(start, at - start);
    }
    return std::nullopt;
}

// A test's name for a list of fault rules: its index and the last rule's letters and digits.
inline std::string rules_name(const ::testing::TestParamInfo<std::vector<std::string>>& info) {
    std::string name;
    for (const char c : info.param.back())
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return std::to_string(info.index) + "_" + name;
}

}  // namespace nimbra::update_road
