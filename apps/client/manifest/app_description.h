// The window application's static description: settings with the one window "main",
// package information, the default window icon, the command authority and the page's
// files. Built once at start; the window shell owns it from then on.
//
//   auto description = build_app_context(embedded_assets());
//   if (!description) { /* fatal: the entry point reports it and exits with 101 */ }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "manifest/app_icon.h"
#include "manifest/assets.h"
#include "manifest/command_authority.h"
#include "manifest/semver.h"

namespace nimbra::manifest {

// One window, by the keys of the window record; the defaults are the record's own for a
// key left out (sizes in logical pixels).
struct WindowSettings {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::optional<std::string> title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool browser_accelerator_keys = true;
    bool general_autofill_enabled = true;
    bool allow_link_preview = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool visible_on_all_workspaces = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    std::optional<std::string> theme, background_color;
    std::optional<bool> devtools, background_throttling, prevent_overflow;
    std::optional<std::string> data_store_identifier, profile_identifier;
    std::string scroll_bar_style = "default";
    std::optional<std::string> user_agent, window_classname, additional_browser_args, proxy_url, parent, data_directory;
};

struct AppSettings {
    std::string product_name;
    std::string version_text;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::string content_security_policy;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_binaries;
};

struct AppPackage {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppDescription {
    AppSettings settings;
    AppPackage package_info;
    std::optional<RgbaImage> default_window_icon;
    CommandAuthority authority;
    std::unique_ptr<const AssetProvider> assets;

    // The window of this label, or null.
    const WindowSettings* window(std::string_view label) const;
};

inline constexpr std::string_view app_identifier = "de.nimbra.fernhilfe";
inline constexpr std::string_view product_name = "Nimbra Support";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

// Builds the description around `assets` (moved in) with the program's version text.
// Fails only when that text is no semantic version or the permission data is broken; the
// caller treats either as fatal. `icon_size` is the large-icon size of the desktop.
common::Result<AppDescription> build_app_context(std::unique_ptr<const AssetProvider> assets,
                                                 int icon_size = large_icon_size());

// The same with an explicit version text, for builds and tests that carry another one.
common::Result<AppDescription> build_app_context(std::unique_ptr<const AssetProvider> assets,
                                                 std::string_view version_text, int icon_size);

}  // namespace nimbra::manifest
