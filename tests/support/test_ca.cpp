#include "support/test_ca.h"

#include "common/owned.h"
#include "common/path_text.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <functional>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

using KeyPtr = common::Owned<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = common::Owned<X509, X509_free>;
using BioPtr = common::Owned<BIO, BIO_free_all>;
using ExtPtr = common::Owned<X509_EXTENSION, X509_EXTENSION_free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr new_key() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

std::string pem_of(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()) == 1, "PEM writing failed");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension refused");
}

bool is_ip(const std::string& name) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    return !ec;
}

CertPtr new_certificate(const std::string& common_name, X509* issuer, EVP_PKEY* subject_key) {
    static std::atomic<long> serial{1};
    CertPtr cert(X509_new());
    check(cert && X509_set_version(cert.get(), X509_VERSION_3) == 1, "certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
    return cert;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    check(static_cast<bool>(out), "cannot write a PEM file");
}

}  // namespace

struct TestCa::Keys {
    KeyPtr key;
    CertPtr certificate;
};

TestCa::TestCa(const std::string& name) : keys_(std::make_unique<Keys>()) {
    keys_->key = new_key();
    keys_->certificate = new_certificate(name, nullptr, keys_->key.get());
    X509* cert = keys_->certificate.get();
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the CA");
    certificate_pem_ = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

TestCa::~TestCa() = default;

std::filesystem::path TestCa::write_certificate(const std::filesystem::path& dir, const std::string& name) const {
    auto path = dir / common::path_from_utf8(name);
    write_file(path, certificate_pem_);
    return path;
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& names) const {
    check(!names.empty(), "a certificate needs a name");
    KeyPtr key = new_key();
    CertPtr cert = new_certificate(names.front(), keys_->certificate.get(), key.get());
    std::string alt;
    for (const auto& n : names) alt += (alt.empty() ? "" : ",") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
    add_extension(cert.get(), keys_->certificate.get(), NID_subject_alt_name, alt);
    add_extension(cert.get(), keys_->certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), keys_->certificate.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), keys_->certificate.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a certificate");
    IssuedCertificate out;
    out.certificate_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    out.key_pem =
        pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return out;
}

void IssuedCertificate::write(const std::filesystem::path& dir, const std::string& stem) {
    certificate_file = dir / common::path_from_utf8(stem + "-cert.pem");
    key_file = dir / common::path_from_utf8(stem + "-key.pem");
    write_file(certificate_file, certificate_pem);
    write_file(key_file, key_pem);
}

}  // namespace test_support
