// Children on Windows. The child is created suspended and put into a job that kills it on
// close before it runs its first instruction, so nothing it starts can escape the job; it
// inherits only the handles named in its attribute list, whatever else this process holds
// inheritable at that moment (other threads may be creating children of their own).
#include "platform/child_process.h"

#include "common/log.h"
#include "common/random.h"
#include "common/win/process_text.h"
#include "common/win/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace nimbra::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::shared_ptr<spdlog::logger> log() { return common::log::get("pylk_support_wrapper::win_job::imp"); }

std::string last_error_text() { return common::win::error_text(::GetLastError()); }

// One kernel handle, closed with the object.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() {
        if (handle_) ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// A pipe for the child's error output. CreatePipe's ends cannot be read overlapped, which
// the asynchronous reader needs, so the pipe is a named one with a random name, one
// instance, no remote clients, and our own write end connected before anyone else can.
struct ErrorPipe {
    Handle read;   // ours, overlapped
    Handle write;  // the child's, inheritable
};

common::Result<ErrorPipe> error_pipe() {
    const std::wstring name = L"\\\\.\\pipe\\nimbra-stderr-" + common::win::widen(common::random_hex(16));
    ErrorPipe pipe;
    pipe.read = Handle(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
    if (!pipe.read) return common::make_error(last_error_text(), "CreateNamedPipeW");
    SECURITY_ATTRIBUTES attributes = inheritable();
    pipe.write = Handle(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.write) return common::make_error(last_error_text(), "CreateFileW");
    return pipe;
}

// A copy of one of our standard handles that the child may inherit; empty when we have none.
Handle inheritable_copy(DWORD which) {
    HANDLE ours = ::GetStdHandle(which);
    if (ours == nullptr || ours == INVALID_HANDLE_VALUE) return {};
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return {};
    return Handle(copy);
}

// The kill-on-close job for a child that has not run yet; empty (after a warning) when one
// of the steps fails, leaving the kill through the child's own handle.
Handle kill_job_for(HANDLE process) {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        log()->warn("CreateJobObjectW failed; falling back to taskkill cleanup error={}", last_error_text());
        return {};
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        log()->warn("SetInformationJobObject failed error={}", last_error_text());
        return {};
    }
    if (!::AssignProcessToJobObject(job.get(), process)) {
        log()->warn("AssignProcessToJobObject failed error={}", last_error_text());
        return {};
    }
    return job;
}

// Whether a listening TCP socket on this port belongs to the process `pid`. A row without
// an owner (wine's tables name none; on Windows process 0 owns no socket) cannot be told
// apart and counts as the child's.
template <class Table, ULONG family>
bool owns_listener(DWORD pid, std::uint16_t port) {
    std::vector<std::byte> buffer(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(size + 4096);  // room for sockets opened in between
            continue;
        }
        if (rc != NO_ERROR) return false;
        const auto* table = reinterpret_cast<const Table*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if ((row.dwOwningPid == pid || row.dwOwningPid == 0) &&
                ::ntohs(static_cast<u_short>(row.dwLocalPort)) == port)
                return true;
        }
        return false;
    }
    return false;
}

class WinChild final : public ChildProcess {
public:
    WinChild(const asio::any_io_executor& executor, Handle process, Handle job, DWORD pid, Handle error_output)
        : process_(std::move(process)), job_(std::move(job)), pid_(pid), exit_wait_(executor), error_output_(executor) {
        if (error_output) error_output_.assign(error_output.release());
        HANDLE waitable = nullptr;
        // The wait closes its own handle; ours stays for the exit code and the kill.
        if (::DuplicateHandle(::GetCurrentProcess(), process_.get(), ::GetCurrentProcess(), &waitable, SYNCHRONIZE,
                              FALSE, 0))
            exit_wait_.assign(waitable);
        else log()->warn("DuplicateHandle failed error={}", last_error_text());
    }

    ~WinChild() override {
        // Dropping the last reference to a running child ends it and all it started; the
        // job's close would as well, but an absent job must not leave it running.
        std::lock_guard lock(mutex_);
        if (!reaped_) terminate();
    }

    std::uint32_t pid() const override { return pid_; }
    bool has_error_output() const override { return error_output_.is_open(); }

    asio::awaitable<bool> wait_until_ended() override {
        if (!exit_wait_.is_open()) co_return has_ended();
        // The object handle's wait does not take a cancellation slot of its own: a race that
        // this wait loses must still end it, or the race would wait for the child's end.
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
            [this](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected())
                    slot.assign([this](asio::cancellation_type) {
                        error_code ignored;
                        exit_wait_.cancel(ignored);
                    });
                exit_wait_.async_wait(std::move(handler));
            },
            token);
        co_return !ec || has_ended();
    }

    std::optional<int> reap() override {
        std::lock_guard lock(mutex_);
        if (reaped_) return std::nullopt;
        // What the child started may still run and hold its error output open.
        terminate();
        reaped_ = true;
        if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
            log()->warn("WaitForSingleObject failed error={}", last_error_text());
            return std::nullopt;
        }
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) {
            log()->warn("GetExitCodeProcess failed error={}", last_error_text());
            return std::nullopt;
        }
        // NTSTATUS codes of a crash (0xC0000005) read as the negative numbers they are.
        return static_cast<std::int32_t>(code);
    }

    asio::awaitable<std::size_t> read_error_output(std::span<char> into) override {
        if (!error_output_.is_open()) co_return 0;
        auto [ec, n] = co_await error_output_.async_read_some(asio::buffer(into.data(), into.size()),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec) co_return 0;  // the pipe breaks once every writer has ended
        co_return n;
    }

    bool listens_on(std::uint16_t port) const override {
        std::lock_guard lock(mutex_);
        if (reaped_) return false;
        return owns_listener<MIB_TCPTABLE_OWNER_PID, AF_INET>(pid_, port) ||
               owns_listener<MIB_TCP6TABLE_OWNER_PID, AF_INET6>(pid_, port);
    }

    // A console program started without a window has a console of its own, which no control
    // event of ours reaches: the stop is the job's end, as the forced kill is.
    void request_stop() override {
        std::lock_guard lock(mutex_);
        if (!reaped_) terminate();
    }

    void force_kill() override {
        std::lock_guard lock(mutex_);
        if (!reaped_) terminate();
    }

private:
    bool has_ended() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

    // Ends the job, or without one the child alone. A child that has already ended refuses
    // the kill with "access denied"; that is no failure.
    void terminate() {
        if (job_ && !::TerminateJobObject(job_.get(), 1))
            log()->warn("TerminateJobObject failed error={}", last_error_text());
        if (!::TerminateProcess(process_.get(), 1) && !has_ended())
            log()->warn("TerminateProcess failed error={}", last_error_text());
    }

    Handle process_;
    Handle job_;
    DWORD pid_;
    mutable std::mutex mutex_;
    bool reaped_ = false;
    asio::windows::object_handle exit_wait_;
    asio::windows::stream_handle error_output_;
};

}  // namespace

common::Result<std::shared_ptr<ChildProcess>> spawn_child(const asio::any_io_executor& executor,
                                                          const SpawnRequest& request) {
    SECURITY_ATTRIBUTES null_attributes = inheritable();
    Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &null_attributes, OPEN_EXISTING, 0, nullptr));
    if (!null_device) return common::make_error(last_error_text());
    ErrorPipe pipe;
    Handle out, err;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    if (request.capture_error_output) {
        auto made = error_pipe();
        if (!made) {
            log()->warn("{} failed error={}", made.cause(), made.error());
            return common::make_error(made.error());
        }
        pipe = std::move(*made);
        flags |= CREATE_NO_WINDOW;
    } else {
        out = inheritable_copy(STD_OUTPUT_HANDLE);
        err = inheritable_copy(STD_ERROR_HANDLE);
    }
    const HANDLE child_out = request.capture_error_output ? null_device.get() : out ? out.get() : null_device.get();
    const HANDLE child_err = request.capture_error_output ? pipe.write.get() : err ? err.get() : null_device.get();

    // Each handle once: the list refuses repeats.
    std::vector<HANDLE> inherited{null_device.get()};
    for (HANDLE h : {child_out, child_err})
        if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> attribute_store(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_store.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return common::make_error(last_error_text());
    const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    const DWORD list_error = ::GetLastError();
    if (!listed) {
        ::DeleteProcThreadAttributeList(attributes);
        return common::make_error(common::win::error_text(list_error));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = child_out;
    startup.StartupInfo.hStdError = child_err;
    startup.lpAttributeList = attributes;

    const std::wstring program = request.program.native();
    std::wstring command_line = common::win::command_line(program, request.args);
    std::wstring environment = common::win::environment_block({request.extra_env.begin(), request.extra_env.end()});
    // A bare name is looked up as the system looks up programs; a path is taken as it is.
    const wchar_t* application = request.program.has_parent_path() ? program.c_str() : nullptr;
    PROCESS_INFORMATION info{};
    const BOOL created = ::CreateProcessW(application, command_line.data(), nullptr, nullptr, TRUE, flags,
                                          environment.data(), nullptr, &startup.StartupInfo, &info);
    const DWORD create_error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return common::make_error(common::win::error_text(create_error));

    Handle process(info.hProcess);
    Handle thread(info.hThread);
    Handle job = kill_job_for(process.get());
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::string why = last_error_text();
        log()->warn("ResumeThread failed error={}", why);
        ::TerminateProcess(process.get(), 1);
        return common::make_error(why);
    }
    return std::shared_ptr<ChildProcess>(std::make_shared<WinChild>(executor, std::move(process), std::move(job),
                                                                    info.dwProcessId, std::move(pipe.read)));
}

}  // namespace nimbra::platform
