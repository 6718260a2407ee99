#include "tls/tls_config.h"

#include "common/log.h"
#include "common/path_text.h"
#include "common/random.h"
#include "platform/private_files.h"
#include "platform/system.h"
#include "tls/certificate.h"
#include "tls/openssl.h"
#include "tls/pem.h"

#include <openssl/ssl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pylk::tls {
namespace {

auto logger() { return common::log::get("pylk::tls"); }

// Only "http/1.1" is offered, so browsers speak HTTP/1.1 to us over TLS; a client
// that offers ALPN without it is refused, as ALPN asks.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
                unsigned int offered_size, void*) {
    static const unsigned char ours[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_size, ours, sizeof ours - 1, offered, offered_size) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

common::Result<EVP_PKEY*> parse_key(const PemItem& item) {
    const unsigned char* p = item.der.data();
    const long size = static_cast<long>(item.der.size());
    EVP_PKEY* key = nullptr;
    switch (item.kind) {
        case PemKind::rsa_key:
            key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size);
            break;
        case PemKind::ec_key:
            key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size);
            break;
        case PemKind::pkcs8_key: {
            PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size);
            if (info) key = EVP_PKCS82PKEY(info);
            PKCS8_PRIV_KEY_INFO_free(info);
            break;
        }
        default:
            break;
    }
    if (!key) return common::make_error(openssl_error("the private key cannot be read"));
    return key;
}

// Names that cannot stand in a certificate would make it fail to be made; they are
// left out, so that a computer name with non-ASCII letters does not stop start-up.
std::vector<std::string> usable_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (is_certificate_name(name)) {
            out.push_back(name);
        } else {
            logger()->warn(
                "leaving \"{}\" out of the certificate's names: it is neither an IP address nor an ASCII name", name);
        }
    }
    return out;
}

std::string temporary_name() { return fmt::format(".pylk-tls-{}.tmp", common::random_hex(8)); }

}  // namespace

common::Result<std::shared_ptr<TlsSettings>> load_tls_settings(const std::filesystem::path& cert_file,
                                                               const std::filesystem::path& key_file) {
    auto chain = read_certificates(cert_file);
    if (!chain)
        return common::make_error(
            fmt::format("reading the certificate {}: {}", common::path_to_utf8(cert_file), chain.error()));
    auto key_item = read_private_key(key_file);
    if (!key_item)
        return common::make_error(
            fmt::format("reading the key {}: {}", common::path_to_utf8(key_file), key_item.error()));
    // Every way out of here, refusals included, wipes the key's bytes.
    struct WipeKey {
        std::vector<std::uint8_t>& der;
        ~WipeKey() { OPENSSL_cleanse(der.data(), der.size()); }
    } wipe_key{key_item->der};

    auto refused = [](std::string_view fallback) {
        return common::make_error("the certificate and key don't work together: " + openssl_error(fallback));
    };
    auto settings = std::make_shared<TlsSettings>(TlsSettings::tls_server);
    SSL_CTX* ctx = settings->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);

    if (chain->empty()) return refused("the certificate file holds no certificate");
    for (std::size_t i = 0; i < chain->size(); ++i) {
        const unsigned char* p = (*chain)[i].data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>((*chain)[i].size())));
        if (!cert) return refused("a certificate cannot be read");
        // The first certificate is the server's own, the rest its chain.
        bool ok =
            i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) == 1 : SSL_CTX_add1_chain_cert(ctx, cert.get()) == 1;
        if (!ok) return refused("the certificate was refused");
    }
    auto key = parse_key(*key_item);
    if (!key) return common::make_error("the certificate and key don't work together: " + key.error());
    PKeyPtr owned(*key);
    if (SSL_CTX_use_PrivateKey(ctx, owned.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return refused("the key was refused");
    logger()->info("HTTPS with the certificate {}", common::path_to_utf8(cert_file));
    return settings;
}

std::filesystem::path kept_certificate_folder(const EnvLookup& env) {
    if (auto dir = env("PYLK_TLS_DIR")) return common::path_from_utf8(*dir);
    if (auto app_data = platform::local_app_data_folder()) return *app_data / "pylk";
    return "pylk";
}

common::Result<std::shared_ptr<TlsSettings>> kept_certificate(const std::filesystem::path& folder,
                                                              const std::vector<std::string>& names) {
    const auto kept = folder / kept_file_name;
    std::error_code exists_ec;
    // Once made, the certificate is never renewed: browsers keep trusting the exception.
    if (std::filesystem::status(kept, exists_ec).type() != std::filesystem::file_type::not_found && !exists_ec)
        return load_tls_settings(kept, kept);

    if (auto made = platform::create_private_folders(folder); !made)
        return common::make_error(fmt::format("creating {}: {}", common::path_to_utf8(folder), made.error()));
    const auto used = usable_names(names);
    auto pem = make_self_signed_pem(used);
    if (!pem) return common::make_error("making a certificate: " + pem.error());
    const auto temporary = folder / common::path_from_utf8(temporary_name());
    auto written = platform::write_new_private_file(temporary, *pem);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!written)
        return common::make_error(fmt::format("writing {}: {}", common::path_to_utf8(temporary), written.error()));

    // The link lets exactly one of two pylk starting at once become the kept file.
    bool ours = false;
    std::error_code link_ec;
    std::filesystem::create_hard_link(temporary, kept, link_ec);
    if (!link_ec) {
        ours = true;
    } else if (link_ec != std::errc::file_exists) {
        std::error_code rename_ec;
        std::filesystem::rename(temporary, kept, rename_ec);
        ours = !rename_ec;
    }
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    if (ours) {
        logger()->info("made a self-signed certificate for {} in {}; browsers warn about it once",
                       fmt::join(used, ", "), common::path_to_utf8(kept));
    }
    return load_tls_settings(kept, kept);
}

common::Result<std::shared_ptr<TlsSettings>> tls_config(const Options& options, const std::vector<std::string>& names,
                                                        const EnvLookup& env) {
    auto cert = options.option_text("tls-cert");
    auto key = options.option_text("tls-key");
    if (cert && key) return load_tls_settings(common::path_from_utf8(*cert), common::path_from_utf8(*key));
    if (cert || key)
        return common::make_error(
            "--tls-cert and --tls-key go together: give both, or --tls for a self-signed certificate");
    // A value that reads as neither true nor false must not leave the server on plain HTTP.
    auto tls = option_safe_flag(options, "tls", false, true, "serving HTTPS");
    if (tls.warning) logger()->warn("{}", *tls.warning);
    if (!tls.value) return std::shared_ptr<TlsSettings>();
    return kept_certificate(kept_certificate_folder(env), names);
}

}  // namespace pylk::tls
