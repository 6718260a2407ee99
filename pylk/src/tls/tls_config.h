// HTTPS set-up at start-up: the given PEM files (--tls-cert, --tls-key) or the kept
// self-signed certificate (--tls), made on the first start and used on every later one.
#pragma once

#include "common/result.h"
#include "lib/options.h"

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pylk::tls {

// Shared read-only by every connection: TLS 1.2 and 1.3, one chain and key, ALPN
// "http/1.1" only.
using TlsSettings = boost::asio::ssl::context;

inline constexpr const char* kept_file_name = "pylk-tls.pem";

// The TLS settings, or null for plain HTTP. Every error stops start-up.
common::Result<std::shared_ptr<TlsSettings>> tls_config(const Options& options, const std::vector<std::string>& names,
                                                        const EnvLookup& env);

// The kept certificate's folder: PYLK_TLS_DIR, else "pylk" in the user's local
// application data folder, else "pylk" in the working folder.
std::filesystem::path kept_certificate_folder(const EnvLookup& env);

// Uses the kept certificate in `folder`, making it first when it does not exist.
common::Result<std::shared_ptr<TlsSettings>> kept_certificate(const std::filesystem::path& folder,
                                                              const std::vector<std::string>& names);

// Builds the settings from a PEM certificate chain and a PEM private key.
common::Result<std::shared_ptr<TlsSettings>> load_tls_settings(const std::filesystem::path& cert_file,
                                                               const std::filesystem::path& key_file);

}  // namespace pylk::tls
