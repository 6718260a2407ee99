#include "updater/package.h"

#include "common/path_text.h"
#include "common/text.h"
#include "platform/update_files.h"

#include <array>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <zip.h>

namespace nimbra::updater {
namespace {

const std::string unsafe_path = "Unsicherer Pfad im Update-Archiv blockiert";
const std::string programs_not_found = "Nimbra Support.exe und pylk.exe wurden im Update-Paket nicht gefunden";

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The components of `name` split at "/" and "\", with "." and empty components dropped and
// each ".." taking back the one before it; nothing when a ".." would climb above the start.
std::optional<std::vector<std::string>> folded_components(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !is_separator(name[i])) continue;
        const std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else {
            parts.emplace_back(part);
        }
    }
    return parts;
}

// The Unix file type an entry's attributes give, when the archive was made on Unix.
// Values of the ZIP format (the upper half of the external attributes), not of this OS.
constexpr zip_uint32_t unix_type_mask = 0170000;
constexpr zip_uint32_t unix_regular = 0100000;
constexpr zip_uint32_t unix_folder = 0040000;

bool is_link_or_special(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    const zip_uint32_t type = (attributes >> 16) & unix_type_mask;
    return type != 0 && type != unix_regular && type != unix_folder;
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

struct ArchiveCloser {
    void operator()(zip_t* a) const { zip_discard(a); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

common::Result<std::filesystem::path> check_executable(platform::PackageFile& file,
                                                       const std::filesystem::path& package) {
    std::array<unsigned char, 2> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = file.read(head.data() + got, head.size() - got);
        if (!n) return common::make_error("Update-EXE ist leer", n.error());
        if (*n == 0) return common::make_error("Update-EXE ist leer", "unexpected end of file");
        got += *n;
    }
    if (head[0] != 'M' || head[1] != 'Z')
        return common::make_error("Heruntergeladene Datei ist keine gültige Windows-EXE");
    return package;
}

// Writes one entry below `root`; the name has passed the path rule.
common::Result<void> write_entry(zip_file_t* entry, std::string_view name, const platform::Folder& root) {
    auto parts = folded_components(name);
    if (!parts) return common::make_error(unsafe_path);
    const bool folder_entry = !name.empty() && is_separator(name.back());
    // A file entry whose last component is "." or ".." names a folder: its folders are made,
    // then the file cannot be, as if the name were used unfolded.
    const std::string_view last = name.substr(name.find_last_of("/\\") + 1);
    const bool names_a_folder = last == "." || last == ".." || parts->empty();
    const std::size_t folders = folder_entry || names_a_folder ? parts->size() : parts->size() - 1;

    std::optional<platform::Folder> current;
    const platform::Folder* at = &root;
    for (std::size_t k = 0; k < folders; ++k) {
        auto next = at->make_folder((*parts)[k]);
        if (!next) return next.error_value();
        current = std::move(next).value();
        at = &*current;
    }
    if (folder_entry) return {};
    if (names_a_folder) return common::make_error(std::make_error_code(std::errc::is_a_directory).message());

    auto out = at->create_file(parts->back());
    if (!out) return out.error_value();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0) return common::make_error(zip_error_text(zip_file_get_error(entry)));
        if (n == 0) break;
        auto written = out->write(buffer.data(), static_cast<std::size_t>(n));
        if (!written) return written;
    }
    return out->close();
}

common::Result<std::filesystem::path> find_programs(const platform::Folder& root,
                                                    const std::filesystem::path& extraction_dir) {
    const std::string client(client_executable_name), server(server_executable_name);
    auto holds_both = [&](const platform::Folder& f) {
        return f.holds_regular_file(client) && f.holds_regular_file(server);
    };
    if (holds_both(root)) return extraction_dir;
    auto names = root.list();
    if (!names) return common::make_error(programs_not_found);
    for (const std::string& name : *names) {
        auto sub = root.open_folder(name);
        if (sub && holds_both(*sub)) return extraction_dir / common::path_from_utf8(name);
    }
    return common::make_error(programs_not_found);
}

common::Result<std::filesystem::path> extract_zip(platform::PackageFile& file, const platform::Folder& root,
                                                  const std::filesystem::path& extraction_dir) {
    // Never ZIP_CHECKCONS: it refuses archives with repeated names, which are allowed (the
    // later entry wins).
    // libzip takes the descriptor over only when it succeeds.
    int error_code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(file.descriptor(), ZIP_RDONLY, &error_code));
    if (archive) {
        (void)file.release();
    } else {
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        std::string text = zip_error_text(&error);
        zip_error_fini(&error);
        return common::make_error("Ungültiges ZIP-Archiv", text);
    }

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry) return common::make_error(zip_error_text(zip_get_error(archive.get())));
        const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
        if (!raw_name) return common::make_error(zip_error_text(zip_get_error(archive.get())));
        const std::string_view name = raw_name;
        if (!is_safe_entry_name(name) || is_link_or_special(archive.get(), index))
            return common::make_error(unsafe_path);
        auto written = write_entry(entry.get(), name, root);
        if (!written) return common::make_error(written.error());
    }
    archive.reset();
    return find_programs(root, extraction_dir);
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':')
        return false;  // "C:" with or without a separator
    // Rooted names, and with them every share and device prefix ("\\srv\share", "\\?\", "\\.\").
    if (!name.empty() && is_separator(name.front())) return false;
    return folded_components(name).has_value();
}

namespace {

bool is_executable_package(const std::filesystem::path& package) {
    const std::string extension = common::path_to_utf8(package.extension());
    return extension.size() > 1 && common::is_valid_utf8(extension) && common::to_lower_ascii(extension) == ".exe";
}

common::Error unreadable(bool executable, const std::string& cause) {
    return common::make_error(
        executable ? "Heruntergeladene EXE nicht lesbar" : "ZIP-Datei konnte nicht geöffnet werden", cause);
}

}  // namespace

common::Result<std::filesystem::path> extract_update_package(const std::filesystem::path& package,
                                                             const std::filesystem::path& extraction_dir) {
    const bool executable = is_executable_package(package);
    auto file = platform::PackageFile::open(package);
    if (!file) return unreadable(executable, file.error());
    if (executable) return check_executable(*file, package);
    auto root = platform::Folder::open(extraction_dir);
    if (!root) return root.error_value();
    return extract_zip(*file, *root, extraction_dir);
}

common::Result<std::filesystem::path> extract_update_package(const platform::Folder& package_folder,
                                                             const std::filesystem::path& package_path,
                                                             const platform::Folder& extraction_dir,
                                                             const std::filesystem::path& extraction_path) {
    const bool executable = is_executable_package(package_path);
    auto file = package_folder.open_package(common::path_to_utf8(package_path.filename()));
    if (!file) return unreadable(executable, file.error());
    if (executable) return check_executable(*file, package_path);
    return extract_zip(*file, extraction_dir, extraction_path);
}

common::Result<std::filesystem::path> check_install_dir_writable() {
    auto executable = platform::running_executable();
    if (!executable) return common::make_error("Programmpfad konnte nicht ermittelt werden", executable.error());
    const std::filesystem::path folder = executable->parent_path();
    if (folder.empty()) return common::make_error("Installationsordner nicht gefunden");
    const std::filesystem::path probe =
        folder / common::path_from_utf8(".nimbra-update-probe-" + platform::process_id_text());
    auto written = platform::write_new_file(probe, "ok");
    if (!written)
        return common::make_error(
            fmt::format("Installationsordner ({}) ist schreibgeschützt – bitte als Administrator "
                        "starten oder manuell aktualisieren.",
                        common::path_to_utf8(folder)));
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return folder;
}

}  // namespace nimbra::updater
