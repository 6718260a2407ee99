// The session codes our relay has given devices, by the `device_id` of their `register`, so
// that a PC shows the same code at every registration for as long as the relay knows it, and
// across the relay's restart when it keeps them in a state file:
//
//   {"devices":[{"device_id":"0123456789abcdef0123456789abcdef","code":"123456"}, ...]}
//
// the least recently registered device first. No two devices share a code; a full book
// forgets its least recently registered device.
#pragma once

#include "common/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::relay {

// A device ID as a PC sends it: 16 to 64 of A-Z, a-z, 0-9, "-" and "_".
bool valid_device_id(std::string_view id);
// Six decimal digits.
bool valid_session_code(std::string_view code);

class DeviceCodes {
public:
    static constexpr std::size_t default_capacity = 10000;
    explicit DeviceCodes(std::size_t capacity = default_capacity) : capacity_(capacity ? capacity : 1) {}

    // The book written by `to_json`; anything else is an error that names the fault.
    static common::Result<DeviceCodes> from_json(std::string_view text, std::size_t capacity = default_capacity);
    std::string to_json() const;

    std::optional<std::string> code_of(std::string_view device) const;
    // Whether `code` is kept for a device other than `device` (any device when empty).
    bool held_by_other(std::string_view code, std::string_view device = {}) const;
    // `device` has `code` now and is the most recently registered device; a device that held
    // `code` before loses it. Whether the book's content changed.
    bool remember(const std::string& device, const std::string& code);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string device, code;
    };
    std::size_t capacity_;
    std::vector<Entry> entries_;  // least recently registered first
};

// The book in `file` for a relay that starts: empty when there is no such file. A file that
// cannot be read as a book is moved aside to "<file>.unreadable", so that nothing of it is
// lost when the relay writes its own, and `note` says so; when even that fails the relay
// must not write the file (`writable` false).
struct LoadedCodes {
    DeviceCodes codes;
    bool writable = true;
    std::string note;
};
LoadedCodes load_device_codes(const std::filesystem::path& file);
// Writes a book's `to_json` to `file` (through a temporary file, readable by its owner only,
// the folder made when missing): an empty text, or what failed.
std::string save_device_codes(const std::filesystem::path& file, std::string_view json);

}  // namespace nimbra::relay
