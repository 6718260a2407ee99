#include "updater/manifest.h"

#include "common/base64.h"
#include "common/json.h"
#include "ed25519_signer.h"

#include <gtest/gtest.h>

namespace {
using namespace nimbra::updater;
using test_keys::Ed25519Signer;

const std::string good_payload =
    R"({"version":"0.6.0","released_at":"2026-01-01T10:00:00Z","notes":"Neu","artifacts":{)"
    R"("linux-x64":{"filename":"nimbra.zip","url":"/downloads/nimbra.zip","sha256":"AB12","size":12},)"
    R"("windows-x64":{"filename":"n.exe","url":"https://example.org/n.exe","sha256":"cd","size":0}}})";

std::string json_text(std::string_view text) {
    std::string out;
    common::json::write_string(out, text);
    return out;
}

std::string envelope(std::string_view payload, std::string_view signature) {
    return R"({"payload":)" + json_text(payload) + R"(,"signature":)" + json_text(signature) + "}";
}

class SignedManifest : public ::testing::Test {
protected:
    Ed25519Signer signer;
    std::string key = signer.public_key();

    std::string signed_body(std::string_view payload) const { return envelope(payload, signer.sign(payload)); }
};

TEST_F(SignedManifest, AGoodEnvelopeGivesTheManifest) {
    auto m = verify_signed_manifest(signed_body(good_payload), key);
    ASSERT_TRUE(m) << m.error() << ": " << m.cause();
    EXPECT_EQ(m->version, "0.6.0");
    EXPECT_EQ(m->released_at, "2026-01-01T10:00:00Z");
    EXPECT_EQ(m->notes, "Neu");
    ASSERT_EQ(m->artifacts.size(), 2u);
    const UpdateArtifact& a = m->artifacts.at("linux-x64");
    EXPECT_EQ(a.filename, "nimbra.zip");
    EXPECT_EQ(a.url, "/downloads/nimbra.zip");
    EXPECT_EQ(a.sha256, "AB12");
    EXPECT_EQ(a.size, 12u);
    EXPECT_EQ(m->artifacts.at("windows-x64").url, "https://example.org/n.exe");
}

// Each row: a response body (built with the fixture's key pair) and the message it gives;
// an empty message means the manifest is accepted.
TEST_F(SignedManifest, EnvelopeSignatureAndPayloadTable) {
    const std::string sig = signer.sign(good_payload);
    std::string escaped_letter = envelope(good_payload, sig);
    escaped_letter.replace(escaped_letter.find("version"), 1, "\\u0076");  // "v" as its escape
    std::string changed = good_payload;
    changed[changed.find("0.6.0")] = '1';
    const std::string other_key_sig = Ed25519Signer().sign(good_payload);
    const std::string short_sig = common::encode_base64(std::string(48, 'x'));
    std::string sig_break = sig;
    sig_break.insert(40, "\n");
    std::string url_safe = sig;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (url_safe == sig) url_safe[0] = '-';

    const std::string format = "Ungültiges Update-Manifest-Format";
    const std::string base64 = "Ungültige Update-Signatur (Base64)";
    const std::string length = "Update-Signatur hat ungültige Länge";
    const std::string ed25519 = "Update-Signaturprüfung fehlgeschlagen (Ed25519)";
    const std::string payload = "Signierte Update-Nutzdaten konnten nicht geparst werden";
    struct Case {
        std::string name;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"additional keys, nested",
         R"({"x":{"a":[1,{"b":null}]},"payload":)" + json_text(good_payload) + R"(,"signature":")" + sig +
             R"(","y":[[]]})",
         ""},
        {"array form", "[" + json_text(good_payload) + ",\"" + sig + "\"]", ""},
        {"array form too short", "[" + json_text(good_payload) + "]", format},
        {"array form too long", "[" + json_text(good_payload) + ",\"" + sig + "\",1]", format},
        {"payload twice", R"({"payload":"{}","payload":)" + json_text(good_payload) + R"(,"signature":")" + sig + "\"}",
         format},
        {"payload missing", R"({"signature":")" + sig + "\"}", format},
        {"payload a number", R"({"payload":1,"signature":")" + sig + "\"}", format},
        {"trailing characters", envelope(good_payload, sig) + " x", format},
        {"trailing white space", envelope(good_payload, sig) + " \t\r\n", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + envelope(good_payload, sig), format},
        {"empty body", "", format},
        {"a string", "\"payload\"", format},
        {"lone surrogate escape", R"({"payload":"\ud800","signature":")" + sig + "\"}", format},
        {"invalid UTF-8", "{\"payload\":\"\xC3\",\"signature\":\"" + sig + "\"}", format},
        {"128 levels", std::string(128, '[') + std::string(128, ']'), format},
        {"signature with a line feed at its end", envelope(good_payload, sig + "\n"), ""},
        {"signature with Unicode blanks around it", envelope(good_payload, "\u3000\u00A0" + sig + "\u2029"), ""},
        {"signature broken in the middle", envelope(good_payload, sig_break), base64},
        {"signature without its padding", envelope(good_payload, sig.substr(0, 86)), base64},
        {"signature in the URL-safe alphabet", envelope(good_payload, url_safe), base64},
        {"signature of 48 bytes", envelope(good_payload, short_sig), length},
        {"payload changed after signing", envelope(changed, sig), ed25519},
        {"signed by another key", envelope(good_payload, other_key_sig), ed25519},
        {"one letter written as its escape", escaped_letter, ""},
        {"payload of another record", signed_body(R"({"version":"1.0.0"})"), payload},
        {"payload not JSON", signed_body("version 1.0.0"), payload},
    };
    for (const auto& c : cases) {
        auto m = verify_signed_manifest(c.body, key);
        if (c.message.empty()) {
            EXPECT_TRUE(m) << c.name << ": " << m.error() << ": " << m.cause();
        } else {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error(), c.message) << c.name << " (cause: " << m.cause() << ")";
        }
    }
}

TEST_F(SignedManifest, ReaderCausesNameTheFault) {
    auto m = verify_signed_manifest("[" + json_text(good_payload) + "]", key);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.cause(), "invalid length 1, expected struct SignedManifestEnvelope with 2 elements");
    m = verify_signed_manifest("7", key);
    ASSERT_FALSE(m);
    EXPECT_NE(m.cause().find("struct SignedManifestEnvelope"), std::string::npos) << m.cause();
    m = verify_signed_manifest(R"({"payload":"","payload":"","signature":""})", key);
    EXPECT_EQ(m.cause(), "duplicate field `payload`");
    m = verify_signed_manifest(signed_body(R"(["1.0.0","","",{}])"), key);
    EXPECT_TRUE(m) << m.error() << ": " << m.cause();
    m = verify_signed_manifest(signed_body(R"(["1.0.0","",""])"), key);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.cause(), "invalid length 3, expected struct UpdateManifest with 4 elements");
    m = verify_signed_manifest(signed_body(R"({"version":"1","artifacts":{"k":["f","u","s"]}})"), key);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.cause(), "invalid length 3, expected struct UpdateArtifact with 4 elements");
    m = verify_signed_manifest(signed_body(R"({"version":"1"})"), key);
    EXPECT_EQ(m.cause(), "missing field `artifacts`");
}

// Signed payloads: what the manifest reader accepts and refuses.
TEST_F(SignedManifest, PayloadTable) {
    const std::string artifact = R"({"filename":"f","url":"/f","sha256":"00","size":)";
    struct Case {
        std::string payload;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"version":"1.0.0","artifacts":{}})", true},
        {R"({"version":"1.0.0","notes":"n","artifacts":{},"extra":{"deep":[1,[2,{"x":3}]]}})", true},
        {R"({"version":"1.0.0","artifacts":{"k":)" + artifact + "18446744073709551615}}}", true},
        {R"({"version":"1.0.0"})", false},
        {R"({"version":null,"artifacts":{}})", false},
        {R"({"version":"1.0.0","notes":null,"artifacts":{}})", false},
        {R"({"version":"1.0.0","released_at":null,"artifacts":{}})", false},
        {R"({"version":"1.0.0","version":"1.0.1","artifacts":{}})", false},
        {R"({"version":"1.0.0","artifacts":[]})", false},
        {R"({"version":"1.0.0","artifacts":{"k":1}})", false},
        {R"({"version":"1.0.0","artifacts":{"k":)" + artifact + "-1}}}", false},
        {R"({"version":"1.0.0","artifacts":{"k":)" + artifact + "1.5}}}", false},
        {R"({"version":"1.0.0","artifacts":{"k":)" + artifact + "1e3}}}", false},
        {R"({"version":"1.0.0","artifacts":{"k":)" + artifact + "\"12\"}}}", false},
        {R"({"version":"1.0.0","artifacts":{"k":)" + artifact + "18446744073709551616}}}", false},
        {R"({"version":"1.0.0","artifacts":{"k":{"filename":"f","url":"/f","size":1}}})", false},
        {R"({"version":"1.0.0","Artifacts":{}})", false},
        {R"({"version":"1.0.0","artifacts":{}} x)", false},
    };
    for (const auto& c : cases) {
        auto m = verify_signed_manifest(signed_body(c.payload), key);
        if (c.accepted) {
            EXPECT_TRUE(m) << c.payload << ": " << m.error() << ": " << m.cause();
        } else {
            ASSERT_FALSE(m) << c.payload;
            EXPECT_EQ(m.error(), "Signierte Update-Nutzdaten konnten nicht geparst werden") << c.payload;
            EXPECT_FALSE(m.cause().empty()) << c.payload;
        }
    }
    auto m = verify_signed_manifest(signed_body(R"({"version":"1.0.0","artifacts":{}})"), key);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->released_at, "");
    EXPECT_EQ(m->notes, "");
    EXPECT_TRUE(m->artifacts.empty());

    // A platform key written twice keeps its later entry.
    m = verify_signed_manifest(
        signed_body(R"({"version":"1.0.0","artifacts":{"k":)" + artifact + "1},\"k\":" + artifact + "2}}}"), key);
    ASSERT_TRUE(m) << m.error() << ": " << m.cause();
    EXPECT_EQ(m->artifacts.at("k").size, 2u);
}

TEST_F(SignedManifest, KeyTable) {
    const std::string body = signed_body(good_payload);
    const std::string raw = *common::decode_base64_canonical(key);
    struct Case {
        std::string name;
        std::string key;
        std::string message;
    };
    const Case cases[] = {
        {"the key", key, ""},
        {"blanks and line breaks around it", " \t\n" + key + "\r\n\v\f", ""},
        {"Unicode blanks around it", "\u00A0\u2000" + key + "\u3000\u0085", ""},
        {"not Base64", "*" + key.substr(1), "Ungültiger Update-Public-Key"},
        {"padding missing", key.substr(0, 43), "Ungültiger Update-Public-Key"},
        {"a blank inside", key.substr(0, 20) + " " + key.substr(21), "Ungültiger Update-Public-Key"},
        {"empty", "", "Update-Public-Key hat ungültige Länge"},
        {"31 bytes", common::encode_base64(raw.substr(0, 31)), "Update-Public-Key hat ungültige Länge"},
        {"33 bytes", common::encode_base64(raw + "x"), "Update-Public-Key hat ungültige Länge"},
        {"another key", Ed25519Signer().public_key(), "Update-Signaturprüfung fehlgeschlagen (Ed25519)"},
    };
    for (const auto& c : cases) {
        auto m = verify_signed_manifest(body, c.key);
        if (c.message.empty()) {
            EXPECT_TRUE(m) << c.name << ": " << m.error() << ": " << m.cause();
        } else {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error(), c.message) << c.name;
        }
    }
    // The key is looked at only once the envelope is well formed.
    auto m = verify_signed_manifest("{", "*");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Ungültiges Update-Manifest-Format");
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Under a key of small order, a signature whose R has small order and whose S is 0
// verifies for many messages (for the identity key: every message). Every spelling of such
// a key, canonical or not, with either sign bit, is refused before any signature is tried.
TEST(SmallOrderKeys, AreRefusedWithForgedSignatures) {
    const std::string_view ys[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    const std::string identity = from_hex(ys[1]);
    const std::string zero(32, '\0');
    const std::string forgeries[] = {identity + zero, zero + zero};
    int payload_no = 0;
    for (std::string_view y : ys) {
        for (bool sign : {false, true}) {
            std::string key = from_hex(y);
            if (sign) key[31] = static_cast<char>(key[31] | 0x80);
            const std::string key_text = common::encode_base64(key);
            for (const std::string& forged : forgeries) {
                for (int i = 0; i < 4; ++i) {
                    const std::string payload =
                        R"({"version":"9.9.)" + std::to_string(payload_no++) + R"(","artifacts":{}})";
                    auto m = verify_signed_manifest(envelope(payload, common::encode_base64(forged)), key_text);
                    ASSERT_FALSE(m) << key_text;
                    EXPECT_EQ(m.error(), "Ungültiger Update-Public-Key") << key_text;
                }
            }
            EXPECT_FALSE(decode_update_public_key(key_text)) << key_text;
        }
    }
    // The same check lets an ordinary key through.
    EXPECT_TRUE(decode_update_public_key(Ed25519Signer().public_key()));
}

TEST(Versions, NewerThanTheApplicationVersion) {
    EXPECT_EQ(app_version, "0.5.2");
    struct Case {
        std::string candidate;
        bool newer;
    };
    const Case cases[] = {
        {"0.5.10", true},
        {"0.6.0", true},
        {"1.0.0", true},
        {"v0.6.0-beta.1", true},
        {"0.5.3+build7", true},
        {"0.5.2", false},
        {" V0.5.2 ", false},
        {"vv0.5.2", false},
        {"0.5.2-rc1", false},
        {"0.5.1", false},
        {"0.6", false},
        {"0.6.0.1", false},
        {"0.6.x", false},
        {"0. 6.0", false},
        {"-1.0.0", false},
        {"18446744073709551616.0.0", false},
        {"\u30000.6.0\u00A0", true},
        {"00.06.000", true},
        {"0.+6.0", false},
        {"0..6", false},
        {"", false},
        {"1.0.0-", true},
        {"Vv1.0.0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(app_version, c.candidate), c.newer) << c.candidate;
    EXPECT_EQ(parse_version("v18446744073709551615.0.007"), (VersionTriple{18446744073709551615u, 0, 7}));
    EXPECT_FALSE(parse_version("1.0.18446744073709551616"));
    EXPECT_FALSE(is_newer_version("x", "9.9.9"));
    EXPECT_FALSE(is_newer_version("1.2.3", "1.2.3"));
    EXPECT_TRUE(is_newer_version("1.2.3", "1.10.0"));
    EXPECT_FALSE(is_newer_version("2.0.0", "1.99.99"));
}

TEST(PlatformKey, IsThisBuildsOwn) {
#ifdef _WIN32
    EXPECT_EQ(platform_key, "windows-x64");
#else
    EXPECT_EQ(platform_key, "linux-x64");
#endif
}

}  // namespace
