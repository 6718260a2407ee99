// Reading PEM files: certificate chains and private keys in PKCS#1 (RSA), PKCS#8
// and SEC1 (elliptic curve) form. Error texts are the ones users see at start-up.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylk::tls {

enum class PemKind { certificate, rsa_key, pkcs8_key, ec_key, other };

struct PemItem {
    PemKind kind = PemKind::other;
    std::vector<std::uint8_t> der;
};

inline constexpr std::size_t pem_section_max = 10u * 1024 * 1024;

// Reads the blocks of a PEM text one after another; text outside blocks is skipped.
class PemReader {
public:
    explicit PemReader(std::string_view text) : rest_(text) {}
    // The next block, nothing at the end, or an error for malformed text:
    // "missing section end marker: ...", "illegal section start: ...",
    // "base64 decode error: ..." or the size limit's text.
    common::Result<std::optional<PemItem>> next();

private:
    std::optional<std::string_view> next_line();
    std::string_view rest_;
};

// The file's whole text; "I/O error: " and the system's description on failure.
common::Result<std::string> read_pem_text(const std::filesystem::path& path);

// Every certificate of the file, in file order (other blocks are skipped).
common::Result<std::vector<std::vector<std::uint8_t>>> read_certificates(const std::filesystem::path& path);

// The file's first private key; "no items found" when it has none.
common::Result<PemItem> read_private_key(const std::filesystem::path& path);

// Standard Base64 with padding, as PEM bodies use it.
common::Result<std::vector<std::uint8_t>> decode_pem_base64(std::string_view text);

}  // namespace pylk::tls
