#include "support/os.h"

#include "common/win/security.h"
#include "common/win/text.h"
#include "support/temp_dir.h"
#include "support/win/under_wine.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace test_support {
namespace {

// A link made is a reparse point; wine's CreateSymbolicLinkW reports success and makes none.
std::optional<std::string> link_made(BOOL created, const std::filesystem::path& link) {
    if (!created) return "CreateSymbolicLinkW: " + common::win::error_text(::GetLastError());
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::string(under_wine() ? "wine: " : "") + "CreateSymbolicLinkW reports success but makes no link";
    return std::nullopt;
}

std::string sddl_of(PSECURITY_DESCRIPTOR descriptor) {
    wchar_t* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                &text, nullptr))
        return "an unreadable DACL";
    std::string out = common::win::narrow(text);
    ::LocalFree(text);
    return out;
}

BOOL create_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (std::filesystem::is_directory(target, ec)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
}

}  // namespace

bool under_wine() { return running_under_wine(); }

std::string failure_text(Failure failure) {
    switch (failure) {
        case Failure::not_found:
            return common::win::error_text(ERROR_FILE_NOT_FOUND);
        case Failure::is_a_folder:
            return common::win::error_text(ERROR_ACCESS_DENIED);
        case Failure::not_a_folder:
            return common::win::error_text(ERROR_DIRECTORY);
        case Failure::not_a_program:
            return common::win::error_text(ERROR_BAD_EXE_FORMAT);
    }
    return {};
}

std::optional<std::string> linux_tools_unavailable() {
    std::string why = "the check runs Linux programs, which a Windows program cannot start";
    if (under_wine()) why += " (under wine CreateProcessW starts one, but its process handle cannot be waited on)";
    return why;
}

std::set<std::string> thread_names() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    std::set<std::string> names;
    if (!get_description) return names;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return names;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        wchar_t* description = nullptr;
        if (SUCCEEDED(get_description(thread, &description)) && description) {
            names.insert(common::win::narrow(description));
            ::LocalFree(description);
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return names;
}

std::optional<std::string> symlinks_unavailable() {
    static const std::optional<std::string> why = [] {
        TempDir dir;
        std::ofstream(dir / "target") << "x";
        return link_made(create_link(dir / "target", dir / "link"), dir / "link");
    }();
    return why;
}

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    if (auto why = link_made(create_link(target, link), link))
        throw std::runtime_error("symlink " + common::win::narrow(link.native()) + ": " + *why);
}

std::string access_beyond_owner(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    const DWORD err = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                              &dacl, nullptr, &descriptor);
    if (err != ERROR_SUCCESS) return "cannot read its DACL: " + common::win::error_text(err);
    std::string problem;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    const std::wstring user = common::win::current_user_sid();
    bool user_allowed = false;
    if (!dacl) {
        problem = "no DACL: everyone may open it";
    } else if (!(control & SE_DACL_PROTECTED) && !under_wine()) {
        // wine keeps the entries but does not report the protection flag.
        problem = "an unprotected DACL";
    } else {
        for (DWORD i = 0; i < dacl->AceCount && problem.empty(); ++i) {
            ACE_HEADER* ace = nullptr;
            if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
                problem = "an unreadable entry";
                break;
            }
            if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERITED_ACE)) {
                problem = "an inherited or other entry";
                break;
            }
            PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            wchar_t* text = nullptr;
            std::wstring who;
            if (::ConvertSidToStringSidW(sid, &text)) {
                who = text;
                ::LocalFree(text);
            }
            if (who == user) user_allowed = true;
            else if (!::IsWellKnownSid(sid, WinLocalSystemSid)) problem = "an entry for another account";
        }
        if (problem.empty() && !user_allowed) problem = "no entry for the user";
    }
    if (!problem.empty()) problem += " (" + sddl_of(descriptor) + ")";
    ::LocalFree(descriptor);
    return problem;
}

void open_to_everyone(const std::filesystem::path& path) {
    common::win::DescriptorFromSddl everyone("D:(A;OICI;FA;;;WD)");
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!everyone.ok() ||
        !::GetSecurityDescriptorDacl(everyone.attributes()->lpSecurityDescriptor, &present, &dacl, &defaulted))
        throw std::runtime_error("no descriptor for everyone");
    const DWORD status = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    if (status != ERROR_SUCCESS)
        throw std::runtime_error("SetNamedSecurityInfoW " + path.string() + ": " + common::win::error_text(status));
}

void set_write_time(const std::filesystem::path& path, std::filesystem::file_time_type time) {
    // 100 ns ticks since 1601-01-01, which lies 11644473600 s before the Unix epoch.
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto since_unix = std::chrono::file_clock::to_sys(time).time_since_epoch();
    // Added in ticks: in nanoseconds the sum would overflow.
    const std::int64_t ticks =
        (std::chrono::duration_cast<Ticks>(since_unix) + Ticks(std::chrono::seconds(11'644'473'600LL))).count();
    const FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    HANDLE handle =
        ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("set_write_time: " + common::win::error_text(::GetLastError()));
    const BOOL set = ::SetFileTime(handle, nullptr, nullptr, &written);
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!set) throw std::runtime_error("set_write_time: " + common::win::error_text(error));
}

std::size_t open_handle_count() {
    struct Entry {
        PVOID object;
        ULONG_PTR pid;
        ULONG_PTR handle;
        ULONG access;
        USHORT creator_back_trace;
        USHORT type;
        ULONG attributes;
        ULONG reserved;
    };
    struct Table {
        ULONG_PTR count;
        ULONG_PTR reserved;
        Entry entries[1];
    };
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    constexpr ULONG system_extended_handle_information = 64;
    std::vector<std::byte> buffer(1 << 20);
    for (;;) {
        ULONG needed = 0;
        const LONG status =
            query(system_extended_handle_information, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) break;
        if (buffer.size() >= (1u << 28)) throw std::runtime_error("NtQuerySystemInformation failed");
        buffer.resize(buffer.size() * 2);
    }
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    std::size_t count = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].pid == ::GetCurrentProcessId();
    return count;
}

}  // namespace test_support
