#include "tls/pem.h"

#include "common/file.h"
#include "common/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace pylk::tls {
namespace {

constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view dashes = "-----";

// A line as it appears in an error: quoted, with unusual bytes escaped.
std::string shown(std::string_view line) {
    std::string out = "\"";
    for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

PemKind kind_of(std::string_view label) {
    if (label == "CERTIFICATE") return PemKind::certificate;
    if (label == "RSA PRIVATE KEY") return PemKind::rsa_key;
    if (label == "PRIVATE KEY") return PemKind::pkcs8_key;
    if (label == "EC PRIVATE KEY") return PemKind::ec_key;
    return PemKind::other;
}

// Wipes a buffer that may hold key material when it goes out of scope, whichever way
// the scope is left: the heap would otherwise hand the bytes to the next allocation.
template <typename Buffer>
class Cleansed {
public:
    explicit Cleansed(Buffer& buffer) : buffer_(buffer) {}
    Cleansed(const Cleansed&) = delete;
    Cleansed& operator=(const Cleansed&) = delete;
    ~Cleansed() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

private:
    Buffer& buffer_;
};

std::string_view trim_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

}  // namespace

common::Result<std::vector<std::uint8_t>> decode_pem_base64(std::string_view text) {
    auto fail = [](std::string what) { return common::make_error("base64 decode error: " + what); };
    if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        int v = common::base64_digit_value(text[i]);
        if (v < 0) {
            OPENSSL_cleanse(out.data(), out.size());
            return fail(fmt::format("invalid byte {}, offset {}", static_cast<unsigned char>(text[i]), i));
        }
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    if (bits != 0) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail("invalid last symbol");
    }
    return out;
}

std::optional<std::string_view> PemReader::next_line() {
    if (rest_.empty()) return std::nullopt;
    auto nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return trim_end(line);
}

common::Result<std::optional<PemItem>> PemReader::next() {
    std::string_view label;
    for (;;) {
        auto line = next_line();
        if (!line) return std::optional<PemItem>();
        if (!line->starts_with("-----BEGIN")) continue;
        if (!line->starts_with(begin_prefix) || !line->ends_with(dashes) ||
            line->size() < begin_prefix.size() + dashes.size()) {
            return common::make_error("illegal section start: " + shown(*line));
        }
        label = line->substr(begin_prefix.size(), line->size() - begin_prefix.size() - dashes.size());
        break;
    }
    const std::string end_marker = fmt::format("-----END {}-----", label);
    std::string body;
    Cleansed wipe_body(body);
    // Sized once: growing would leave copies of the text behind in freed memory.
    body.reserve(std::min(rest_.size(), pem_section_max + 1));
    for (;;) {
        auto line = next_line();
        if (!line || line->starts_with("-----")) {
            if (line && *line == end_marker) break;
            return common::make_error("missing section end marker: " + shown(end_marker));
        }
        for (char c : *line) {
            if (c != ' ' && c != '\t') body.push_back(c);
        }
        if (body.size() > pem_section_max)
            return common::make_error("PEM section exceeds maximum allowed size of 10 MB");
    }
    auto der = decode_pem_base64(body);
    if (!der) return common::make_error(der.error());
    return std::optional<PemItem>(PemItem{kind_of(label), std::move(der.value())});
}

common::Result<std::string> read_pem_text(const std::filesystem::path& path) {
    auto bytes = common::read_whole_file(path);
    if (!bytes) return common::make_error("I/O error: " + bytes.error());
    Cleansed wipe_bytes(*bytes);
    return std::string(bytes->begin(), bytes->end());
}

common::Result<std::vector<std::vector<std::uint8_t>>> read_certificates(const std::filesystem::path& path) {
    auto text = read_pem_text(path);
    if (!text) return common::make_error(text.error());
    // The file may hold the key beside the certificate (the kept certificate does).
    Cleansed wipe_text(*text);
    PemReader reader(*text);
    std::vector<std::vector<std::uint8_t>> chain;
    for (;;) {
        auto item = reader.next();
        if (!item) return common::make_error(item.error());
        if (!*item) return chain;
        Cleansed wipe_der((*item)->der);
        if ((*item)->kind == PemKind::certificate) chain.push_back(std::move((*item)->der));
    }
}

common::Result<PemItem> read_private_key(const std::filesystem::path& path) {
    auto text = read_pem_text(path);
    if (!text) return common::make_error(text.error());
    Cleansed wipe_text(*text);
    PemReader reader(*text);
    for (;;) {
        auto item = reader.next();
        if (!item) return common::make_error(item.error());
        if (!*item) return common::make_error("no items found");
        auto kind = (*item)->kind;
        if (kind == PemKind::rsa_key || kind == PemKind::pkcs8_key || kind == PemKind::ec_key) return std::move(**item);
    }
}

}  // namespace pylk::tls
