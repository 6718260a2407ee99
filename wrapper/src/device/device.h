// The PC's device ID, which the relay knows it by across restarts, and the facts about
// the host that the session and the relay registration show.
#pragma once

#include "platform/host.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::device {

struct DeviceInfo {
    std::string os_version;
    std::string username;
    std::string local_ip;
};

struct DisplayInfo {
    std::uint32_t id = 0;
    std::size_t index = 0;
    std::string name;
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0;
    bool is_primary = false;
    bool operator==(const DisplayInfo&) const = default;
};

std::string device_id();
void set_device_id_override(std::string_view text);
std::string hardware_device_id();
std::string derive_device_id(std::string_view platform_word, std::string_view hardware_id);
bool is_valid_device_id(std::string_view text);

// A hardware identifier, or nothing when it is missing or shorter than 8 bytes.
std::optional<std::string> usable_hardware_id(const std::optional<std::string>& raw);

std::vector<std::filesystem::path> device_id_file_paths();
std::string load_or_create_device_id_file();
std::string load_or_create_device_id_file(const std::vector<std::filesystem::path>& candidates);

std::optional<std::string> host_name();
std::string user_name();
// The name rules shared by every source: trimmed, no control characters, at most 64 characters.
std::string clean_user_name(std::string_view raw);
std::optional<std::string> local_ip();
std::string os_version();
std::string os_version_text(const platform::OsFacts& facts);
DeviceInfo device_info();

std::vector<DisplayInfo> enumerate_displays();
std::vector<DisplayInfo> displays_from(const std::vector<platform::Monitor>& monitors);

}  // namespace nimbra::device
