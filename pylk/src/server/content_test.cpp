#include "server/content.h"

#include "common/path_text.h"
#include "support/os.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

std::string as_text(const pylk::SharedBytes& b) { return {b->begin(), b->end()}; }

TEST(RenderIndex, EscapesTheTitleInAllThreePlaces) {
    auto page = as_text(pylk::render_index(R"(<a href="x">Tom & Jerry's</a> Grüße)"));
    const std::string escaped = "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt; Grüße";
    std::size_t count = 0;
    for (auto at = page.find(escaped); at != std::string::npos; at = page.find(escaped, at + 1)) ++count;
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(page.find("{{title}}"), std::string::npos);
    EXPECT_NE(page.find("<title>" + escaped + "</title>"), std::string::npos);
}

TEST(RenderIndex, EmptyTitle) {
    auto page = as_text(pylk::render_index(""));
    EXPECT_NE(page.find("<title></title>"), std::string::npos);
}

TEST(BuiltInContent, IconIsAnIcoWithTwoPngImages) {
    auto ico = pylk::assets::favicon_ico();
    ASSERT_GE(ico.size(), 6u + 32u);
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8;
    };
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    EXPECT_EQ(u16(4), 2);
    EXPECT_EQ(static_cast<unsigned char>(ico[6]), 16);
    EXPECT_EQ(static_cast<unsigned char>(ico[22]), 32);
    auto offset = u16(6 + 12);
    EXPECT_EQ(ico.substr(offset, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(pylk::assets::inter_woff2().substr(0, 4), "wOF2");
}

TEST(LoadFavicon, BuiltInWhenAbsent) {
    auto f = pylk::load_favicon(std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->content_type, "image/x-icon");
    EXPECT_EQ(f->bytes->size(), pylk::assets::favicon_ico().size());
}

TEST(LoadFavicon, ExtensionsAndErrors) {
    test_support::TempDir tmp;
    const std::filesystem::path& dir = tmp.path();
    for (auto name : {"icon.ICO", "a.png", "b.gif", "c.webp", "d.Svg", ".png", "logo.jpg", "noext", "trailing.",
                      "ic\xC3\xB4ne \xE6\x97\xA5.png"})
        std::ofstream(dir / common::path_from_utf8(name)) << "data";
    struct Case {
        std::string name;
        std::string type;  // empty: an error
    };
    const Case cases[] = {
        {"icon.ICO", "image/x-icon"},
        {"a.png", "image/png"},
        {"b.gif", "image/gif"},
        {"c.webp", "image/webp"},
        {"d.Svg", "image/svg+xml"},
        {".png", ""},
        {"logo.jpg", ""},
        {"noext", ""},
        {"trailing.", ""},
        {"..", ""},
        {"ic\xC3\xB4ne \xE6\x97\xA5.png", "image/png"},
    };
    for (const auto& c : cases) {
        const std::string path = common::path_to_utf8(dir / common::path_from_utf8(c.name));
        auto f = pylk::load_favicon(path);
        if (c.type.empty()) {
            ASSERT_FALSE(f) << c.name;
            EXPECT_EQ(f.error(), "\n--favicon " + path + ": expected an .ico, .png, .gif, .webp or .svg file");
        } else {
            ASSERT_TRUE(f) << c.name;
            EXPECT_EQ(f->content_type, c.type);
            EXPECT_EQ(as_text(f->bytes), "data");
        }
    }
    const std::string missing_path = common::path_to_utf8(dir / "missing.png");
    auto missing = pylk::load_favicon(missing_path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "\n--favicon " + missing_path + ": " + test_support::failure_text(test_support::Failure::not_found));
}

}  // namespace
