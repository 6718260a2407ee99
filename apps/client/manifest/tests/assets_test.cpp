#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manifest/app_icon.h"
#include "manifest/assets.h"

namespace nimbra::manifest {
namespace {

std::string compress(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(EmbeddedAssets, TheBuiltTableIsSortedAndDecompresses) {
    AssetTable table = embedded_assets();
    auto entries = table.list();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    for (auto [key, data] : entries) {
        EXPECT_TRUE(key.starts_with("/")) << key;
        auto file = table.get(key);
        ASSERT_TRUE(file) << key;
        EXPECT_EQ(brotli_decompress(data), file);  // list gives the stored, compressed bytes
    }
    auto page = table.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
    EXPECT_FALSE(table.get("index.html"));  // exact keys: no leading "/" added here
    EXPECT_FALSE(table.get("/INDEX.html"));
    EXPECT_FALSE(table.get("/index.html/"));
    EXPECT_TRUE(table.page_hashes("/index.html").empty());  // the bridge is a user script: no global hash
    EXPECT_TRUE(table.page_hashes("/nowhere").empty());
}

TEST(EmbeddedAssets, ThePageIsThreeFilesWithTheBuildsDefaultRelay) {
    AssetTable table = embedded_assets();
    std::vector<std::string> keys;
    for (auto [key, data] : table.list()) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"/assets/page.css", "/assets/page.js", "/index.html"}));
    auto script = table.get("/assets/page.js");
    ASSERT_TRUE(script);
    EXPECT_NE(script->find("\"" NIMBRA_DEFAULT_RELAY "\""), std::string::npos);
    EXPECT_EQ(script->find("@NIMBRA_DEFAULT_RELAY@"), std::string::npos);
    // The texts come first in the joined module: the rest of the script reads them.
    EXPECT_LT(script->find("const TEXTS"), script->find("const bridge"));
}

// A small table of our own, so that the cases do not hang on the page's file names.
struct OwnTable {
    std::string index = compress("<!DOCTYPE html><p>home</p>");
    std::string about = compress("<!DOCTYPE html><p>about</p>");
    std::string docs = compress("<!DOCTYPE html><p>docs</p>");
    std::string script = compress("export const x = 1;");
    std::string spaced = compress("spaced");
    std::string damaged = [] {
        std::string d = compress(std::string(4000, 'x') + "tail");
        d.resize(d.size() / 2);  // a truncated stream
        return d;
    }();
    std::string corrupt = [] {
        std::string d = compress("some text that will be corrupted somewhere in the middle");
        for (std::size_t i = 2; i < d.size(); i += 3) d[i] = static_cast<char>(d[i] ^ 0x5a);
        return d;
    }();
    std::string trailing = compress("complete") + "garbage";
    std::vector<EmbeddedAsset> files{
        {"/a b.txt", spaced},      {"/about.html", about},     {"/app.js", script},    {"/broken.js", damaged},
        {"/corrupt.css", corrupt}, {"/docs/index.html", docs}, {"/index.html", index}, {"/trailing.txt", trailing},
    };
    AssetTable table{files,
                     {PolicyHash{PolicyHash::Kind::script, "'sha256-AAAA'"}},
                     {PageHashes{"/index.html", {PolicyHash{PolicyHash::Kind::style, "'sha256-BBBB'"}}}}};
};

TEST(EmbeddedAssets, DamagedDataIsNotFound) {
    OwnTable own;
    EXPECT_FALSE(own.table.get("/broken.js"));
    EXPECT_FALSE(own.table.get("/corrupt.css"));
    EXPECT_FALSE(own.table.get("/trailing.txt"));
    EXPECT_FALSE(brotli_decompress(""));
    EXPECT_EQ(own.table.get("/app.js"), "export const x = 1;");
}

TEST(EmbeddedAssets, ServingRuleFallsBackToThePage) {
    OwnTable own;
    const std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
    struct Row {
        std::string_view request, key, type;
    };
    const Row rows[] = {
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/app.js", "/app.js", "text/javascript"},
        {"/about", "/about.html", "text/html"},
        {"/about/", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/a%20b.txt", "/a b.txt", "text/plain"},
        {"/%61pp.js", "/app.js", "text/javascript"},
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/nowhere/at/all", "/index.html", "text/html"},
        {"/broken.js", "/index.html", "text/html"},  // a damaged file is as good as missing
        {"/%zz", "/index.html", "text/html"},
        {"/APP.JS", "/index.html", "text/html"},
    };
    for (const auto& row : rows) {
        auto served = serve_asset(own.table, row.request, csp);
        ASSERT_TRUE(served) << row.request;
        EXPECT_EQ(served->key, row.key) << row.request;
        EXPECT_EQ(served->content_type, row.type) << row.request;
        EXPECT_EQ(served->body, own.table.get(row.key)) << row.request;
    }
    // The page's hashes and the global ones join the policy's directives.
    auto page = serve_asset(own.table, "/", csp);
    EXPECT_EQ(page->csp,
              "default-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-BBBB'; script-src 'self' 'sha256-AAAA'");
    auto script = serve_asset(own.table, "/app.js", csp);
    EXPECT_EQ(script->csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAAA'");
    // The built table adds nothing to the policy.
    AssetTable built = embedded_assets();
    EXPECT_EQ(serve_asset(built, "/", csp)->csp, csp);
}

TEST(EmbeddedAssets, NoPageAtAllFindsNothing) {
    std::string data = compress("x");
    std::vector<EmbeddedAsset> files{{"/only.js", data}};
    AssetTable table(files, {}, {});
    EXPECT_FALSE(serve_asset(table, "/index.html", ""));
    EXPECT_TRUE(serve_asset(table, "/only.js", ""));
}

TEST(AppIcon, DecodedAtTheLargeIconSize) {
    auto images = app_icon_images();
    std::vector<int> sizes;
    for (const auto& image : images) sizes.push_back(image.size);
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
    for (const auto& image : images) {
        auto decoded = decode_png(image.png);
        ASSERT_TRUE(decoded) << image.size;
        EXPECT_EQ(decoded->width, std::uint32_t(image.size));
    }
    struct Row {
        int asked;
        std::uint32_t got;
    };
    for (auto [asked, got] :
         {Row{48, 48}, Row{16, 16}, Row{0, 32}, Row{-5, 32}, Row{24, 24}, Row{64, 64}, Row{300, 300}}) {
        auto icon = load_default_window_icon(asked);
        ASSERT_TRUE(icon) << asked;
        EXPECT_EQ(icon->width, got);
        EXPECT_EQ(icon->height, got);
        EXPECT_EQ(icon->rgba.size(), std::size_t(got) * got * 4);
    }
    EXPECT_EQ(load_default_window_icon(48)->rgba.size(), 9216u);
    // The tile is opaque in the middle and the corners are rounded off.
    auto icon = *load_default_window_icon(48);
    EXPECT_EQ(icon.rgba[(24 * 48 + 4) * 4 + 3], 255);
    EXPECT_EQ(icon.rgba[3], 0);
}

TEST(AppIcon, AnUnreadableIconLeavesNone) {
    const IconImage broken[] = {{48, "not a png"}};
    EXPECT_FALSE(load_default_window_icon(48, broken));
    EXPECT_FALSE(load_default_window_icon(48, {}));
    auto error = load_icon(broken, 48);
    ASSERT_FALSE(error);
    EXPECT_NE(error.error().find("icon"), std::string::npos);
}

}  // namespace
}  // namespace nimbra::manifest
