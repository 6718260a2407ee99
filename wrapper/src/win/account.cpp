#include "platform/account.h"

#include "common/win/text.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <string>

namespace nimbra::platform {
namespace {

class Token {
public:
    Token() { ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &handle_); }
    ~Token() {
        if (handle_) ::CloseHandle(handle_);
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// Windows' own installer service (NT SERVICE\TrustedInstaller), which owns the system's files
// and has full control of every folder below Program Files by inheritance.
bool is_trusted_installer(PSID sid) {
    static const std::unique_ptr<void, decltype(&::LocalFree)> installer = [] {
        PSID parsed = nullptr;
        if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &parsed))
            parsed = nullptr;
        return std::unique_ptr<void, decltype(&::LocalFree)>(parsed, &::LocalFree);
    }();
    return installer && ::EqualSid(sid, installer.get());
}

// The accounts that stand where root stands on Linux: they may change every file anyway.
bool is_administrator_account(PSID sid) {
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           is_trusted_installer(sid);
}

// Whether wine runs this program: wine gives every file the user as its owner, whatever the
// token's default owner says.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether `sid` is the owner this process gives to what it creates: its default owner
// (TokenOwner: the Administrators for an elevated administrator by the system's default
// setting, SYSTEM for a service, the user where the policy "default owner for objects
// created by administrators" says so), and under wine its user. Only asked for an elevated
// process. On Windows its own user alone is not enough: with the default setting a folder
// that the user's unelevated programs made is owned by the user, and must not pass for
// the administrator's.
bool is_own_owner(PSID sid) {
    Token token;
    if (!token.get()) return false;
    alignas(TOKEN_OWNER) unsigned char buffer[256];
    DWORD size = 0;
    if (::GetTokenInformation(token.get(), TokenOwner, buffer, sizeof buffer, &size) &&
        ::EqualSid(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, sid))
        return true;
    return under_wine() && ::GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size) &&
           ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid);
}

// Rights that change a file or folder: its content, its entries, its existence, its ACL or
// its owner.
constexpr ACCESS_MASK changing_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether the DACL lets anyone but the owner and the administrator accounts change the
// object. No DACL at all grants everything to everybody.
bool writable_by_others(PACL dacl, PSID owner) {
    if (!dacl) return true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return true;  // a DACL we cannot read is not trusted
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (!(allowed->Mask & changing_rights)) continue;
        auto* sid = const_cast<DWORD*>(&allowed->SidStart);
        if (is_administrator_account(sid) || (owner && ::EqualSid(sid, owner))) continue;
        return true;
    }
    return false;
}

}  // namespace

bool runs_as_administrator() {
    Token token;
    if (!token.get()) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

bool outside_any_login() {
    // The service manager starts the service as LocalSystem, which no user's login is.
    Token token;
    if (!token.get()) return false;
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size) || size < 16) return false;
    return ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid);
}

common::Result<FileAccess> file_access(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring name = common::win::extended_path(path);
    const DWORD status =
        ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        // A missing file or folder is told apart by ENOENT on every system.
        const bool missing = status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
        return common::make_error(common::win::error_text(status),
                                  std::to_string(missing ? ENOENT : static_cast<int>(status)));
    }
    // What this elevated process created itself counts as the administrator's too.
    const bool administrator =
        owner && (is_administrator_account(owner) || (runs_as_administrator() && is_own_owner(owner)));
    FileAccess access{administrator, writable_by_others(dacl, owner)};
    ::LocalFree(descriptor);
    return access;
}

}  // namespace nimbra::platform
