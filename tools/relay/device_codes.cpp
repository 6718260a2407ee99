#include "device_codes.h"

#include "common/atomic_file.h"
#include "common/file.h"
#include "common/json.h"
#include "common/path_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace nimbra::relay {
namespace {

bool all_of(std::string_view s, bool (*allowed)(char)) { return std::all_of(s.begin(), s.end(), allowed); }
bool device_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool valid_device_id(std::string_view id) { return id.size() >= 16 && id.size() <= 64 && all_of(id, device_char); }
bool valid_session_code(std::string_view code) { return code.size() == 6 && all_of(code, digit); }

common::Result<DeviceCodes> DeviceCodes::from_json(std::string_view text, std::size_t capacity) {
    namespace json = common::json;
    auto tree = json::parse(text);
    if (!tree) return tree.error_value();
    if (!tree->is_object() || tree->members.size() != 1 || tree->members[0].key != "devices" ||
        !tree->members[0].value.is_array())
        return common::make_error("expected an object with the one member \"devices\", a list");
    DeviceCodes book(capacity);
    for (const auto& item : tree->members[0].value.items) {
        const std::string* device = nullptr;
        const std::string* code = nullptr;
        if (item.is_object() && item.members.size() == 2)
            for (const auto& m : item.members) {
                if (m.key == "device_id" && m.value.is_string()) device = &m.value.text;
                if (m.key == "code" && m.value.is_string()) code = &m.value.text;
            }
        if (!device || !code || !valid_device_id(*device) || !valid_session_code(*code))
            return common::make_error(fmt::format("entry {} is no device ID with a six-digit code{}",
                                                  book.entries_.size() + 1, json::at_position(text, item.begin)));
        if (book.code_of(*device) || book.held_by_other(*code))
            return common::make_error(fmt::format("entry {} repeats a device ID or a code{}", book.entries_.size() + 1,
                                                  json::at_position(text, item.begin)));
        book.entries_.push_back({*device, *code});
    }
    if (book.entries_.size() > book.capacity_)
        book.entries_.erase(book.entries_.begin(), book.entries_.end() - static_cast<std::ptrdiff_t>(book.capacity_));
    return book;
}

std::string DeviceCodes::to_json() const {
    std::string out;
    common::json::Writer w(out, common::json::Layout::pretty);
    w.begin_object().key("devices").begin_array();
    for (const auto& e : entries_) w.begin_object().member("device_id", e.device).member("code", e.code).end_object();
    w.end_array().end_object();
    out += '\n';
    return out;
}

std::optional<std::string> DeviceCodes::code_of(std::string_view device) const {
    for (const auto& e : entries_)
        if (e.device == device) return e.code;
    return std::nullopt;
}

bool DeviceCodes::held_by_other(std::string_view code, std::string_view device) const {
    for (const auto& e : entries_)
        if (e.code == code && e.device != device) return true;
    return false;
}

bool DeviceCodes::remember(const std::string& device, const std::string& code) {
    const auto same = [&](const Entry& e) { return e.device == device || e.code == code; };
    const bool changed = std::none_of(entries_.begin(), entries_.end(),
                                      [&](const Entry& e) { return e.device == device && e.code == code; });
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), same), entries_.end());
    entries_.push_back({device, code});
    if (entries_.size() > capacity_) entries_.erase(entries_.begin());
    return changed;
}

LoadedCodes load_device_codes(const std::filesystem::path& file) {
    LoadedCodes out;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return out;
    auto bytes = common::read_whole_file(file);
    std::string why;
    if (bytes) {
        auto book =
            DeviceCodes::from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (book) {
            out.codes = std::move(book).value();
            return out;
        }
        why = book.error();
    } else {
        why = bytes.error();
    }
    auto aside = file;
    aside += ".unreadable";
    std::filesystem::rename(file, aside, ec);
    out.writable = !ec;
    out.note = fmt::format(
        "the device codes in {} cannot be read ({}); {}, and no device keeps its earlier code",
        common::path_to_utf8(file), why,
        ec ? "the file stays as it is and is not written" : "the file is now " + common::path_to_utf8(aside));
    return out;
}

std::string save_device_codes(const std::filesystem::path& file, std::string_view json) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    common::AtomicWriteOptions owner_only;
    owner_only.mode = 0600;
    auto saved = common::write_file_atomically(file, json, owner_only);
    return saved ? std::string() : saved.error();
}

}  // namespace nimbra::relay
