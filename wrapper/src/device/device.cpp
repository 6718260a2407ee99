#include "device/device.h"

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/path_text.h"
#include "common/random.h"
#include "common/text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace nimbra::device {
namespace {

std::shared_ptr<spdlog::logger> log() { return common::log::get("pylk_support_wrapper::device"); }

std::mutex override_mutex;
std::optional<std::string> override_cell;

// Control characters: U+0000-U+001F and U+007F-U+009F; counts in Unicode scalar values.
std::string clean_text(std::string_view raw, std::size_t max_chars) {
    auto trimmed = common::trim_unicode_space(raw);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < trimmed.size() && chars < max_chars;) {
        unsigned char lead = static_cast<unsigned char>(trimmed[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        len = std::min(len, trimmed.size() - i);
        std::uint32_t cp = lead;
        if (len == 2) cp = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(trimmed[i + 1]) & 0x3F);
        bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
        if (!control) {
            out.append(trimmed.substr(i, len));
            ++chars;
        }
        i += len;
    }
    return out;
}

}  // namespace

bool is_valid_device_id(std::string_view text) {
    if (text.size() < 16 || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

void set_device_id_override(std::string_view text) {
    auto trimmed = common::trim_unicode_space(text);
    if (!is_valid_device_id(trimmed)) return;
    std::lock_guard lock(override_mutex);
    if (!override_cell) override_cell = std::string(trimmed);
}

std::string device_id() {
    {
        std::lock_guard lock(override_mutex);
        if (override_cell) return *override_cell;
    }
    static const std::string hardware = hardware_device_id();
    return hardware;
}

std::optional<std::string> usable_hardware_id(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    auto trimmed = common::trim_unicode_space(*raw);
    if (trimmed.size() < 8) return std::nullopt;
    return std::string(trimmed);
}

std::string hardware_device_id() {
    auto id = usable_hardware_id(platform::machine_guid());
    if (!id) id = usable_hardware_id(platform::last_config());
    if (id) {
        auto derived = derive_device_id(platform::platform_word(), *id);
        log()->debug("derived deterministic hardware device ID device_id_prefix={}", derived.substr(0, 8));
        return derived;
    }
    log()->warn("hardware fingerprint unavailable; falling back to persisted device-id file");
    return load_or_create_device_id_file();
}

std::string derive_device_id(std::string_view platform_word, std::string_view hardware_id) {
    std::string id = common::to_lower_ascii(common::trim_unicode_space(hardware_id));
    std::string input = "mq7z-hollow-kite-prism-ab9q2";
    input += '\0';
    input += platform_word;
    input += '\0';
    input += id;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::vector<std::filesystem::path> device_id_file_paths() {
    std::vector<std::filesystem::path> paths;
    auto data = platform::env_var("PROGRAMDATA");
    std::filesystem::path machine =
        data && !data->empty() ? common::path_from_utf8(*data) : platform::machine_data_folder();
    paths.push_back(machine / "Nimbra Support" / "device-id");
    if (auto user = platform::user_config_folder()) paths.push_back(*user / "Nimbra Support" / "device-id");
    return paths;
}

std::string load_or_create_device_id_file() { return load_or_create_device_id_file(device_id_file_paths()); }

std::string load_or_create_device_id_file(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::stringstream content;
        content << in.rdbuf();
        auto text = content.str();
        if (!common::is_valid_utf8(text)) continue;
        auto trimmed = common::trim_unicode_space(text);
        if (is_valid_device_id(trimmed)) return std::string(trimmed);
    }
    std::string id = common::random_hex(16);
    for (const auto& path : candidates) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) continue;
        // Under a temporary name first: a crash mid-write must not change the PC's identity.
        if (common::write_file_atomically(path, id + "\n")) return id;
    }
    return id;
}

std::optional<std::string> host_name() {
    auto value = platform::env_var("HOSTNAME");
    if (!value) value = platform::env_var("COMPUTERNAME");
    if (value && !value->empty()) return value;
    auto system = platform::system_host_name();
    if (!system || !common::is_valid_utf8(*system)) return std::nullopt;
    auto trimmed = common::trim_unicode_space(*system);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string clean_user_name(std::string_view raw) {
    std::string name = clean_text(raw, 64);
    if (!name.empty() && name.back() == '$') return {};
    if (common::iequals_ascii(name, "system") || common::iequals_ascii(name, "root")) return {};
    return name;
}

std::string user_name() {
    if (auto session = platform::session_user_name()) return clean_user_name(*session);
    for (const char* name : {"USERNAME", "USER", "LOGNAME"})
        if (auto value = platform::env_var(name); value && common::is_valid_utf8(*value))
            return clean_user_name(*value);
    return {};
}

std::optional<std::string> local_ip() {
    namespace asio = boost::asio;
    asio::io_context context;
    for (const char* target : {"1.1.1.1", "10.255.255.1", "192.0.2.1"}) {
        boost::system::error_code ec;
        asio::ip::udp::socket socket(context);
        socket.open(asio::ip::udp::v4(), ec);
        if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
        if (ec) continue;
        socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4(target), 80), ec);
        if (ec) continue;
        auto local = socket.local_endpoint(ec);
        if (ec || !local.address().is_v4()) continue;
        auto address = local.address().to_v4();
        if (address.is_loopback() || address.is_unspecified()) continue;
        return address.to_string();
    }
    return std::nullopt;
}

std::string os_version_text(const platform::OsFacts& facts) {
    std::string name(common::trim_unicode_space(facts.product_name));
    bool windows_11 = false;
    if (facts.build) {
        std::string_view digits = *facts.build;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t build = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            if (c < '0' || c > '9') ok = false;
            else build = build * 10 + static_cast<unsigned>(c - '0');
            if (build > 0xFFFFFFFFu) ok = false;
            if (!ok) break;
        }
        windows_11 = ok && build >= 22000;
    }
    if (windows_11) {
        if (auto at = name.find("Windows 10"); at != std::string::npos) name.replace(at, 10, "Windows 11");
    }
    if (facts.version) {
        auto version = common::trim_unicode_space(*facts.version);
        if (!version.empty()) name += " " + std::string(version);
    }
    return clean_text(name, 64);
}

std::string os_version() {
    auto facts = platform::os_facts();
    if (!facts) return "Linux";
    return os_version_text(*facts);
}

DeviceInfo device_info() {
    DeviceInfo info;
    info.os_version = os_version();
    info.username = user_name();
    info.local_ip = local_ip().value_or("");
    return info;
}

std::vector<DisplayInfo> displays_from(const std::vector<platform::Monitor>& monitors) {
    std::vector<platform::Monitor> kept = monitors;
    std::stable_sort(kept.begin(), kept.end(), [](const platform::Monitor& a, const platform::Monitor& b) {
        auto key = [](const platform::Monitor& m) { return std::tuple(m.x != 0 || m.y != 0, m.y, m.x); };
        return key(a) < key(b);
    });
    std::vector<DisplayInfo> list;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& m = kept[i];
        bool primary = m.primary || (m.x == 0 && m.y == 0);
        DisplayInfo d;
        d.id = static_cast<std::uint32_t>(i);
        d.index = i;
        d.name = primary ? fmt::format("Monitor {} \u00b7 Hauptbildschirm", i + 1) : fmt::format("Monitor {}", i + 1);
        d.width = m.width;
        d.height = m.height;
        d.x = m.x;
        d.y = m.y;
        d.is_primary = primary;
        list.push_back(d);
    }
    // Said once a process: the list is read again for every heartbeat.
    static std::atomic<bool> warned{false};
    const bool sizeless = list.empty() || std::any_of(list.begin(), list.end(), [](const DisplayInfo& d) {
                              return d.width == 0 || d.height == 0;
                          });
    if (sizeless && !warned.exchange(true))
        log()->warn(list.empty() ? "no display found; reporting one of 0x0 until the desktop answers"
                                 : "a display reports no size; the viewer is told 0x0 for it");
    if (list.empty()) list.push_back(DisplayInfo{0, 0, "Monitor 1 \u00b7 Hauptbildschirm", 0, 0, 0, 0, true});
    return list;
}

std::vector<DisplayInfo> enumerate_displays() { return displays_from(platform::monitors()); }

}  // namespace nimbra::device
