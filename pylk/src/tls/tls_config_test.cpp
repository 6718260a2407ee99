#include "tls/tls_config.h"

#include "common/log.h"
#include "common/path_text.h"
#include "tls/openssl.h"

#include "../../../tests/support/fake_env.h"
#include "../../../tests/support/os.h"
#include "../../../tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using pylk::tls::BioPtr;
using pylk::tls::PKeyPtr;
using pylk::tls::X509Ptr;
using test_support::TempDir;

// Lines the TLS room logs while a test runs.
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), logger_(common::log::get("pylk::tls")) {
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { logger_->sinks().pop_back(); }
    std::string text() const {
        std::string out;
        for (const auto& line : sink_->last_formatted()) out += line;
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

std::string bio_string(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(write(bio.get()), 1);
    return pylk::tls::bio_text(bio.get());
}

enum class KeyForm { traditional, pkcs8 };

std::string key_pem(EVP_PKEY* key, KeyForm form) {
    return bio_string([&](BIO* b) {
        return form == KeyForm::traditional
                   ? PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string cert_pem(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    const EVP_MD* digest = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    X509_sign(cert.get(), key, digest);
    return bio_string([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

fs::path write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string serial_of(const std::shared_ptr<pylk::tls::TlsSettings>& settings) {
    X509* cert = SSL_CTX_get0_certificate(settings->native_handle());
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

TEST(GivenFiles, EveryKeyForm) {
    TempDir dir;
    struct Case {
        const char* name;
        PKeyPtr key;
        KeyForm form;
        const char* label;
    };
    Case cases[] = {
        {"RSA PKCS#1", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})), KeyForm::traditional,
         "-----BEGIN RSA PRIVATE KEY-----"},
        {"RSA PKCS#8", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})), KeyForm::pkcs8,
         "-----BEGIN PRIVATE KEY-----"},
        {"EC SEC1", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")), KeyForm::traditional,
         "-----BEGIN EC PRIVATE KEY-----"},
        {"EC PKCS#8", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), KeyForm::pkcs8,
         "-----BEGIN PRIVATE KEY-----"},
        {"Ed25519 PKCS#8", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), KeyForm::pkcs8,
         "-----BEGIN PRIVATE KEY-----"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.key) << c.name;
        auto key_text = key_pem(c.key.get(), c.form);
        ASSERT_EQ(key_text.rfind(c.label, 0), 0u) << c.name << "\n" << key_text;
        auto cert = write_file(dir / "cert.pem", cert_pem(c.key.get()));
        // Other blocks before the key are skipped.
        auto key = write_file(dir / "key.pem", cert_pem(c.key.get()) + key_text);
        LogCapture log;
        auto settings = pylk::tls::load_tls_settings(cert, key);
        EXPECT_TRUE(settings) << c.name << ": " << settings.error();
        EXPECT_NE(log.text().find("HTTPS with the certificate " + cert.string()), std::string::npos) << c.name;
    }
}

TEST(GivenFiles, ChainWithAnIntermediate) {
    TempDir dir;
    PKeyPtr leaf(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PKeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    auto cert = write_file(dir / "chain.pem", cert_pem(leaf.get()) + cert_pem(other.get()));
    auto key = write_file(dir / "key.pem", key_pem(leaf.get(), KeyForm::pkcs8));
    auto settings = pylk::tls::load_tls_settings(cert, key);
    ASSERT_TRUE(settings) << settings.error();
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs((*settings)->native_handle(), &chain);
    EXPECT_EQ(sk_X509_num(chain), 1);
}

TEST(GivenFiles, BrokenFilesSayWhatIsWrong) {
    TempDir dir;
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PKeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const auto good_cert = write_file(dir / "cert.pem", cert_pem(key.get()));
    const auto good_key = write_file(dir / "key.pem", key_pem(key.get(), KeyForm::pkcs8));
    const auto cert_only = write_file(dir / "cert-only.pem", cert_pem(key.get()));
    const auto other_key = write_file(dir / "other.pem", key_pem(other.get(), KeyForm::traditional));
    const auto truncated = write_file(dir / "truncated.pem", cert_pem(key.get()).substr(0, 200));
    const auto bad_base64 =
        write_file(dir / "bad64.pem", "-----BEGIN PRIVATE KEY-----\nA*==\n-----END PRIVATE KEY-----\n");
    const auto no_cert = write_file(dir / "no-cert.pem", key_pem(key.get(), KeyForm::pkcs8));
    const auto garbage_cert =
        write_file(dir / "garbage.pem", "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n");
    const auto garbage_key =
        write_file(dir / "garbage-key.pem", "-----BEGIN EC PRIVATE KEY-----\nAQID\n-----END EC PRIVATE KEY-----\n");
    const fs::path missing = dir / "missing.pem";
    const std::string not_found = test_support::failure_text(test_support::Failure::not_found);
    struct Case {
        fs::path cert, key;
        std::string error;  // the beginning of the error text
    };
    const Case cases[] = {
        {missing, good_key, "reading the certificate " + missing.string() + ": I/O error: " + not_found},
        {good_cert, missing, "reading the key " + missing.string() + ": I/O error: " + not_found},
        {good_cert, cert_only, "reading the key " + cert_only.string() + ": no items found"},
        {truncated, good_key,
         "reading the certificate " + truncated.string() +
             ": missing section end marker: \"-----END CERTIFICATE-----\""},
        {good_cert, bad_base64, "reading the key " + bad_base64.string() + ": base64 decode error: "},
        {good_cert, other_key, "the certificate and key don't work together: "},
        {no_cert, good_key, "the certificate and key don't work together: "},
        {garbage_cert, good_key, "the certificate and key don't work together: "},
        {good_cert, garbage_key, "the certificate and key don't work together: "},
    };
    for (const auto& c : cases) {
        auto settings = pylk::tls::load_tls_settings(c.cert, c.key);
        ASSERT_FALSE(settings) << c.error;
        EXPECT_EQ(settings.error().rfind(c.error, 0), 0u) << settings.error();
        EXPECT_GT(settings.error().size(), c.error.size() - 1) << c.error;
    }
    auto mismatch = pylk::tls::load_tls_settings(good_cert, other_key);
    EXPECT_NE(mismatch.error().find("key values mismatch"), std::string::npos) << mismatch.error();
}

TEST(KeptCertificate, MadeOncePrivatelyThenReused) {
    TempDir dir;
    const fs::path folder = dir / "config/pylk";
    const fs::path kept = folder / "pylk-tls.pem";
    std::string first_serial;
    {
        LogCapture log;
        auto settings = pylk::tls::kept_certificate(folder, {"127.0.0.1", "::1", "localhost"});
        ASSERT_TRUE(settings) << settings.error();
        first_serial = serial_of(*settings);
        EXPECT_NE(log.text().find("made a self-signed certificate for 127.0.0.1, ::1, localhost in " + kept.string() +
                                  "; browsers warn about it once"),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("HTTPS with the certificate " + kept.string()), std::string::npos);
    }
    // Only the owner may read the key; folders made for it are the owner's alone.
    EXPECT_EQ(test_support::access_beyond_owner(kept), "");
    EXPECT_EQ(test_support::access_beyond_owner(folder), "");
    EXPECT_EQ(test_support::access_beyond_owner(dir / "config"), "");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"pylk-tls.pem"});  // no temporary file remains

    // The next start serves the same certificate, whatever names it asks for.
    LogCapture log;
    auto again = pylk::tls::kept_certificate(folder, {"other.example"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(serial_of(*again), first_serial);
    EXPECT_EQ(log.text().find("made a self-signed"), std::string::npos);
}

TEST(KeptCertificate, TwoFirstStartsAtOnceShareOneFile) {
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        std::shared_ptr<pylk::tls::TlsSettings> a, b;
        std::thread other([&] { a = pylk::tls::kept_certificate(dir.path(), {"localhost"}).value(); });
        b = pylk::tls::kept_certificate(dir.path(), {"localhost"}).value();
        other.join();
        EXPECT_EQ(serial_of(a), serial_of(b));
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++count;
        EXPECT_EQ(count, 1u);
    }
}

TEST(KeptCertificate, NameThatIsNoDnsNameIsLeftOut) {
    TempDir dir;
    LogCapture log;
    auto settings = pylk::tls::kept_certificate(dir.path(), {"caf\xC3\xA9", "localhost"});
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_NE(log.text().find("leaving \"caf\xC3\xA9\" out of the certificate's names"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("made a self-signed certificate for localhost in"), std::string::npos) << log.text();
}

TEST(KeptCertificate, FolderThatCannotBeMade) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto settings = pylk::tls::kept_certificate(dir / "file/pylk", {"localhost"});
    ASSERT_FALSE(settings);
    const std::string not_a_folder = test_support::failure_text(test_support::Failure::not_a_folder);
    EXPECT_EQ(settings.error(), "creating " + (dir / "file/pylk").string() + ": " + not_a_folder);
}

TEST(TlsConfig, ChoosesTheMode) {
    TempDir dir;
    // Options and variables name files in UTF-8, whatever the system's own names are.
    const fs::path folder = dir / "Schl\xC3\xBCssel \xE6\x97\xA5";
    fs::create_directory(folder);
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    auto cert_path = write_file(folder / "cert.pem", cert_pem(key.get()));
    auto key_path = write_file(folder / "key.pem", key_pem(key.get(), KeyForm::pkcs8));
    const std::string cert = common::path_to_utf8(cert_path), key_file = common::path_to_utf8(key_path);
    const fs::path kept_dir = folder / "kept";
    auto env = test_support::fake_env({{"PYLK_TLS_DIR", common::path_to_utf8(kept_dir)}});
    const std::string together =
        "--tls-cert and --tls-key go together: give both, or --tls for a self-signed certificate";
    struct Case {
        std::vector<std::string> args;
        bool tls;
        std::string error;
    };
    const Case cases[] = {
        {{}, false, ""},
        {{"--tls=false"}, false, ""},
        {{"--tls=0"}, false, ""},
        {{"--tls=OFF"}, false, ""},
        {{"--tls=No"}, false, ""},
        {{"--tls-cert=" + cert}, false, together},
        {{"--tls-key=" + key_file, "--tls"}, false, together},
        {{"--tls-cert=" + cert, "--tls-key=" + key_file, "--tls"}, true, ""},
    };
    for (const auto& c : cases) {
        auto settings = pylk::tls::tls_config(pylk::Options::scan(c.args), {"localhost"}, env);
        if (!c.error.empty()) {
            ASSERT_FALSE(settings);
            EXPECT_EQ(settings.error(), c.error);
            continue;
        }
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(*settings != nullptr, c.tls) << (c.args.empty() ? "" : c.args[0]);
    }
    EXPECT_FALSE(fs::exists(kept_dir));  // nothing made while given files or no TLS were asked for
    auto kept = pylk::tls::tls_config(pylk::Options::scan({"--tls", "yes"}), {"localhost"}, env);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_TRUE(*kept);
    EXPECT_TRUE(fs::exists(kept_dir / "pylk-tls.pem"));

    // Any letter case reads; a value that is neither true nor false never leaves plain HTTP.
    struct Word {
        const char* arg;
        bool warned;
    };
    for (auto [arg, warned] : {Word{"--tls=TRUE", false}, Word{"--tls=Yes", false}, Word{"--tls=ON", false},
                               Word{"--tls=1", false}, Word{"--tls=maybe", true}, Word{"--tls=", true}}) {
        LogCapture log;
        auto settings = pylk::tls::tls_config(pylk::Options::scan({arg}), {"localhost"}, env);
        ASSERT_TRUE(settings) << arg << ": " << settings.error();
        EXPECT_TRUE(*settings) << arg;
        EXPECT_EQ(log.text().find("is neither true nor false; serving HTTPS") != std::string::npos, warned)
            << arg << ": " << log.text();
    }
}

TEST(TlsConfig, KeptFolder) {
    EXPECT_EQ(pylk::tls::kept_certificate_folder(test_support::fake_env({{"PYLK_TLS_DIR", "some/where/"}})),
              fs::path("some/where/"));
    EXPECT_EQ(pylk::tls::kept_certificate_folder(test_support::fake_env({{"PYLK_TLS_DIR", ""}})) / "pylk-tls.pem",
              fs::path("pylk-tls.pem"));
}

}  // namespace
