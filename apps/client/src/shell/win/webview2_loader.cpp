#include "shell/win/webview2_loader.h"

#include "common/path_text.h"
#include "common/win/text.h"
#include "platform/account.h"
#include "platform/service_manager.h"
#include "win_service/service_env.h"

#include <shlobj.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace nimbra::shell::win {
namespace fs = std::filesystem;

namespace {

std::optional<std::wstring> env_wide(const wchar_t* name) {
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
    if (got == 0 || got >= size) return std::nullopt;
    value.resize(got);
    return value;
}

fs::path program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD got = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (got == 0) return {};
        if (got < path.size()) {
            path.resize(got);
            return fs::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

fs::path client_library(const fs::path& folder) {
    return folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The channels in the order of the most stable first, as EdgeUpdate knows them.
constexpr std::array<const wchar_t*, 4> channel_ids = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",  // WebView2 Runtime (stable)
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",  // Beta
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",  // Dev
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",  // Canary
};

bool older_than(const std::vector<unsigned>& a, const std::vector<unsigned>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool contains_folder_of_edge(const std::wstring& folder) {
    std::wstring lower = folder;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return wchar_t(::towlower(c)); });
    std::replace(lower.begin(), lower.end(), L'/', L'\\');
    return lower.find(L"\\edge\\application\\") != std::wstring::npos;
}

}  // namespace

std::optional<std::vector<unsigned>> parse_browser_version(std::wstring_view text) {
    std::vector<unsigned> parts;
    unsigned current = 0;
    bool digits = false;
    for (wchar_t c : text) {
        if (c >= L'0' && c <= L'9') {
            if (current > 100000000u) return std::nullopt;
            current = current * 10 + unsigned(c - L'0');
            digits = true;
        } else if (c == L'.' && digits) {
            parts.push_back(current);
            current = 0;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    if (!digits) return std::nullopt;
    parts.push_back(current);
    if (parts.size() != 4) return std::nullopt;
    return parts;
}

std::optional<std::wstring> read_registry_string(HKEY root, const std::wstring& subkey, const std::wstring& value,
                                                 REGSAM view) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, bytes = 0;
    std::optional<std::wstring> out;
    if (::RegQueryValueExW(key, value.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = DWORD(text.size() * sizeof(wchar_t));
        if (::RegQueryValueExW(key, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) ==
            ERROR_SUCCESS) {
            text.resize(size / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            out = std::move(text);
        }
    }
    ::RegCloseKey(key);
    return out;
}

SearchInputs search_inputs_from_environment(bool elevated) {
    SearchInputs in;
    in.program_folder = program_folder();
    in.registry = read_registry_string;
    if (elevated) {
        // The user's environment could name a runtime of the user's own making.
        in.machine_only = true;
        in.protected_runtime = runtime_protected;
        return in;
    }
    in.browser_folder = env_wide(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
    if (in.browser_folder && in.browser_folder->empty()) in.browser_folder.reset();
    auto kind = env_wide(L"WEBVIEW2_CHANNEL_SEARCH_KIND");
    if (!kind) kind = env_wide(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE");
    in.least_stable_first = kind && *kind == L"1";
    return in;
}

common::Result<void> runtime_protected(const RuntimeChoice& runtime) {
    const fs::path library_folder = runtime.library.parent_path();
    std::vector<fs::path> parts{runtime.library};
    for (fs::path p = library_folder; !p.empty(); p = p.parent_path()) {
        parts.push_back(p);
        if (p == runtime.folder) break;
    }
    if (parts.back() != runtime.folder)
        return common::make_error("the client library lies outside the runtime's folder");
    if (runtime.folder.has_parent_path() && runtime.folder.parent_path() != runtime.folder)
        parts.push_back(runtime.folder.parent_path());
    for (const auto& part : parts) {
        auto access = platform::file_access(part);
        if (!access) return common::make_error(common::path_to_utf8(part) + ": " + access.error());
        if (!access->owned_by_administrator)
            return common::make_error(common::path_to_utf8(part) + " does not belong to the administrators");
        if (access->writable_by_others)
            return common::make_error(common::path_to_utf8(part) + " may be changed by others");
    }
    return {};
}

RuntimeSearch find_runtime(const SearchInputs& in) {
    RuntimeSearch out;
    if (in.browser_folder && !in.machine_only) {
        fs::path folder(*in.browser_folder);
        if (folder.is_relative()) folder = in.program_folder / folder;
        if (contains_folder_of_edge(folder.native())) {
            out.missing = {HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
                           "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names a folder of the Edge browser, which is no "
                           "WebView2 runtime: " +
                               common::path_to_utf8(folder)};
            return out;
        }
        fs::path library = client_library(folder);
        if (!is_file(library)) {
            out.missing = {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                           "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER holds no WebView2 runtime: " +
                               common::path_to_utf8(library) + " is missing"};
            return out;
        }
        out.runtime = RuntimeChoice{folder, library, 1};
        return out;
    }

    static const std::vector<unsigned> oldest = {86, 0, 616, 0};
    std::vector<const wchar_t*> channels(channel_ids.begin(), channel_ids.end());
    if (in.least_stable_first && !in.machine_only) std::reverse(channels.begin(), channels.end());
    std::vector<HKEY> roots{HKEY_LOCAL_MACHINE};
    // The user's own registration is the user's to write.
    if (!in.machine_only) roots.push_back(HKEY_CURRENT_USER);
    std::string seen;
    for (const wchar_t* channel : channels) {
        const std::wstring key = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + channel;
        for (HKEY root : roots) {
            auto folder_text = in.registry ? in.registry(root, key, L"EBWebView", KEY_WOW64_32KEY) : std::nullopt;
            if (!folder_text || folder_text->empty()) continue;
            fs::path folder(*folder_text);
            fs::path library = client_library(folder);
            auto version = parse_browser_version(folder.filename().native());
            if (!is_file(library)) {
                seen += " " + common::path_to_utf8(folder) + " (no client library)";
                continue;
            }
            // A folder of no version could hold anything at all.
            if (!version) {
                seen += " " + common::path_to_utf8(folder) + " (no version in its name)";
                continue;
            }
            if (older_than(*version, oldest)) {
                seen += " " + common::path_to_utf8(folder) + " (older than 86.0.616.0)";
                continue;
            }
            RuntimeChoice choice{folder, library, 0};
            if (in.machine_only) {
                auto checked = in.protected_runtime ? in.protected_runtime(choice)
                                                    : common::make_error("nothing checks the runtime's folder");
                if (!checked) {
                    seen += " " + common::path_to_utf8(folder) + " (" + checked.error() + ")";
                    continue;
                }
            }
            out.runtime = std::move(choice);
            return out;
        }
    }
    out.missing = {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), seen.empty()
                                                                 ? std::string("no WebView2 runtime is registered")
                                                                 : "no usable WebView2 runtime:" + seen};
    return out;
}

HRESULT create_environment(const RuntimeChoice& runtime, const fs::path& user_data_folder,
                           wv2::ICoreWebView2EnvironmentOptions* options,
                           wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (!handler) return E_POINTER;
    // The library's own dependencies lie beside it; nothing comes from anywhere else (the
    // program's folder, the current one, the PATH).
    HMODULE library = ::LoadLibraryExW(runtime.library.c_str(), nullptr,
                                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!library) return HRESULT_FROM_WIN32(::GetLastError());
    auto entry = reinterpret_cast<wv2::CreateWebViewEnvironmentWithOptionsInternalFn>(
        reinterpret_cast<void*>(::GetProcAddress(library, wv2::runtime_entry_point)));
    if (!entry) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return entry(true, runtime.runtime_type, user_data_folder.c_str(), reinterpret_cast<IUnknown*>(options), handler);
}

common::Result<fs::path> user_data_folder(bool elevated) {
    if (elevated) return win_service::service_data_dir() / L"WebView2";
    if (auto given = env_wide(L"WEBVIEW2_USER_DATA_FOLDER"); given && !given->empty()) return fs::path(*given);
    PWSTR local = nullptr;
    fs::path base;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) && local)
        base = local;
    if (local) ::CoTaskMemFree(local);
    if (base.empty()) {
        if (auto env = env_wide(L"LOCALAPPDATA"); env && !env->empty()) base = *env;
    }
    if (base.empty()) return common::make_error("the local application-data folder is unknown");
    return base / L"nimbra-support" / L"WebView2";
}

common::Result<void> prepare_user_data_folder(const fs::path& folder, bool elevated) {
    if (elevated) {
        // Made (or found) for the system and the administrators alone, and no link, both the
        // folder and the one it lies in: nothing of the user's can lead the administrator's
        // browser elsewhere or read what it keeps.
        for (const fs::path& part : {folder.parent_path(), folder}) {
            if (auto made = platform::prepare_service_folder(part); !made) return made;
        }
        return {};
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return common::make_error(ec.message());
    if (!fs::is_directory(folder, ec)) return common::make_error(common::win::error_text(ERROR_DIRECTORY));
    // Creating the folder may succeed where writing into it does not (a read-only share,
    // a folder of another user's): the runtime needs to write.
    fs::path probe = folder / L"nimbra-write-check.tmp";
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return common::make_error(common::win::error_text(::GetLastError()));
    DWORD written = 0;
    BOOL ok = ::WriteFile(file, "x", 1, &written, nullptr);
    DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(file);
    if (!ok) return common::make_error(common::win::error_text(error));
    return {};
}

namespace {

class EnvironmentOptions final : public wv2::ComObject<EnvironmentOptions, wv2::ICoreWebView2EnvironmentOptions> {
    using Base = wv2::ComObject<EnvironmentOptions, wv2::ICoreWebView2EnvironmentOptions>;
    using I = wv2::ICoreWebView2EnvironmentOptions;

public:
    explicit EnvironmentOptions(std::wstring language) : language_(std::move(language)) {
        box.iface.lpVtbl = &vtbl;
        box.owner = this;
    }
    wv2::ComBox<I, EnvironmentOptions> box;

private:
    friend Base;
    static EnvironmentOptions* of(I* self) { return wv2::ComBox<I, EnvironmentOptions>::of(self); }
    // Unset strings are NULL with S_OK, as the runtime expects of an options object.
    static HRESULT get_text(const std::optional<std::wstring>& text, LPWSTR* value) {
        if (!value) return E_POINTER;
        *value = nullptr;
        if (!text) return S_OK;
        *value = wv2::task_string(*text);
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT put_text(std::optional<std::wstring>& text, LPCWSTR value) {
        if (value) text = value;
        else text.reset();
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_arguments(I* self, LPWSTR* value) {
        return get_text(of(self)->arguments_, value);
    }
    static HRESULT STDMETHODCALLTYPE put_arguments(I* self, LPCWSTR value) {
        return put_text(of(self)->arguments_, value);
    }
    static HRESULT STDMETHODCALLTYPE get_language(I* self, LPWSTR* value) {
        return get_text(of(self)->language_, value);
    }
    static HRESULT STDMETHODCALLTYPE put_language(I* self, LPCWSTR value) {
        return put_text(of(self)->language_, value);
    }
    static HRESULT STDMETHODCALLTYPE get_version(I* self, LPWSTR* value) { return get_text(of(self)->version_, value); }
    static HRESULT STDMETHODCALLTYPE put_version(I* self, LPCWSTR value) {
        // The runtime needs a real version here: NULL keeps ours.
        if (value) of(self)->version_ = value;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_sso(I* self, BOOL* allow) {
        if (!allow) return E_POINTER;
        *allow = of(self)->single_sign_on_;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_sso(I* self, BOOL allow) {
        of(self)->single_sign_on_ = allow;
        return S_OK;
    }
    static constexpr wv2::ICoreWebView2EnvironmentOptionsVtbl vtbl{
        &Base::query_interface, &Base::add_ref, &Base::release, &get_arguments, &put_arguments, &get_language,
        &put_language,          &get_version,   &put_version,   &get_sso,       &put_sso};

    std::optional<std::wstring> arguments_;
    std::optional<std::wstring> language_;
    std::optional<std::wstring> version_ = std::wstring(target_browser_version);
    BOOL single_sign_on_ = FALSE;
};

}  // namespace

wv2::ComRef<wv2::ICoreWebView2EnvironmentOptions> make_environment_options(std::wstring language) {
    auto* options = new EnvironmentOptions(std::move(language));
    return wv2::ComRef<wv2::ICoreWebView2EnvironmentOptions>::adopt(options->iface());
}

}  // namespace nimbra::shell::win
