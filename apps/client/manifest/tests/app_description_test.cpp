#include <gtest/gtest.h>

#include "manifest/app_description.h"
#include "nimbra/version.h"

namespace nimbra::manifest {
namespace {

AppDescription build() {
    auto description = build_app_context(std::make_unique<AssetTable>(embedded_assets()));
    EXPECT_TRUE(description.ok()) << (description ? "" : description.error());
    return std::move(description).value();
}

TEST(AppDescription, SettingsHoldTheProductAndItsOneWindow) {
    auto d = build();
    EXPECT_EQ(d.settings.product_name, "Nimbra Support");
    EXPECT_EQ(d.settings.version_text, "0.5.2");
    EXPECT_EQ(d.settings.version_text, nimbra::version_text());
    EXPECT_EQ(d.settings.identifier, "de.nimbra.fernhilfe");
    EXPECT_EQ(d.settings.identifier.size(), 19u);
    EXPECT_EQ(d.settings.content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'");
    EXPECT_EQ(d.settings.content_security_policy.size(), 71u);
    EXPECT_EQ(d.settings.frontend_dist, "../dist");
    EXPECT_EQ(d.settings.bundle_icons, std::vector<std::string>{"icons/icon.png"});
    EXPECT_EQ(d.settings.external_binaries, std::vector<std::string>{"binaries/pylk"});

    ASSERT_EQ(d.settings.windows.size(), 1u);
    const WindowSettings& w = d.settings.windows[0];
    EXPECT_EQ(d.window("main"), &w);
    EXPECT_EQ(d.window("other"), nullptr);
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Nimbra Support");
    EXPECT_EQ(w.width, 420);
    EXPECT_EQ(w.height, 640);
    EXPECT_EQ(w.min_width, 400);
    EXPECT_EQ(w.min_height, 560);
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
    EXPECT_TRUE(w.create && w.center && w.resizable && w.minimizable && w.closable && w.visible && w.focus);
    EXPECT_FALSE(w.maximizable);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
    EXPECT_EQ(w.scroll_bar_style, "default");
    EXPECT_FALSE(w.devtools || w.user_agent || w.data_directory);
}

TEST(AppDescription, PackageInformationNamesTheProductAndParsesTheVersion) {
    auto d = build();
    EXPECT_EQ(d.package_info.name, d.settings.product_name);
    EXPECT_EQ(d.package_info.name, d.settings.windows[0].title);
    EXPECT_EQ(d.package_info.authors, "");
    EXPECT_EQ(d.package_info.description, "");
    EXPECT_EQ(d.package_info.package_name, "pylk-support-client");
    EXPECT_EQ(d.package_info.version, *parse_semver("0.5.2"));
    EXPECT_GT(d.package_info.version, *parse_semver("0.5.1"));
    EXPECT_LT(d.package_info.version, *parse_semver("0.5.10"));
}

TEST(AppDescription, CarriesTheAuthorityTheIconAndThePage) {
    auto d = build();
    EXPECT_EQ(d.authority.grants().allowed.size(), 97u);
    ASSERT_TRUE(d.default_window_icon);
    EXPECT_EQ(d.default_window_icon->width, 48u);
    EXPECT_EQ(d.default_window_icon->rgba.size(), 9216u);
    ASSERT_TRUE(d.assets);
    auto page = d.assets->get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
}

TEST(AppDescription, BuildingTwiceGivesEqualRecords) {
    auto a = build();
    auto b = build();
    EXPECT_EQ(a.authority, b.authority);
    EXPECT_EQ(a.default_window_icon, b.default_window_icon);
    EXPECT_EQ(a.package_info.version, b.package_info.version);
}

TEST(AppDescription, AVersionTextThatDoesNotParseFailsTheBuild) {
    for (std::string_view text : {"0.5", "zero.five.two", ""}) {
        auto d = build_app_context(std::make_unique<AssetTable>(embedded_assets()), text, 48);
        ASSERT_FALSE(d.ok()) << text;
        EXPECT_TRUE(d.error().starts_with("error building Nimbra Support application")) << d.error();
    }
}

}  // namespace
}  // namespace nimbra::manifest
