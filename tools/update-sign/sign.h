// Signing an update for the relay: the manifest is serialised once, those exact bytes are
// signed with the release key's private half (Ed25519) and both go into update.json, the
// body the relay answers "/api/client/update" with.
//
//   auto json = make_signed_manifest({.private_key_pem = pem, .version = "0.6.0",
//                                     .platform_key = "linux-x64", .package = "pkg.zip"});
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::update_sign {

struct SignRequest {
    std::string private_key_pem;  // an Ed25519 private key (openssl genpkey -algorithm ed25519)
    std::string version;
    std::string notes;
    std::string released_at;
    std::string platform_key;
    std::filesystem::path package;
    std::string filename;  // the package's file name when empty
    std::string url;       // "/downloads/" and the file name when empty
};

struct PackageFacts {
    std::string sha256;  // lower-case hexadecimal
    std::uint64_t size = 0;
};

// The SHA-256 and the size of a file, read in pieces.
common::Result<PackageFacts> package_facts(const std::filesystem::path& package);

// The envelope {"payload": ..., "signature": ...} over `payload`, signed as it stands.
common::Result<std::string> sign_payload(std::string_view private_key_pem, std::string_view payload);

// The manifest of one artifact, signed: the text of update.json.
common::Result<std::string> make_signed_manifest(const SignRequest& request);

}  // namespace nimbra::update_sign
