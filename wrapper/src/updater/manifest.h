// The signed update manifest the relay publishes: its three records, the Ed25519 check
// that proves the release key issued it, and the version rules that decide whether a
// release is newer than this build.
//
//   auto manifest = verify_signed_manifest(body, update_public_key());
//   if (!manifest) show(manifest.error());          // the message alone; cause() for diagnostics
//   else if (is_newer_version(app_version, manifest->version)) ...
//       manifest->artifacts.find(std::string(platform_key))
#pragma once

#include "common/result.h"
#include "nimbra/version.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nimbra::updater {

// The version this build compares against, reports and sends.
inline const std::string_view app_version = nimbra::version_text();

// The key under which the manifest's `artifacts` holds this build's package. A Linux
// build has its own key, so that it never takes the Windows package.
#ifdef _WIN32
inline constexpr std::string_view platform_key = "windows-x64";
#else
inline constexpr std::string_view platform_key = "linux-x64";
#endif

struct UpdateArtifact {
    std::string filename;
    std::string url;     // absolute, or a path beginning with one "/"
    std::string sha256;  // hexadecimal, as published
    std::uint64_t size = 0;
};

struct UpdateManifest {
    std::string version;
    std::string released_at;  // empty when absent
    std::string notes;        // empty when absent
    std::unordered_map<std::string, UpdateArtifact> artifacts;
};

struct SignedManifestEnvelope {
    std::string payload;    // the manifest's JSON text, exactly the bytes that were signed
    std::string signature;  // Base64 of the 64-byte Ed25519 signature
};

// The response body of the update check, verified against `key_text` (the Base64 of a
// 32-byte Ed25519 public key): the manifest, or a failure whose message is one of the
// fixed texts and whose cause is the lower-level reader's or decoder's error.
common::Result<UpdateManifest> verify_signed_manifest(std::string_view body, std::string_view key_text);

// The update verification key this program is built with (44 characters of Base64).
// Linked in from the build's key library: the release key for the product, the build's
// throw-away test key for test programs.
std::string_view update_public_key();

// The 32 key bytes of `key_text`, with white space at both ends removed. Refused with
// "Ungültiger Update-Public-Key" when the text is not canonical Base64 or the key encodes a
// point of small order (under such a key forged signatures verify), and with
// "Update-Public-Key hat ungültige Länge" when it does not hold 32 bytes.
common::Result<std::string> decode_update_public_key(std::string_view key_text);

// The readers of the two texts, as `verify_signed_manifest` uses them; their errors are
// the JSON reader's.
common::Result<SignedManifestEnvelope> read_signed_manifest_envelope(std::string_view body);
common::Result<UpdateManifest> read_update_manifest(std::string_view text);

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// "v1.2.3-beta+build" → (1, 2, 3); nothing when the text does not follow the rules.
std::optional<VersionTriple> parse_version(std::string_view text);

// True only when both versions parse and the candidate is greater.
bool is_newer_version(std::string_view current, std::string_view candidate);

}  // namespace nimbra::updater
