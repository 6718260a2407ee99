// Ctrl+Alt+Del on Windows: the worker sends the service the user-defined control 128; the
// service calls SendSAS of sas.dll, loaded from the system folder only (never from the
// program's folder or the current one, where anyone could place a library of that name).
#include "platform/sas.h"

#include "common/win/text.h"
#include "win/sas_library.h"
#include "win/service_handle.h"

#include <windows.h>

namespace nimbra::platform {
namespace win {

common::Result<void> call_send_sas(HMODULE library) {
    using SendSas = void(WINAPI*)(BOOL);
    const auto send = reinterpret_cast<SendSas>(reinterpret_cast<void*>(::GetProcAddress(library, "SendSAS")));
    if (send) send(FALSE);  // as a service, not as an application
    return {};
}

}  // namespace win

namespace {

constexpr DWORD send_sas_control_code = 128;

}  // namespace

ServiceControlSent send_sas_control(std::string_view service) {
    using Outcome = ServiceControlSent::Outcome;
    auto manager = win::open_manager(SC_MANAGER_CONNECT);
    if (!manager) return {Outcome::manager_unreachable, static_cast<int>(::GetLastError())};
    auto handle = win::open_service(manager, common::win::widen(service).c_str(), SERVICE_USER_DEFINED_CONTROL);
    if (!handle) return {Outcome::service_unreachable, static_cast<int>(::GetLastError())};
    SERVICE_STATUS status{};
    if (!::ControlService(handle.get(), send_sas_control_code, &status))
        return {Outcome::failed, static_cast<int>(::GetLastError())};
    return {Outcome::sent, 0};
}

common::Result<void> raise_secure_attention(std::string_view) {
    // SendSAS acts on the console session itself.
    HMODULE library = ::LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) return common::make_error("LoadLibraryExW(sas.dll) failed", std::to_string(::GetLastError()));
    auto sent = win::call_send_sas(library);
    ::FreeLibrary(library);
    return sent;
}

}  // namespace nimbra::platform
