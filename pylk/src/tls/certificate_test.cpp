#include "tls/certificate.h"
#include "tls/openssl.h"
#include "tls/pem.h"

#include "../../../tests/support/fake_env.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <map>

namespace {

using pylk::tls::certificate_names;
using Strings = std::vector<std::string>;

TEST(CertificateNames, FromEnvironmentAddressAndAllowedHosts) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string addr;
        std::optional<std::string> allowed;
        Strings expected;
    };
    const Case cases[] = {
        {"defaults", {}, "127.0.0.1", std::nullopt, {"127.0.0.1", "::1", "localhost"}},
        {"computer name and domain",
         {{"COMPUTERNAME", "MYPC"}},
         "127.0.0.1",
         ".example.com, *",
         {"*.example.com", "127.0.0.1", "::1", "localhost", "mypc"}},
        {"both variables, repeats dropped",
         {{"COMPUTERNAME", "Box"}, {"HOSTNAME", "box"}},
         "localhost",
         "box",
         {"127.0.0.1", "::1", "box", "localhost"}},
        {"not UTF-8 skipped",
         {{"COMPUTERNAME", "\xFF"}, {"HOSTNAME", "H\xC3\xA9"}},
         "::",
         std::nullopt,
         {"127.0.0.1", "::1", "h\xC3\xA9", "localhost"}},
        {"listen address kept", {}, "192.168.1.5", std::nullopt, {"127.0.0.1", "192.168.1.5", "::1", "localhost"}},
        {"wildcard addresses left out", {}, "0.0.0.0", std::nullopt, {"127.0.0.1", "::1", "localhost"}},
        {"::1 left out", {}, "::1", std::nullopt, {"127.0.0.1", "::1", "localhost"}},
        {"entries keep case and port",
         {},
         "127.0.0.1",
         " Host.Example:8080 ,, *,.Sub",
         {"*.Sub", "127.0.0.1", "::1", "Host.Example:8080", "localhost"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(certificate_names(test_support::fake_env(c.env), c.addr, c.allowed), c.expected) << c.name;
    }
}

TEST(CertificateNames, WhatCanStandInACertificate) {
    for (const char* good : {"localhost", "127.0.0.1", "::1", "*.example.com", "host:8080", "fe80::1"}) {
        EXPECT_TRUE(pylk::tls::is_certificate_name(good)) << good;
    }
    for (const char* bad : {"", "caf\xC3\xA9", "two words", "tab\there", "\x7F"}) {
        EXPECT_FALSE(pylk::tls::is_certificate_name(bad)) << bad;
    }
}

struct Parsed {
    pylk::tls::X509Ptr cert;
    pylk::tls::PKeyPtr key;
};

Parsed parse(const std::string& pem) {
    Parsed p;
    pylk::tls::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    p.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    p.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return p;
}

std::vector<std::string> alt_names(X509* cert) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                               ASN1_STRING_length(n->d.dNSName)));
        } else if (n->type == GEN_IPADD) {
            out.push_back("IP:" + std::to_string(ASN1_STRING_length(n->d.iPAddress)) + " bytes");
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

TEST(SelfSigned, CertificateAsMade) {
    auto pem = pylk::tls::make_self_signed_pem({"*.example.com", "127.0.0.1", "::1", "localhost", "mypc"});
    ASSERT_TRUE(pem) << pem.error();

    // The certificate block, then the key in PKCS#8, with CR LF lines of 64 characters.
    pylk::tls::PemReader reader(*pem);
    auto first = reader.next();
    auto second = reader.next();
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->kind, pylk::tls::PemKind::certificate);
    EXPECT_EQ((*second)->kind, pylk::tls::PemKind::pkcs8_key);
    EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    EXPECT_EQ(pem->find('\n'), pem->find("\r\n") + 1);
    EXPECT_EQ(pem->find("\n", 29) - 29, 65u);  // 64 Base64 characters and the CR
    for (std::size_t i = 0; i < pem->size(); ++i) {
        if ((*pem)[i] == '\n') {
            ASSERT_EQ((*pem)[i - 1], '\r') << i;
        }
    }

    auto parsed = parse(*pem);
    ASSERT_TRUE(parsed.cert && parsed.key);
    X509* cert = parsed.cert.get();
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(X509_check_private_key(cert, parsed.key.get()), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert, parsed.key.get()), 1);  // signed with its own key

    char curve[64] = {};
    EXPECT_EQ(EVP_PKEY_get_base_id(parsed.key.get()), EVP_PKEY_EC);
    EVP_PKEY_get_utf8_string_param(parsed.key.get(), "group", curve, sizeof curve, nullptr);
    EXPECT_STREQ(curve, "prime256v1");

    EXPECT_EQ(alt_names(cert),
              (Strings{"DNS:*.example.com", "IP:4 bytes", "IP:16 bytes", "DNS:localhost", "DNS:mypc"}));
    // No CA, key-usage or extended-key-usage settings.
    EXPECT_EQ(X509_get_ext_by_NID(cert, NID_basic_constraints, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(cert, NID_key_usage, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(cert, NID_ext_key_usage, -1), -1);

    struct tm not_before {
    }, not_after{};
    ASN1_TIME_to_tm(X509_get0_notBefore(cert), &not_before);
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &not_after);
    EXPECT_EQ(not_before.tm_year + 1900, 1975);
    EXPECT_EQ(not_after.tm_year + 1900, 4096);
    EXPECT_EQ(not_before.tm_mon, 0);
    EXPECT_EQ(not_before.tm_mday, 1);
    EXPECT_EQ(not_before.tm_hour + not_before.tm_min + not_before.tm_sec, 0);

    // Serial: SHA-256 of the uncompressed public point, 20 bytes, top bit cleared.
    unsigned char* point = nullptr;
    std::size_t point_size = EVP_PKEY_get1_encoded_public_key(parsed.key.get(), &point);
    ASSERT_EQ(point_size, 65u);
    EXPECT_EQ(point[0], 0x04);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(point, point_size, digest);
    OPENSSL_free(point);
    digest[0] &= 0x7F;
    BIGNUM* expected = BN_bin2bn(digest, 20, nullptr);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    EXPECT_EQ(BN_cmp(expected, serial), 0);
    BN_free(expected);
    BN_free(serial);

    // Every certificate gets a key of its own.
    auto again = pylk::tls::make_self_signed_pem({"localhost"});
    ASSERT_TRUE(again);
    EXPECT_NE(EVP_PKEY_eq(parse(*again).key.get(), parsed.key.get()), 1);
}

TEST(SelfSigned, NameThatCannotBeWrittenFails) {
    auto pem = pylk::tls::make_self_signed_pem({"localhost", "caf\xC3\xA9"});
    ASSERT_FALSE(pem);
    EXPECT_EQ(pem.error(), "\"caf\xC3\xA9\" is neither an IP address nor an ASCII name");
}

}  // namespace
