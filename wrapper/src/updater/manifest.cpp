#include "updater/manifest.h"

#include "common/base64.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace nimbra::updater {
namespace json = common::json;
namespace {

constexpr std::size_t public_key_size = 32;
constexpr std::size_t signature_size = 64;

// The y-coordinates (little-endian, sign bit clear) of the eight points of small order,
// with the two non-canonical spellings p and p + 1 of 0 and 1. Every encoding whose low
// 255 bits match one of these decodes to a point of order 1, 2, 4 or 8; under such a key
// a signature with R of small order and S = 0 verifies for many or all messages.
constexpr std::array<std::array<std::uint8_t, public_key_size>, 7> small_order_y = {{
    {0x00},  // 0 (order 4)
    {0x01},  // 1 (the identity)
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p - 1 (order 2)
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p, read as 0
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p + 1, read as 1
}};

bool has_small_order(std::string_view key) {
    return std::any_of(small_order_y.begin(), small_order_y.end(), [&](const auto& y) {
        for (std::size_t i = 0; i < public_key_size; ++i) {
            auto b = static_cast<std::uint8_t>(key[i]);
            if (i + 1 == public_key_size) b &= 0x7f;  // the sign of x does not change the order
            if (b != y[i]) return false;
        }
        return true;
    });
}

bool ed25519_verifies(std::string_view key, std::string_view signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const bool ok =
        pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();  // a refusal leaves its reason on this thread's queue
    return ok;
}

common::Result<UpdateArtifact> read_artifact(const json::Value& v) {
    UpdateArtifact a;
    json::Record r("UpdateArtifact");
    r.field("filename", a.filename).field("url", a.url).field("sha256", a.sha256).field("size", a.size);
    return r.read(v, std::move(a));
}

// A platform key that occurs twice keeps its later entry.
common::Result<void> read_artifacts(const json::Value& v, std::unordered_map<std::string, UpdateArtifact>& out) {
    if (!v.is_object()) return json::invalid_type(v, "a map");
    out.clear();
    for (const json::Member& m : v.members) {
        auto artifact = read_artifact(m.value);
        if (!artifact) return artifact.error_value();
        out.insert_or_assign(m.key, std::move(artifact).value());
    }
    return {};
}

}  // namespace

common::Result<SignedManifestEnvelope> read_signed_manifest_envelope(std::string_view body) {
    auto tree = json::parse(body);
    if (!tree) return tree.error_value();
    SignedManifestEnvelope e;
    json::Record r("SignedManifestEnvelope");
    r.field("payload", e.payload).field("signature", e.signature);
    return r.read(*tree, std::move(e));
}

common::Result<UpdateManifest> read_update_manifest(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return tree.error_value();
    UpdateManifest m;
    json::Record r("UpdateManifest");
    r.field("version", m.version)
        .field("released_at", m.released_at, json::defaulted)
        .field("notes", m.notes, json::defaulted)
        .field("artifacts", m.artifacts, read_artifacts);
    return r.read(*tree, std::move(m));
}

common::Result<std::string> decode_update_public_key(std::string_view key_text) {
    auto key = common::decode_base64_canonical(common::trim_unicode_space(key_text));
    if (!key) return common::make_error("Ungültiger Update-Public-Key", key.error());
    if (key->size() != public_key_size) return common::make_error("Update-Public-Key hat ungültige Länge");
    if (has_small_order(*key))
        return common::make_error("Ungültiger Update-Public-Key", "the key is a point of small order");
    return key;
}

common::Result<UpdateManifest> verify_signed_manifest(std::string_view body, std::string_view key_text) {
    auto envelope = read_signed_manifest_envelope(body);
    if (!envelope) return common::make_error("Ungültiges Update-Manifest-Format", envelope.error());
    auto key = decode_update_public_key(key_text);
    if (!key) return key.error_value();
    auto signature = common::decode_base64_canonical(common::trim_unicode_space(envelope->signature));
    if (!signature) return common::make_error("Ungültige Update-Signatur (Base64)", signature.error());
    if (signature->size() != signature_size) return common::make_error("Update-Signatur hat ungültige Länge");
    if (!ed25519_verifies(*key, *signature, envelope->payload))
        return common::make_error("Update-Signaturprüfung fehlgeschlagen (Ed25519)");
    auto manifest = read_update_manifest(envelope->payload);
    if (!manifest)
        return common::make_error("Signierte Update-Nutzdaten konnten nicht geparst werden", manifest.error());
    return manifest;
}

std::optional<VersionTriple> parse_version(std::string_view text) {
    text = common::trim_unicode_space(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    text = text.substr(0, text.find_first_of("-+"));
    std::uint64_t parts[3];
    for (int k = 0; k < 3; ++k) {
        const std::size_t dot = text.find('.');
        const bool last = k == 2;
        if (last != (dot == std::string_view::npos)) return std::nullopt;  // not exactly three pieces
        const std::string_view piece = text.substr(0, dot);
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[k]);
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;  // beyond 64 bits
        if (!last) text.remove_prefix(dot + 1);
    }
    return VersionTriple{parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
    auto c = parse_version(current);
    auto n = parse_version(candidate);
    return c && n && *n > *c;
}

}  // namespace nimbra::updater
