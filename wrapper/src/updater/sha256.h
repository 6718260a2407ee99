// SHA-256 over a stream of pieces, written as 64 lower-case hexadecimal digits.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace nimbra::updater {

class Sha256 {
public:
    Sha256();
    // False when OpenSSL could not set up the digest.
    bool ok() const { return ctx_ != nullptr; }
    void update(std::string_view data);
    // The digest of everything so far; ends the stream.
    std::string hex_digest();

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace nimbra::updater
