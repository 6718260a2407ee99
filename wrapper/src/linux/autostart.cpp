#include "platform/autostart.h"

#include "common/atomic_file.h"
#include "platform/child_process.h"
#include "platform/host.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace nimbra::platform {
namespace {

namespace fs = std::filesystem;

// One argument of an Exec line: in double quotes, with the four characters that keep a
// meaning inside them escaped, and "%" doubled so that it is no field code.
std::string quoted_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// The escapes of a desktop-entry string value, applied on top of the Exec quoting.
std::string escaped_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<fs::path> autostart_entry_path() {
    if (auto folder = user_config_folder()) return *folder / "autostart" / "nimbra-support.desktop";
    return std::nullopt;
}

std::optional<std::string> autostart_location() {
    if (auto path = autostart_entry_path()) return path->string();
    return std::nullopt;
}

std::string autostart_entry(const fs::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=Nimbra Support\nExec=" +
           escaped_value(quoted_exec_argument(executable.string())) + "\n";
}

common::Result<void> set_autostart(bool enabled) {
    auto entry = autostart_entry_path();
    if (!entry)
        return common::make_error(
            fmt::format("Autostart-Registry-Schlüssel konnte nicht geöffnet werden ({})", ENOENT));
    std::error_code ec;
    if (!enabled) {
        // Only an entry that is not there counts as removed; anything else in its way is an
        // error (a folder too, which removing a file would never take away).
        if (fs::is_directory(fs::symlink_status(*entry, ec))) ec = std::make_error_code(std::errc::is_a_directory);
        else if (fs::remove(*entry, ec) || !ec || ec == std::errc::no_such_file_or_directory) return {};
        return common::make_error(fmt::format("Autostart-Eintrag konnte nicht entfernt werden ({})", ec.value()),
                                  ec.message());
    }
    fs::create_directories(entry->parent_path(), ec);
    if (ec)
        return common::make_error(
            fmt::format("Autostart-Registry-Schlüssel konnte nicht geöffnet werden ({})", ec.value()), ec.message());
    auto executable = current_executable();
    if (!executable) return common::make_error("Programmpfad nicht ermittelbar", "/proc/self/exe unreadable");
    auto written = common::write_file_atomically(*entry, autostart_entry(*executable));
    if (!written)
        return common::make_error(
            fmt::format("Autostart-Eintrag konnte nicht gespeichert werden ({})", written.os_error()), written.error());
    return {};
}

}  // namespace nimbra::platform
