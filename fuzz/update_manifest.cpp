// Update manifests: any response body either fails with one of the check's fixed
// messages or gives a manifest; the same bytes read as a manifest text never crash.
// The seed corpus holds envelopes signed with the key pair whose public half is below.
#include "fuzz_input.h"
#include "updater/manifest.h"

#include <array>
#include <cstdlib>
#include <string_view>

namespace {
constexpr std::string_view seed_key = "4xX6KM6EQ7uGb1p6spumKOKcojkk4/f3UbsVklhmrFY=";
constexpr std::array<std::string_view, 7> messages = {
    "Ungültiges Update-Manifest-Format",
    "Ungültiger Update-Public-Key",
    "Update-Public-Key hat ungültige Länge",
    "Ungültige Update-Signatur (Base64)",
    "Update-Signatur hat ungültige Länge",
    "Update-Signaturprüfung fehlgeschlagen (Ed25519)",
    "Signierte Update-Nutzdaten konnten nicht geparst werden",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra::updater;
    const std::string_view body = pylk::fuzz::as_text(data, size);
    auto manifest = verify_signed_manifest(body, seed_key);
    if (!manifest) {
        bool known = false;
        for (auto m : messages) known = known || manifest.error() == m;
        // The built-in key is good, so its two failures can never come.
        if (!known || manifest.error() == messages[1] || manifest.error() == messages[2]) std::abort();
    }
    (void)read_update_manifest(body);
    (void)parse_version(body);
    return 0;
}
