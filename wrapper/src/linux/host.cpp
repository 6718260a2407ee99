#include "platform/host.h"

#include "common/text.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fstream>
#include <memory>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;

namespace nimbra::platform {
namespace {

std::optional<std::string> first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return std::string(common::trim_ascii_space(line));
}

std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::string_view platform_word() { return "linux"; }

std::optional<std::string> env_var(std::string_view name) {
    std::string exact(name);
    if (const char* value = ::getenv(exact.c_str())) return std::string(value);
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && common::iequals_ascii(entry.substr(0, eq), name))
            return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<std::string> machine_guid() { return first_line("/etc/machine-id"); }
std::optional<std::string> last_config() { return first_line("/var/lib/dbus/machine-id"); }

std::filesystem::path machine_data_folder() { return "/var/lib"; }

std::filesystem::path shared_data_folder() {
    if (auto value = env_var("ProgramData")) return std::filesystem::path(*value);
    return machine_data_folder();
}

std::filesystem::path machine_programs_folder() { return "/opt"; }

std::filesystem::path installed_programs_folder() {
    if (auto value = env_var("ProgramFiles")) {
        if (std::filesystem::path folder(*value); folder.is_absolute()) return folder;
    }
    return machine_programs_folder();
}

std::optional<std::filesystem::path> user_config_folder() {
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return *xdg;
    if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
    return std::nullopt;
}

std::optional<std::string> system_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> session_user_name() {
    auto uid_text = first_line("/proc/self/loginuid");
    if (!uid_text || uid_text->empty()) return std::nullopt;
    unsigned long uid = 0;
    try {
        uid = std::stoul(*uid_text);
    } catch (...) {
        return std::nullopt;
    }
    if (uid == 4294967295UL) return std::nullopt;  // no login session
    passwd entry{}, *found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return std::string(found->pw_name);
}

std::optional<OsFacts> os_facts() {
    std::ifstream in("/etc/os-release");
    OsFacts facts;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        auto value = unquote(std::string(common::trim_ascii_space(line.substr(eq + 1))));
        if (key == "NAME") facts.product_name = value;
        else if (key == "VERSION_ID") facts.version = value;
    }
    if (facts.product_name.empty()) {
        utsname names{};
        if (::uname(&names) != 0) return std::nullopt;
        return OsFacts{names.sysname, std::nullopt, std::nullopt};
    }
    return facts;
}

std::vector<Monitor> monitors() {
    auto display_name = env_var("DISPLAY");
    if (!display_name || display_name->empty()) return {};
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name->c_str()), XCloseDisplay);
    if (!display) return {};
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(display.get(), &event_base, &error_base)) return {};
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display.get(), DefaultRootWindow(display.get()), True, &count);
    if (!infos) return {};
    std::vector<Monitor> list;
    int origin_x = 0, origin_y = 0;
    bool has_primary = false;
    for (int i = 0; i < count; ++i) {
        list.push_back(Monitor{infos[i].x, infos[i].y, static_cast<std::uint32_t>(infos[i].width),
                               static_cast<std::uint32_t>(infos[i].height), infos[i].primary != 0});
        if (infos[i].primary && !has_primary) {
            has_primary = true;
            origin_x = infos[i].x;
            origin_y = infos[i].y;
        }
    }
    XRRFreeMonitors(infos);
    // Windows puts the primary display's top-left at the desktop origin; do the same so that
    // the order, and so every index, is the one pylk's own display list has.
    for (auto& m : list) {
        m.x -= origin_x;
        m.y -= origin_y;
        if (!has_primary) m.primary = false;
    }
    return list;
}

}  // namespace nimbra::platform
