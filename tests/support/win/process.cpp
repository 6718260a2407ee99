// Children by CreateProcessW, with their standard output and error on pipes that only they
// inherit, and a job object so that a kill reaches what they started too.
#include "support/process.h"

#include "common/win/process_text.h"
#include "common/win/text.h"

#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace test_support {
namespace {

// The limited token linked to this process's elevated one (a primary token to start a child
// with), or none when this process is not elevated.
HANDLE user_limited_token() {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) return nullptr;
    TOKEN_ELEVATION_TYPE type{};
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    HANDLE primary = nullptr;
    if (::GetTokenInformation(own, TokenElevationType, &type, sizeof type, &size) && type == TokenElevationTypeFull &&
        ::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size)) {
        if (!::DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                                &primary))
            primary = nullptr;
        ::CloseHandle(linked.LinkedToken);
    }
    ::CloseHandle(own);
    return primary;
}

}  // namespace

void Process::start(const Spec& spec, bool with_stdin) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE err_read, err_write, out_read, out_write;
    if (!::CreatePipe(&err_read, &err_write, &inherit, 0) || !::CreatePipe(&out_read, &out_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = nullptr;
    if (with_stdin) {
        HANDLE in_write = nullptr;
        if (!::CreatePipe(&null_in, &in_write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
        ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
        stdin_ = reinterpret_cast<std::intptr_t>(in_write);
    } else {
        null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                nullptr);
    }

    // Only these three handles go to the child, whatever else this process holds.
    HANDLE inherited[] = {null_in, out_write, err_write};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    ::InitializeProcThreadAttributeList(list, 1, 0, &size);
    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in;
    startup.StartupInfo.hStdOutput = out_write;
    startup.StartupInfo.hStdError = err_write;
    startup.lpAttributeList = list;

    const std::wstring program = common::win::widen(spec.program);
    std::wstring command_line = common::win::command_line(program, spec.args);
    std::wstring env = common::win::environment_block({spec.env.begin(), spec.env.end()});

    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    DWORD start_error = 0;
    HANDLE limited = spec.limited_token ? user_limited_token() : nullptr;
    // Under wine on a loaded machine a start now and then fails with "Internal error": the
    // new process went away inside wine's loader, before any of its own code (it starts
    // suspended). Such a start is made again; any other failure is the test's to see.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                            (spec.own_console_group ? CREATE_NEW_PROCESS_GROUP : 0) | CREATE_SUSPENDED;
        started = limited ? ::CreateProcessAsUserW(limited, program.c_str(), command_line.data(), nullptr, nullptr,
                                                   TRUE, flags, env.data(), nullptr, &startup.StartupInfo, &info)
                          : ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                             env.data(), nullptr, &startup.StartupInfo, &info);
        start_error = ::GetLastError();
        if (started || start_error != ERROR_INTERNAL_ERROR) break;
        std::fprintf(stderr, "test_support::Process: starting %s failed with \"Internal error\" (attempt %d of 3)\n",
                     spec.program.c_str(), attempt);
    }
    ::DeleteProcThreadAttributeList(list);
    if (limited) ::CloseHandle(limited);
    ::CloseHandle(err_write);
    ::CloseHandle(out_write);
    ::CloseHandle(null_in);
    if (!started) {
        ::CloseHandle(err_read);
        ::CloseHandle(out_read);
        throw std::runtime_error("CreateProcessW " + spec.program + ": " + common::win::error_text(start_error));
    }
    // Everything the child starts stays in its job, and ends with it.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        if (!::AssignProcessToJobObject(job, info.hProcess)) {
            ::CloseHandle(job);
            job = nullptr;
        }
    }
    job_ = reinterpret_cast<std::intptr_t>(job);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    pid_ = info.dwProcessId;

    auto reader = [this](HANDLE pipe, std::string& into) {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) append(into, buf, n);
        ::CloseHandle(pipe);
        output_ended(into);
    };
    err_thread_ = std::thread(reader, err_read, std::ref(stderr_));
    out_thread_ = std::thread(reader, out_read, std::ref(stdout_));
}

bool Process::write_stdin(std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = text.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(text.size());
        if (!::WriteFile(reinterpret_cast<HANDLE>(stdin_), text.data(), chunk, &written, nullptr) || written == 0)
            return false;
        text.remove_prefix(written);
    }
    return true;
}

void Process::close_stdin() {
    if (stdin_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(stdin_));
    stdin_ = -1;
}

void Process::kill() {
    constexpr UINT killed = 128 + 9;
    if (job_) ::TerminateJobObject(reinterpret_cast<HANDLE>(job_), killed);
    ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), killed);
}

void Process::signal(int sig) {
    if (poll_exit()) return;
    if (sig == SIGINT) {
        // The child leads its own console group: Ctrl+Break reaches it alone.
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
        return;
    }
    ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), static_cast<UINT>(128 + sig));
}

void Process::end_leftovers() {
    if (job_) ::TerminateJobObject(reinterpret_cast<HANDLE>(job_), 128 + 9);
}

void Process::release() {
    if (job_) ::CloseHandle(reinterpret_cast<HANDLE>(job_));
    if (handle_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    job_ = 0;
    handle_ = 0;
}

std::optional<int> Process::poll_exit() {
    auto process = reinterpret_cast<HANDLE>(handle_);
    if (!process) return std::nullopt;
    if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

}  // namespace test_support
