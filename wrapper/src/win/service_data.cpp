// The service's data folder and its files on Windows: explicit, protected ACLs (nothing
// inherited from ProgramData, where every user may create and read), so that only SYSTEM and
// the Administrators may change what the SYSTEM worker reads, and only the console's user
// besides them may read the IPC token.
#include "platform/service_manager.h"

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/win/security.h"
#include "common/win/text.h"
#include "platform/account.h"

#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <memory>
#include <string>

namespace nimbra::platform {
namespace {

// SYSTEM and the Administrators may do everything, here and (inherited) in everything
// created inside; nobody else has any right. A user reaches a file inside by its full path
// (traversal is not checked for users), so the folder grants no reading.
constexpr const char* folder_security = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::string error_text(DWORD code) { return common::win::error_text(code); }

std::string token_user_sid(HANDLE token) {
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return {};
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
    std::string sid = common::win::narrow(text);
    ::LocalFree(text);
    return sid;
}

// A SID in its string form and nothing else: the text goes into an SDDL string.
bool is_sid_text(const std::string& text) {
    if (!text.starts_with("S-") || text.find_first_not_of("S-0123456789") != std::string::npos) return false;
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(common::win::widen(text).c_str(), &sid)) return false;
    ::LocalFree(sid);
    return true;
}

}  // namespace

std::optional<std::string> console_session_user() {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return std::nullopt;
    // Only a service (SYSTEM) may take the user's token; everyone else learns nothing.
    HANDLE token = nullptr;
    if (!::WTSQueryUserToken(session, &token)) return std::nullopt;
    std::string sid = token_user_sid(token);
    ::CloseHandle(token);
    if (sid.empty()) return std::nullopt;
    return sid;
}

common::Result<void> prepare_service_folder(const std::filesystem::path& folder) {
    const std::string name = common::path_to_utf8(folder);
    auto refuse = [&](std::string why) {
        return common::make_error("Dienstordner " + name + " ist nicht geschützt: " + why);
    };
    const std::wstring wide = common::win::extended_path(folder);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD missing = ::GetLastError();
        if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND)
            return common::make_error("Konnte Ordner " + name + " nicht anlegen", error_text(missing));
        std::error_code ec;
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
        common::win::DescriptorFromSddl security(folder_security);
        if (!security.ok())
            return common::make_error("Konnte Ordner " + name + " nicht anlegen", error_text(::GetLastError()));
        if (!::CreateDirectoryW(wide.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            return common::make_error("Konnte Ordner " + name + " nicht anlegen", error_text(::GetLastError()));
        attributes = ::GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return common::make_error("Konnte Ordner " + name + " nicht anlegen", error_text(::GetLastError()));
    }
    // A junction or link could lead anywhere, also into a folder the user controls.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return refuse("kein Ordner");
    auto access = file_access(folder);
    if (!access) return refuse(access.error());
    if (!access->owned_by_administrator) return refuse("gehört nicht der Verwaltung");
    if (access->writable_by_others) return refuse("für andere beschreibbar");
    return {};
}

common::Result<void> write_service_file(const std::filesystem::path& path, std::string_view bytes,
                                        const std::optional<std::string>& reader) {
    std::string security = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    if (reader) {
        if (!is_sid_text(*reader)) return common::make_error("invalid reader " + *reader);
        security += "(A;;FR;;;" + *reader + ")";
    }
    common::AtomicWriteOptions options;
    options.windows_security = std::move(security);
    if (auto written = common::write_file_atomically(path, bytes, options); !written)
        return common::make_error(written.error());
    return {};
}

}  // namespace nimbra::platform
