#include "platform/machine_registry.h"

#include "common/atomic_file.h"
#include "common/json.h"
#include "platform/service_files.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::platform {
namespace {

namespace json = common::json;

// Whose the file is: ours alone, missing, or something else.
enum class Standing { ours, missing, foreign };

// A folder or file of this process's user that nobody else may write, never a link.
Standing standing_of(const std::filesystem::path& path, bool folder) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Standing::missing : Standing::foreign;
    const bool right_kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!right_kind || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Standing::foreign;
    return Standing::ours;
}

Standing file_standing(const std::filesystem::path& file) {
    const auto folder = standing_of(file.parent_path(), true);
    if (folder != Standing::ours) return folder;
    return standing_of(file, false);
}

// The whole file, strictly: an object of objects whose values are 32-bit unsigned integers,
// no key twice.
common::Result<json::Value> read_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return common::make_error("open " + file.string(), std::strerror(err));
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return common::make_error("read " + file.string(), std::strerror(err));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > 1 << 20) {
            ::close(fd);
            return common::make_error(file.string() + " is larger than 1 MiB");
        }
    }
    ::close(fd);
    auto parsed = json::parse(text);
    if (!parsed) return parsed.error_value();
    const json::Value& root = *parsed;
    if (!root.is_object()) return json::invalid_type(root, "an object of registry keys");
    for (std::size_t i = 0; i < root.members.size(); ++i) {
        const auto& key = root.members[i];
        for (std::size_t j = 0; j < i; ++j)
            if (root.members[j].key == key.key) return json::duplicate_field(key.key);
        if (!key.value.is_object()) return json::invalid_type(key.value, "an object of registry values");
        for (std::size_t k = 0; k < key.value.members.size(); ++k) {
            const auto& value = key.value.members[k];
            for (std::size_t l = 0; l < k; ++l)
                if (key.value.members[l].key == value.key) return json::duplicate_field(value.key);
            if (value.value.kind != json::Kind::unsigned_integer ||
                value.value.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
                return json::invalid_value(value.value, "a 32-bit unsigned integer");
        }
    }
    return parsed;
}

}  // namespace

std::filesystem::path machine_registry_file() { return "/etc/nimbra-support/registry.json"; }

MachineValue read_machine_value(std::string_view key, std::string_view name, const std::filesystem::path& file) {
    MachineValue out;
    if (file_standing(file) != Standing::ours) return out;
    auto root = read_file(file);
    if (!root) {
        out.outcome = MachineValue::Outcome::failed;
        return out;
    }
    for (const auto& k : root->members) {
        if (k.key != key) continue;
        for (const auto& v : k.value.members) {
            if (v.key != name) continue;
            out.outcome = MachineValue::Outcome::found;
            out.value = static_cast<std::uint32_t>(v.value.unsigned_integer);
        }
    }
    return out;
}

common::Result<void> write_machine_value(std::string_view key, std::string_view name, std::uint32_t value,
                                         const std::filesystem::path& file) {
    const auto folder = file.parent_path();
    if (standing_of(folder, true) == Standing::missing) {
        if (auto made = prepare_private_folder(folder); !made)
            return common::make_error("Konnte Ordner " + folder.string() + " nicht anlegen", made.reason);
    }
    json::Value root;
    root.kind = json::Kind::object;
    switch (file_standing(file)) {
        case Standing::foreign:
            return common::make_error(file.string() + " ist nicht geschützt",
                                      "the file or its folder is not the administrator's alone");
        case Standing::missing:
            break;
        case Standing::ours: {
            auto read = read_file(file);
            if (!read) return common::make_error(file.string() + " ist nicht lesbar", read.error());
            root = std::move(*read);
        }
    }
    std::string out;
    json::Writer w(out, json::Layout::pretty);
    w.begin_object();
    bool key_written = false;
    auto write_values = [&](const json::Value* values) {
        w.begin_object();
        bool written = false;
        if (values)
            for (const auto& v : values->members) {
                const bool ours = v.key == name;
                w.member(v.key, ours ? std::uint64_t{value} : v.value.unsigned_integer);
                written = written || ours;
            }
        if (!written) w.member(name, std::uint64_t{value});
        w.end_object();
    };
    for (const auto& k : root.members) {
        w.key(k.key);
        if (k.key == key) {
            write_values(&k.value);
            key_written = true;
        } else {
            w.value(k.value);
        }
    }
    if (!key_written) {
        w.key(key);
        write_values(nullptr);
    }
    w.end_object();
    out += "\n";
    auto saved = common::write_file_atomically(file, out,
                                               {.mode = 0644, .owner = {{.user = ::geteuid(), .group = std::nullopt}}});
    if (!saved) return common::make_error("Konnte " + file.string() + " nicht schreiben", saved.error());
    return {};
}

}  // namespace nimbra::platform
