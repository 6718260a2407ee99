// The worker in the active console session: the service's own LocalSystem token moved into
// that session, the process created on its interactive desktop inside a job object that
// kills the worker and everything it started when the service ends it (or dies itself).
#include "platform/console_session.h"

#include "common/path_text.h"
#include "common/win/process_text.h"
#include "common/win/text.h"
#include "platform/child_process.h"

#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace nimbra::platform {
namespace {

constexpr DWORD no_console_session = 0xFFFFFFFF;

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE value) : h(value) {}
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&&) = delete;
    HANDLE release() { return std::exchange(h, nullptr); }
};

common::Error failed(const char* call) {
    return common::make_error(fmt::format("{} failed ({})", call, ::GetLastError()));
}

class WindowsWorker final : public ConsoleWorker {
public:
    WindowsWorker(Handle process, Handle job) : process_(std::move(process)), job_(std::move(job)) {}
    // Closing the job's last handle kills whatever is left of the worker and its children.
    ~WindowsWorker() override = default;

    std::uint32_t pid() const override { return ::GetProcessId(process_.h); }
    bool has_ended() const override { return wait_ended(std::chrono::milliseconds(0)); }
    void terminate() override {
        if (!::TerminateJobObject(job_.h, 0)) (void)::TerminateProcess(process_.h, 0);
    }
    bool wait_ended(std::chrono::milliseconds limit) const override {
        return ::WaitForSingleObject(process_.h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }

private:
    Handle process_;
    Handle job_;
};

// A job that kills its processes when its last handle closes; a process in it may start
// another outside it on request (the restart after an update must outlive the worker).
common::Result<Handle> new_kill_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.h) return failed("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return failed("SetInformationJobObject");
    return job;
}

}  // namespace

std::optional<ConsoleSession> active_console_session() {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == no_console_session) return std::nullopt;
    return ConsoleSession{std::to_string(session), 0, {}};
}

common::Result<std::unique_ptr<ConsoleWorker>> spawn_console_worker(const ConsoleSession& session,
                                                                    const WorkerStart& start) {
    auto program = start.program ? start.program : current_executable();
    if (!program) return common::make_error("service exe path");
    DWORD session_id = 0;
    try {
        session_id = static_cast<DWORD>(std::stoul(session.id));
    } catch (const std::exception&) {
        return common::make_error("invalid console session " + session.id);
    }

    std::wstring command = L"\"" + program->wstring() + L"\"";
    for (const auto& arg : start.args) command += L" " + common::win::quote_argument(common::win::widen(arg));
    std::wstring desktop = L"winsta0\\default";

    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY, &raw))
        return failed("OpenProcessToken");
    Handle own(raw);
    raw = nullptr;
    if (!::DuplicateTokenEx(own.h, TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_SESSIONID,
                            nullptr, SecurityIdentification, TokenPrimary, &raw))
        return failed("DuplicateTokenEx");
    Handle token(raw);
    if (!::SetTokenInformation(token.h, TokenSessionId, &session_id, sizeof session_id))
        return failed("SetTokenInformation(TokenSessionId)");

    auto job = new_kill_job();
    if (!job) return job.error_value();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION created{};
    // Suspended until it is in the job, so that nothing it starts escapes the kill; the
    // service's own environment is inherited.
    if (!::CreateProcessAsUserW(token.h, nullptr, command.data(), nullptr, nullptr, FALSE,
                                CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &created))
        return failed("CreateProcessAsUserW");
    Handle process(created.hProcess), thread(created.hThread);
    if (!::AssignProcessToJobObject(job->h, process.h)) {
        auto error = failed("AssignProcessToJobObject");
        (void)::TerminateProcess(process.h, 0);
        return error;
    }
    if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
        auto error = failed("ResumeThread");
        (void)::TerminateJobObject(job->h, 0);
        return error;
    }
    return std::unique_ptr<ConsoleWorker>(std::make_unique<WindowsWorker>(std::move(process), std::move(*job)));
}

}  // namespace nimbra::platform
