// The package download: an `AvailableUpdate` turned into a verified, unpacked update in a
// private temporary folder, ready for the swap.
//
//   auto prepared = co_await prepare_update(update, [](std::uint8_t percent) { show(percent); });
//   if (!prepared) show(prepared.error());       // the message alone
#pragma once

#include "common/result.h"
#include "updater/check.h"
#include "updater/http_client.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::updater {

struct PreparedUpdate {
    std::string version;
    std::filesystem::path temp_dir;
    std::filesystem::path package_path;  // the folder with both programs, or package.exe itself
    friend bool operator==(const PreparedUpdate&, const PreparedUpdate&) = default;
};

using ProgressCallback = std::function<void(std::uint8_t percent)>;

inline constexpr std::chrono::seconds download_timeout{180};

// The most a package body may hold, whatever the manifest says (a relay must not be able
// to fill the disk); a longer body is cut off as "Download unterbrochen".
inline constexpr std::uint64_t max_package_bytes = NIMBRA_UPDATE_MAX_PACKAGE_BYTES;

// "nimbra-update-{version with '/', '\' and blanks as '_'}-{process id}"; when another
// account holds that name in the temporary folder, the update takes that name, "-" and six
// random characters instead.
std::string update_folder_name(std::string_view version);
// "package.exe", "package.dmg" or "package.zip", after the published file name.
std::string package_file_name(std::string_view filename);

struct DownloadSettings {
    HttpClientSettings http = settings_with_timeout(download_timeout);
    // Where the update folder is made; the account's temporary folder when not set.
    std::optional<std::filesystem::path> temp_root;
    std::uint64_t max_package_bytes = updater::max_package_bytes;
};

boost::asio::awaitable<common::Result<PreparedUpdate>> prepare_update(AvailableUpdate update,
                                                                      ProgressCallback on_progress = {});
boost::asio::awaitable<common::Result<PreparedUpdate>> prepare_update(AvailableUpdate update,
                                                                      ProgressCallback on_progress,
                                                                      DownloadSettings settings);

}  // namespace nimbra::updater
