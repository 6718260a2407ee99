#include "sign.h"

#include "common/base64.h"
#include "common/path_text.h"
#include "updater/sha256.h"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>

namespace nimbra::update_sign {
namespace {

using common::make_error;

}  // namespace

common::Result<PackageFacts> package_facts(const std::filesystem::path& package) {
    std::ifstream in(package, std::ios::binary);
    if (!in) return make_error("cannot read the package " + common::path_to_utf8(package));
    updater::Sha256 hash;
    if (!hash.ok()) return make_error("SHA-256 not available");
    std::string piece(1 << 20, '\0');
    PackageFacts facts;
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        hash.update(std::string_view(piece.data(), n));
        facts.size += n;
    }
    if (in.bad()) return make_error("cannot read the package " + common::path_to_utf8(package));
    facts.sha256 = hash.hex_digest();
    return facts;
}

common::Result<std::string> sign_payload(std::string_view private_key_pem, std::string_view payload) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    if (!key) return make_error("the private key is not a PEM private key");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return make_error("the private key is not an Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1 ||
        size != 64)
        return make_error("signing failed");
    nlohmann::ordered_json envelope;
    envelope["payload"] = std::string(payload);
    envelope["signature"] = common::encode_base64(signature);
    return envelope.dump();
}

common::Result<std::string> make_signed_manifest(const SignRequest& request) {
    if (request.version.empty()) return make_error("a version is needed");
    if (request.platform_key.empty()) return make_error("a platform key is needed");
    auto facts = package_facts(request.package);
    if (!facts) return facts.error_value();
    const std::string filename =
        request.filename.empty() ? common::path_to_utf8(request.package.filename()) : request.filename;
    nlohmann::ordered_json artifact;
    artifact["filename"] = filename;
    artifact["url"] = request.url.empty() ? "/downloads/" + filename : request.url;
    artifact["sha256"] = facts->sha256;
    artifact["size"] = facts->size;
    nlohmann::ordered_json manifest;
    manifest["version"] = request.version;
    manifest["released_at"] = request.released_at;
    manifest["notes"] = request.notes;
    manifest["artifacts"][request.platform_key] = artifact;
    // Serialised once: these bytes are what is signed and what the envelope carries.
    const std::string payload = manifest.dump();
    return sign_payload(request.private_key_pem, payload);
}

}  // namespace nimbra::update_sign
