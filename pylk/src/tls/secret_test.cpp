// Key material must not outlive its use in freed heap memory, where the next allocation
// (a log line, a request buffer) would hand it on. This program replaces the global
// allocator so that every block freed while a key is read can be searched for the key.
#include "tls/certificate.h"
#include "tls/pem.h"
#include "tls/tls_config.h"

#include "../../../tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace {

struct Marker {
    unsigned char bytes[48];
    std::size_t size = 0;
};
Marker markers[2];
std::atomic<bool> scanning{false};
std::atomic<int> blocks_with_key{0};

// Each block carries its size in front of it, so that a freed block can be searched whole
// (the C library's own size query differs between systems). The header keeps the block
// aligned as malloc's own.
constexpr std::size_t header = alignof(std::max_align_t);

void* allocate_or_null(std::size_t n) noexcept {
    auto* p = static_cast<unsigned char*>(std::malloc(header + n));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    return p + header;
}

void* allocate(std::size_t n) {
    if (void* p = allocate_or_null(n)) return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    if (!p) return;
    auto* block = static_cast<unsigned char*>(p) - header;
    if (scanning.load()) {
        std::size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        const auto* begin = static_cast<const unsigned char*>(p);
        for (const auto& m : markers) {
            if (m.size && std::search(begin, begin + size, m.bytes, m.bytes + m.size) != begin + size)
                blocks_with_key.fetch_add(1);
        }
    }
    std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string key_section(const std::string& pem) {
    auto begin = pem.find("-----BEGIN PRIVATE KEY-----");
    auto end = pem.find("-----END PRIVATE KEY-----");
    if (begin == std::string::npos || end == std::string::npos) return {};
    return pem.substr(begin, end - begin) + "-----END PRIVATE KEY-----\r\n";
}

std::string certificate_section(const std::string& pem) {
    return pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----"));
}

// Remembers a piece of the key's Base64 text (from within one line, as the file has
// it) and of its DER bytes to search for.
void remember_key(const std::string& key_pem) {
    auto first_line_end = key_pem.find('\n');
    auto second_line = key_pem.substr(first_line_end + 1, 64);
    ASSERT_EQ(second_line.find_first_of("\r\n-"), std::string::npos);
    std::memcpy(markers[0].bytes, second_line.data() + 12, 40);
    markers[0].size = 40;
    std::string body;
    for (char c : key_pem.substr(first_line_end + 1, key_pem.find("-----END") - first_line_end - 1))
        if (c != '\r' && c != '\n') body += c;
    auto der = pylk::tls::decode_pem_base64(body);
    ASSERT_TRUE(der);
    ASSERT_GT(der->size(), 80u);
    std::memcpy(markers[1].bytes, der->data() + der->size() / 2, 32);
    markers[1].size = 32;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(KeyMaterial, NoFreedBlockHoldsTheKeyAfterReadingIt) {
    TempDir dir;
    auto mine = pylk::tls::make_self_signed_pem({"localhost"});
    auto other = pylk::tls::make_self_signed_pem({"localhost"});
    ASSERT_TRUE(mine && other);
    const auto combined = dir.path() / "combined.pem";
    const auto cert_file = dir.path() / "cert.pem";
    const auto foreign_key = dir.path() / "foreign-key.pem";
    const auto broken_key = dir.path() / "broken-key.pem";
    write(combined, *mine);
    write(cert_file, certificate_section(*mine));
    write(foreign_key, key_section(*other));
    // A key whose DER the key parser refuses.
    std::string broken = key_section(*mine);
    broken.replace(broken.find('\n') + 1, 4, "MAAA");
    write(broken_key, broken);

    struct Case {
        const char* name;
        fs::path cert, key;
        const std::string* key_pem;
        bool loads;
    } cases[] = {
        {"certificate and key in one file", combined, combined, &*mine, true},
        {"a key that does not match", cert_file, foreign_key, &*other, false},
        {"a key the parser refuses", cert_file, broken_key, &*mine, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remember_key(key_section(*c.key_pem));
        blocks_with_key = 0;
        scanning = true;
        bool loaded = static_cast<bool>(pylk::tls::load_tls_settings(c.cert, c.key));
        scanning = false;
        EXPECT_EQ(loaded, c.loads);
        EXPECT_EQ(blocks_with_key.load(), 0);
    }
}

TEST(KeyMaterial, TheSearchFindsAKeyLeftInFreedMemory) {
    // The check above must be able to fail: a plain copy of the key's text is found,
    // and so is a plain copy of its DER bytes.
    auto pem = pylk::tls::make_self_signed_pem({"localhost"});
    ASSERT_TRUE(pem);
    const std::string key_pem = key_section(*pem);
    remember_key(key_pem);
    auto found_in_freed_copy = [](const std::string& bytes) {
        blocks_with_key = 0;
        scanning = true;
        {
            std::string copy = bytes;
            (void)copy;
        }
        scanning = false;
        return blocks_with_key.load();
    };
    EXPECT_GT(found_in_freed_copy(key_pem), 0);
    auto der = pylk::tls::decode_pem_base64([&] {
        std::string body;
        for (char c : key_pem.substr(key_pem.find('\n') + 1, key_pem.find("-----END") - key_pem.find('\n') - 1))
            if (c != '\r' && c != '\n') body += c;
        return body;
    }());
    ASSERT_TRUE(der);
    EXPECT_GT(found_in_freed_copy(std::string(der->begin(), der->end())), 0);
}

}  // namespace
