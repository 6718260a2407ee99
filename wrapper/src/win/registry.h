// Registry reads for the Windows sides of the seams: a key opened for reading only, its
// values read with their type checked, and the key closed with the object.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace nimbra::platform::win {

class RegistryKey {
public:
    // `view` KEY_WOW64_64KEY reads the 64-bit view of HKEY_LOCAL_MACHINE, where a 32-bit
    // program would otherwise be redirected. Nothing when the key cannot be opened.
    static std::optional<RegistryKey> open(HKEY root, const wchar_t* path, REGSAM view = 0) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return std::nullopt;
        return RegistryKey(key);
    }
    RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    RegistryKey& operator=(RegistryKey&&) = delete;
    ~RegistryKey() {
        if (key_) ::RegCloseKey(key_);
    }

    // A REG_SZ value as its UTF-16 units up to the first zero unit; nothing when it is
    // missing, has another type or holds more than `max_units` units (the zero included).
    std::optional<std::wstring> string(const wchar_t* name, DWORD max_units = 256) const {
        std::wstring buffer(max_units, L'\0');
        DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        if (::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) != ERROR_SUCCESS)
            return std::nullopt;
        buffer.resize(bytes / sizeof(wchar_t));
        if (const auto end = buffer.find(L'\0'); end != std::wstring::npos) buffer.resize(end);
        return buffer;
    }

    // A REG_DWORD value; nothing when it is missing or has another type.
    std::optional<std::uint32_t> dword(const wchar_t* name) const {
        DWORD value = 0, bytes = sizeof value;
        if (::RegGetValueW(key_, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) != ERROR_SUCCESS)
            return std::nullopt;
        return value;
    }

    HKEY get() const { return key_; }

private:
    explicit RegistryKey(HKEY key) : key_(key) {}
    HKEY key_;
};

}  // namespace nimbra::platform::win
