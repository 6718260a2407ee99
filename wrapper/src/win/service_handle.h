// A handle of the service control manager (the manager itself or one service), closed
// when it goes; for the Windows sides of the service seams.
#pragma once

#include <windows.h>

#include <utility>

namespace nimbra::platform::win {

class ServiceHandle {
public:
    ServiceHandle() = default;
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle() {
        if (handle_) ::CloseServiceHandle(handle_);
    }
    ServiceHandle(ServiceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ServiceHandle& operator=(ServiceHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_ = nullptr;
};

// The manager of this machine with `access`; empty with GetLastError set on failure.
inline ServiceHandle open_manager(DWORD access) { return ServiceHandle(::OpenSCManagerW(nullptr, nullptr, access)); }

// A service of `manager` by name; empty with GetLastError set on failure.
inline ServiceHandle open_service(const ServiceHandle& manager, const wchar_t* name, DWORD access) {
    return ServiceHandle(manager ? ::OpenServiceW(manager.get(), name, access) : nullptr);
}

}  // namespace nimbra::platform::win
