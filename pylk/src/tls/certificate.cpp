#include "tls/certificate.h"

#include "access/ip_literal.h"
#include "common/text.h"
#include "tls/openssl.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <variant>

namespace pylk::tls {
namespace {

constexpr const char* common_name = "pylk self-signed certificate";

common::Error failure(std::string_view fallback) { return common::make_error(openssl_error(fallback)); }

GENERAL_NAME* ip_entry(const unsigned char* bytes, int size) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (!name || !ip || !ASN1_OCTET_STRING_set(ip, bytes, size)) {
        GENERAL_NAME_free(name);
        ASN1_OCTET_STRING_free(ip);
        return nullptr;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    return name;
}

GENERAL_NAME* dns_entry(std::string_view text) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!name || !dns || !ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size()))) {
        GENERAL_NAME_free(name);
        ASN1_IA5STRING_free(dns);
        return nullptr;
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    return name;
}

common::Result<void> add_names(X509* cert, const std::vector<std::string>& names) {
    GeneralNamesPtr list(sk_GENERAL_NAME_new_null());
    if (!list) return failure("out of memory");
    for (const auto& text : names) {
        GENERAL_NAME* entry = nullptr;
        if (auto ip = access::parse_ip(text)) {
            std::visit([&](const auto& bytes) { entry = ip_entry(bytes.data(), static_cast<int>(bytes.size())); }, *ip);
        } else if (is_certificate_name(text)) {
            entry = dns_entry(text);
        } else {
            return common::make_error("\"" + text + "\" is neither an IP address nor an ASCII name");
        }
        if (!entry || !sk_GENERAL_NAME_push(list.get(), entry)) {
            GENERAL_NAME_free(entry);
            return failure("cannot add a subject alternative name");
        }
    }
    if (sk_GENERAL_NAME_num(list.get()) == 0) return {};
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return failure("cannot add the subject alternative names");
    return {};
}

// The first 20 bytes of the SHA-256 of the uncompressed public point, as a positive number.
common::Result<void> set_serial(X509* cert, EVP_PKEY* key) {
    unsigned char* point = nullptr;
    std::size_t size = EVP_PKEY_get1_encoded_public_key(key, &point);
    if (size == 0) return failure("cannot read the public key");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(point, size, digest);
    OPENSSL_free(point);
    digest[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(digest, 20, nullptr);
    ASN1_INTEGER* serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
    BN_free(number);
    bool ok = serial && X509_set_serialNumber(cert, serial) == 1;
    ASN1_INTEGER_free(serial);
    if (!ok) return failure("cannot set the serial number");
    return {};
}

common::Result<void> set_validity(X509* cert) {
    // 1975 is written as UTCTime, 4096 as GeneralizedTime, as X.509 asks.
    bool ok = ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") == 1 &&
              ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") == 1;
    if (!ok) return failure("cannot set the validity");
    return {};
}

std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 64 + 8);
    for (char c : text) {
        if (c == '\n' && (out.empty() || out.back() != '\r')) out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

}  // namespace

bool is_certificate_name(std::string_view name) {
    if (access::parse_ip(name)) return true;
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::vector<std::string> certificate_names(const EnvLookup& env, std::string_view addr,
                                           std::optional<std::string_view> allowed_hosts) {
    std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
        if (auto value = utf8_env(env, variable)) names.push_back(common::to_lower_ascii(*value));
    }
    if (addr != "0.0.0.0" && addr != "::" && addr != "127.0.0.1" && addr != "::1" && addr != "localhost")
        names.emplace_back(addr);
    if (allowed_hosts) {
        std::string_view rest = *allowed_hosts;
        for (;;) {
            auto comma = rest.find(',');
            std::string_view piece = common::trim_unicode_space(rest.substr(0, comma));
            if (!piece.empty() && piece != "*") {
                names.push_back(piece.starts_with('.') ? "*." + std::string(piece.substr(1)) : std::string(piece));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

common::Result<std::string> make_self_signed_pem(const std::vector<std::string>& names) {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return failure("cannot make a P-256 key");
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failure("cannot make a certificate");
    if (auto r = set_serial(cert.get(), key.get()); !r) return common::make_error(r.error());
    if (auto r = set_validity(cert.get()); !r) return common::make_error(r.error());
    X509NamePtr subject(X509_NAME_new());
    if (!subject ||
        X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1) {
        return failure("cannot set the subject");
    }
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return failure("cannot set the public key");
    if (auto r = add_names(cert.get(), names); !r) return common::make_error(r.error());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failure("cannot sign the certificate");

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return failure("cannot write the certificate as PEM");
    }
    std::string pem = bio_text(bio.get());
    std::string out = with_crlf(pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    return out;
}

}  // namespace pylk::tls
