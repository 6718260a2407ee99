// The service in Windows' service control manager. The manager's states are told in the
// seam's shared words, so the portable code maps one vocabulary.
#include "platform/service_manager.h"

#include "common/path_text.h"
#include "common/win/process_text.h"
#include "common/win/text.h"
#include "win/service_handle.h"

#include <windows.h>

#include <string>
#include <vector>

namespace nimbra::platform {
namespace {

using common::win::widen;
using win::open_manager;
using win::open_service;
using win::ServiceHandle;

int last_error() { return static_cast<int>(::GetLastError()); }

ServiceUnitStatus status_of(const ServiceHandle& manager, const std::wstring& name) {
    using Outcome = ServiceUnitStatus::Outcome;
    if (!manager) return {};
    auto service = open_service(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (!service) return {Outcome::not_found, "", "", "not-found"};
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.get(), &status)) return {Outcome::read_failed, "", "", "loaded"};
    switch (status.dwCurrentState) {
        case SERVICE_RUNNING:
            return {Outcome::read, "active", "running", "loaded"};
        case SERVICE_START_PENDING:
            return {Outcome::read, "activating", "start", "loaded"};
        case SERVICE_STOP_PENDING:
            return {Outcome::read, "deactivating", "stop", "loaded"};
        // Stopped, paused, and the continue and pause transitions, which the service never
        // accepts: all count as stopped.
        default:
            return {Outcome::read, "inactive", "dead", "loaded"};
    }
}

// A double quote, the program, a double quote, then the arguments (quoted where needed).
std::wstring service_command_line(const ServiceDefinition& definition) {
    std::wstring line = L"\"" + definition.program.wstring() + L"\"";
    for (const auto& arg : definition.args) line += L" " + common::win::quote_argument(widen(arg));
    return line;
}

// Description and restarts after crashes; a manager that refuses them still runs the
// service, so their outcome is not the install's.
void set_description_and_restarts(const ServiceHandle& service, const ServiceDefinition& definition) {
    std::wstring description = widen(definition.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);

    std::vector<SC_ACTION> actions;
    for (const auto delay : definition.restart_delays)
        actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = static_cast<DWORD>(definition.failure_reset.count());
    failure.lpRebootMsg = nullptr;
    failure.lpCommand = nullptr;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
}

class WindowsServiceManager final : public ServiceManagerBus {
public:
    explicit WindowsServiceManager(ServiceHandle manager) : manager_(std::move(manager)) {}

    ServiceUnitStatus unit_status(std::string_view name) override { return status_of(manager_, widen(name)); }

    int configure(const ServiceDefinition& definition, bool* existing_unopenable) override {
        if (existing_unopenable) *existing_unopenable = false;
        const std::wstring name = widen(definition.name), display = widen(definition.display_name);
        const std::wstring command = service_command_line(definition);
        // LocalSystem: no account and no password.
        ServiceHandle service(::CreateServiceW(manager_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                               command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!service) {
            const int created = last_error();
            if (created != ERROR_SERVICE_EXISTS) return created;
            service = open_service(manager_, name.c_str(), SERVICE_ALL_ACCESS);
            if (!service) {
                if (existing_unopenable) *existing_unopenable = true;
                return last_error();
            }
            // Group, tag, dependencies, account and password stay as they are.
            (void)::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                         SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, display.c_str());
        }
        set_description_and_restarts(service, definition);
        return 0;
    }

    int remove(std::string_view name) override {
        auto service = open_service(manager_, widen(name).c_str(), DELETE);
        if (!service) return last_error();
        return ::DeleteService(service.get()) ? 0 : last_error();
    }

    int start_unit(std::string_view name) override {
        auto service = open_service(manager_, widen(name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
        if (!service) return last_error();
        // While the manager starts another service (at boot, say) it answers "database
        // locked": that passes, so it is asked again for up to 10 s.
        for (int attempt = 0;; ++attempt) {
            if (::StartServiceW(service.get(), 0, nullptr)) return 0;
            const int error = last_error();
            if (error == ERROR_SERVICE_ALREADY_RUNNING) return 0;
            if (error != ERROR_SERVICE_DATABASE_LOCKED || attempt == 100) return error;
            ::Sleep(100);
        }
    }

    int stop_unit(std::string_view name) override {
        auto service = open_service(manager_, widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
        if (!service) return last_error();
        SERVICE_STATUS status{};
        return ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) ? 0 : last_error();
    }

    int start_detached(const std::vector<std::string>& argv) override {
        if (argv.empty()) return ERROR_INVALID_PARAMETER;
        const std::wstring program = common::path_from_utf8(argv.front()).wstring();
        std::wstring line = common::win::command_line(program, {argv.begin() + 1, argv.end()});
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // Out of the job of the worker that asks (the service's stop kills that job) and
        // without a console window; nobody waits for it. A job that allows no breakaway keeps
        // it: started inside, it still gets as far as the job lets it.
        DWORD flags = CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB;
        BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                                        &startup, &process);
        if (!started && ::GetLastError() == ERROR_ACCESS_DENIED)
            started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                       nullptr, &startup, &process);
        if (!started) return last_error();
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return 0;
    }

private:
    ServiceHandle manager_;
};

}  // namespace

ServiceUnitStatus query_service_unit(std::string_view name) {
    return status_of(open_manager(SC_MANAGER_CONNECT), widen(name));
}

OpenedServiceManager open_service_manager(ManagerAccess access) {
    OpenedServiceManager opened;
    auto manager = open_manager(access == ManagerAccess::full ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT);
    if (!manager) {
        opened.error = last_error();
        return opened;
    }
    opened.bus = std::make_unique<WindowsServiceManager>(std::move(manager));
    return opened;
}

bool refused_for_rights(int error) { return error == ERROR_ACCESS_DENIED; }

int rights_refused_error() { return ERROR_ACCESS_DENIED; }

}  // namespace nimbra::platform
