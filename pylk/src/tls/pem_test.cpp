#include "tls/pem.h"

#include "../../../tests/support/os.h"
#include "../../../tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using pylk::tls::PemKind;
using pylk::tls::PemReader;
using test_support::Failure;
using test_support::failure_text;

// "AQID" is the bytes 1, 2, 3.
std::string block(const std::string& label, const std::string& body = "AQID") {
    return "-----BEGIN " + label + "-----\r\n" + body + "\r\n-----END " + label + "-----\r\n";
}

struct Read {
    std::vector<PemKind> kinds;
    std::string error;
};

Read read_all(const std::string& text) {
    PemReader reader(text);
    Read out;
    for (;;) {
        auto item = reader.next();
        if (!item) {
            out.error = item.error();
            return out;
        }
        if (!*item) return out;
        out.kinds.push_back((*item)->kind);
    }
}

TEST(Pem, BlocksAndErrors) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<PemKind> kinds;
        std::string error;
    };
    const std::string huge_body(pylk::tls::pem_section_max + 4, 'A');
    const Case cases[] = {
        {"empty", "", {}, ""},
        {"text around blocks",
         "subject=CN x\n" + block("CERTIFICATE") + "comment\n" + block("CERTIFICATE"),
         {PemKind::certificate, PemKind::certificate},
         ""},
        {"every key form",
         block("RSA PRIVATE KEY") + block("PRIVATE KEY") + block("EC PRIVATE KEY"),
         {PemKind::rsa_key, PemKind::pkcs8_key, PemKind::ec_key},
         ""},
        {"other labels", block("EC PARAMETERS") + block("ENCRYPTED PRIVATE KEY"), {PemKind::other, PemKind::other}, ""},
        {"LF lines and trailing blanks",
         "-----BEGIN CERTIFICATE----- \nAQ ID\n-----END CERTIFICATE-----",
         {PemKind::certificate},
         ""},
        {"start without dashes",
         "-----BEGIN CERTIFICATE\nAQID\n",
         {},
         "illegal section start: \"-----BEGIN CERTIFICATE\""},
        {"no end",
         "-----BEGIN CERTIFICATE-----\nAQID\n",
         {},
         "missing section end marker: \"-----END CERTIFICATE-----\""},
        {"other end",
         "-----BEGIN CERTIFICATE-----\nAQID\n-----END PRIVATE KEY-----\n",
         {},
         "missing section end marker: \"-----END CERTIFICATE-----\""},
        {"begin inside",
         "-----BEGIN CERTIFICATE-----\nAQID\n" + block("CERTIFICATE"),
         {},
         "missing section end marker: \"-----END CERTIFICATE-----\""},
        {"bad character", block("CERTIFICATE", "AQ!D"), {}, "base64 decode error: invalid byte 33, offset 2"},
        {"bad length", block("CERTIFICATE", "AQI"), {}, "base64 decode error: invalid length 3"},
        {"data after padding", block("CERTIFICATE", "AQ==AQID"), {}, "base64 decode error: invalid byte 61, offset 2"},
        {"unused bits set", block("CERTIFICATE", "AR=="), {}, "base64 decode error: invalid last symbol"},
        {"too large", block("CERTIFICATE", huge_body), {}, "PEM section exceeds maximum allowed size of 10 MB"},
        {"good then bad",
         block("CERTIFICATE") + block("CERTIFICATE", "@@@@"),
         {PemKind::certificate},
         "base64 decode error: invalid byte 64, offset 0"},
    };
    for (const auto& c : cases) {
        auto got = read_all(c.text);
        EXPECT_EQ(got.kinds, c.kinds) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
    }
}

TEST(Pem, DecodesBase64Exactly) {
    auto bytes = pylk::tls::decode_pem_base64("AQIDBA==");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    auto two = pylk::tls::decode_pem_base64("AQIDBAU=");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 5u);
    EXPECT_TRUE(pylk::tls::decode_pem_base64(""));
}

TEST(Pem, Files) {
    test_support::TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    };
    auto chain = pylk::tls::read_certificates(
        write("chain.pem", block("CERTIFICATE") + block("PRIVATE KEY") + block("CERTIFICATE", "BAUG")));
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_EQ((*chain)[1], (std::vector<std::uint8_t>{4, 5, 6}));

    auto key = pylk::tls::read_private_key(
        write("key.pem", block("CERTIFICATE") + block("EC PRIVATE KEY") + block("PRIVATE KEY")));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->kind, PemKind::ec_key);

    // The key reader stops at the first key: what follows it is not looked at.
    EXPECT_TRUE(pylk::tls::read_private_key(write("then-junk.pem", block("RSA PRIVATE KEY") + "-----BEGIN X\n")));

    auto none = pylk::tls::read_private_key(write("cert-only.pem", block("CERTIFICATE")));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no items found");

    auto missing = pylk::tls::read_certificates(dir / "missing.pem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "I/O error: " + failure_text(Failure::not_found));
    auto folder = pylk::tls::read_private_key(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "I/O error: " + failure_text(Failure::is_a_folder));
}

}  // namespace
