// Finding and starting the WebView2 runtime without Microsoft's loader library: where an
// installed (Evergreen) runtime is registered, the overrides a machine's administrator or a
// test sets in the environment, a fixed-version runtime folder, and the runtime's own entry
// point. Also the window's user data folder and the options object we hand the runtime.
#pragma once

#include "common/result.h"
#include "shell/win/com.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::shell::win {

// A runtime that can be started: its folder and the client library inside it.
struct RuntimeChoice {
    std::filesystem::path folder;
    std::filesystem::path library;  // <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
    int runtime_type = 0;           // 0 installed (Evergreen), 1 fixed version
};

// Why no runtime was chosen: the HRESULT the runtime's own loader reports for it, and a
// line for the diagnostic log.
struct RuntimeMissing {
    HRESULT code = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::string detail;
};

// Reads one REG_SZ value; none when the key or value is missing or not a string.
using RegistryReader = std::function<std::optional<std::wstring>(HKEY root, const std::wstring& subkey,
                                                                 const std::wstring& value, REGSAM view)>;
// The registry itself.
std::optional<std::wstring> read_registry_string(HKEY root, const std::wstring& subkey, const std::wstring& value,
                                                 REGSAM view);

// The environment variables the search honours: WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a
// fixed-version runtime; relative to `program_folder` when relative),
// WEBVIEW2_CHANNEL_SEARCH_KIND and the older WEBVIEW2_RELEASE_CHANNEL_PREFERENCE ("1": the
// least stable channel first).
struct SearchInputs {
    std::optional<std::wstring> browser_folder;
    bool least_stable_first = false;
    std::filesystem::path program_folder;
    RegistryReader registry;
    // Set for an elevated process or one of the system account: whatever the user could have
    // put in its way does not count, only a runtime registered for the machine whose folder
    // `protected_runtime` passes.
    bool machine_only = false;
    std::function<common::Result<void>(const RuntimeChoice&)> protected_runtime;
};
// The inputs of this process; for an `elevated` one (or one of the system account) no
// variable, and the check of the runtime's folder.
SearchInputs search_inputs_from_environment(bool elevated);

// Whether only the machine's administrators can change the runtime: its client library, the
// folders down to it from the runtime's folder, and the folder above that (which could
// rename the runtime's folder away). The error names the first that others may change.
common::Result<void> runtime_protected(const RuntimeChoice& runtime);

// The search: an override folder is taken as a fixed-version runtime (refused when it is a
// folder of the Edge browser itself); otherwise the channels stable, beta, dev, canary (or
// the reverse), each registered machine-wide first and then for the user
// (Software\Microsoft\EdgeUpdate\ClientState\{channel}, value "EBWebView", 32-bit view). A
// candidate counts only when its client library is there and its folder's name is a version
// not older than the first runtime these declarations fit.
struct RuntimeSearch {
    std::optional<RuntimeChoice> runtime;
    RuntimeMissing missing;  // when there is none
};
RuntimeSearch find_runtime(const SearchInputs& inputs);

// Loads the runtime's client library (kept loaded for the life of the process: objects it
// made may live until the end) and asks it for an environment. The result comes through the
// handler, or at once as a failed HRESULT, or both: the caller must take either.
HRESULT create_environment(const RuntimeChoice& runtime, const std::filesystem::path& user_data_folder,
                           wv2::ICoreWebView2EnvironmentOptions* options,
                           wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The window's user data folder: WEBVIEW2_USER_DATA_FOLDER when set, else
// <LocalAppData>\nimbra-support\WebView2 (the user's own folder, never beside the program,
// which may lie in Program Files where the user cannot write). An `elevated` window has one
// of its own that the user's programs cannot reach, whatever the environment says: "WebView2"
// in the service's data folder.
common::Result<std::filesystem::path> user_data_folder(bool elevated);

// Creates the folder and checks that a file can be written into it; the error is the
// system's reason. For an `elevated` window the folder and the one above it are made for
// the system and the administrators alone, and refused when they are links or others may
// change them.
common::Result<void> prepare_user_data_folder(const std::filesystem::path& folder, bool elevated);

// The options we hand the runtime: the browser's language, nothing else set. Made with one
// reference.
wv2::ComRef<wv2::ICoreWebView2EnvironmentOptions> make_environment_options(std::wstring language);

// The version the declarations were checked against from on: the first generally released
// SDK, 1.0.622.22, whose runtime is 86.0.622.22 (the runtime's own loader asks for at least
// 86.0.616.0).
inline constexpr wchar_t target_browser_version[] = L"86.0.622.22";

// "86.0.616.0" → {86, 0, 616, 0}; none when it is no dotted version of four numbers.
std::optional<std::vector<unsigned>> parse_browser_version(std::wstring_view text);

}  // namespace nimbra::shell::win
