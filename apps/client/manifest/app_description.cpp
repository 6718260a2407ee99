#include "manifest/app_description.h"

#include "nimbra/version.h"

namespace nimbra::manifest {

const WindowSettings* AppDescription::window(std::string_view label) const {
    for (const auto& w : settings.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

namespace {

WindowSettings main_window() {
    WindowSettings w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = std::string(product_name);
    w.width = 420;
    w.height = 640;
    w.min_width = 400;
    w.min_height = 560;
    w.center = true;
    w.maximizable = false;
    return w;
}

}  // namespace

common::Result<AppDescription> build_app_context(std::unique_ptr<const AssetProvider> assets, int icon_size) {
    return build_app_context(std::move(assets), nimbra::version_text(), icon_size);
}

common::Result<AppDescription> build_app_context(std::unique_ptr<const AssetProvider> assets,
                                                 std::string_view version_text, int icon_size) {
    AppSettings settings;
    settings.product_name = std::string(product_name);
    settings.version_text = std::string(version_text);
    settings.identifier = std::string(app_identifier);
    settings.windows.push_back(main_window());
    settings.content_security_policy = std::string(content_security_policy);
    settings.frontend_dist = "../dist";
    settings.bundle_icons = {"icons/icon.png"};
    settings.external_binaries = {"binaries/pylk"};

    auto icon = load_default_window_icon(icon_size);

    auto version = parse_semver(settings.version_text);
    if (!version) return common::make_error("error building Nimbra Support application: " + version.error());
    AppPackage package{settings.product_name, std::move(*version), "", "", "pylk-support-client"};

    auto authority = build_command_authority();
    if (!authority) return common::make_error("error building Nimbra Support application: " + authority.error());

    return AppDescription{std::move(settings), std::move(package), std::move(icon), std::move(*authority),
                          std::move(assets)};
}

}  // namespace nimbra::manifest
