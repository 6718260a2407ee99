// Finding the WebView2 runtime: the registry's channels and views in their order, the
// override folders, candidates that do not count; the options object as the runtime reads
// it; the user data folder.
#include "shell/win/webview2_loader.h"

#include "common/path_text.h"

#include "support/build_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

namespace nimbra::shell::win {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using Vars = std::map<std::string, std::optional<std::string>>;

constexpr wchar_t stable[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t beta[] = L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
constexpr wchar_t canary[] = L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}";

// A runtime folder named by its version with (or without) its client library.
fs::path runtime_folder(const fs::path& base, const std::wstring& version, bool with_library = true) {
    fs::path folder = base / version;
    fs::create_directories(folder / L"EBWebView" / L"x64");
    if (with_library) std::ofstream(folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll") << "MZ";
    return folder;
}

// Registry entries of the fake: (root, channel) → folder. Records which views were asked.
struct FakeRegistry {
    std::map<std::pair<HKEY, std::wstring>, std::wstring> entries;
    std::vector<REGSAM> views;
    RegistryReader reader() {
        return [this](HKEY root, const std::wstring& subkey, const std::wstring& value,
                      REGSAM view) -> std::optional<std::wstring> {
            views.push_back(view);
            if (value != L"EBWebView") return std::nullopt;
            const std::wstring prefix = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\";
            if (subkey.rfind(prefix, 0) != 0) return std::nullopt;
            auto it = entries.find({root, subkey.substr(prefix.size())});
            if (it == entries.end()) return std::nullopt;
            return it->second;
        };
    }
};

TEST(RuntimeSearch, RegisteredRuntimesInTheirOrder) {
    TempDir dir;
    const fs::path machine_stable = runtime_folder(dir.path() / "m-stable", L"120.0.1.0");
    const fs::path user_stable = runtime_folder(dir.path() / "u-stable", L"121.0.1.0");
    const fs::path machine_beta = runtime_folder(dir.path() / "m-beta", L"122.0.1.0");
    const fs::path user_canary = runtime_folder(dir.path() / "u-canary", L"124.0.1.0");
    const fs::path without_library = runtime_folder(dir.path() / "broken", L"125.0.0.0", false);
    const fs::path too_old = runtime_folder(dir.path() / "old", L"86.0.615.9");
    const fs::path no_version = runtime_folder(dir.path() / "nameless", L"Application");

    struct Row {
        const char* name;
        std::vector<std::tuple<HKEY, const wchar_t*, fs::path>> entries;
        bool least_stable_first;
        std::optional<fs::path> expected;
    };
    const Row rows[] = {
        {"machine-wide before the user's",
         {{HKEY_CURRENT_USER, stable, user_stable}, {HKEY_LOCAL_MACHINE, stable, machine_stable}},
         false,
         machine_stable},
        {"the user's alone", {{HKEY_CURRENT_USER, stable, user_stable}}, false, user_stable},
        {"stable before beta",
         {{HKEY_LOCAL_MACHINE, beta, machine_beta}, {HKEY_CURRENT_USER, stable, user_stable}},
         false,
         user_stable},
        {"least stable first when asked",
         {{HKEY_LOCAL_MACHINE, beta, machine_beta}, {HKEY_CURRENT_USER, canary, user_canary}},
         true,
         user_canary},
        {"no client library: the next one",
         {{HKEY_LOCAL_MACHINE, stable, without_library}, {HKEY_LOCAL_MACHINE, beta, machine_beta}},
         false,
         machine_beta},
        {"older than the first fitting runtime: skipped", {{HKEY_LOCAL_MACHINE, stable, too_old}}, false, std::nullopt},
        {"no version in the folder's name: skipped",
         {{HKEY_LOCAL_MACHINE, stable, no_version}, {HKEY_CURRENT_USER, beta, user_stable}},
         false,
         user_stable},
        {"nothing registered", {}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        FakeRegistry registry;
        for (const auto& [root, channel, folder] : row.entries) registry.entries[{root, channel}] = folder.native();
        SearchInputs in;
        in.least_stable_first = row.least_stable_first;
        in.registry = registry.reader();
        RuntimeSearch found = find_runtime(in);
        ASSERT_EQ(found.runtime.has_value(), row.expected.has_value()) << row.name << ": " << found.missing.detail;
        if (row.expected) {
            EXPECT_EQ(found.runtime->folder, *row.expected) << row.name;
            EXPECT_EQ(found.runtime->runtime_type, 0) << row.name;
            EXPECT_EQ(found.runtime->library, *row.expected / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");
        } else {
            EXPECT_EQ(found.missing.code, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << row.name;
        }
        // The runtime's installer writes its keys in the 32-bit view.
        for (REGSAM view : registry.views) EXPECT_EQ(view, REGSAM(KEY_WOW64_32KEY)) << row.name;
    }
}

TEST(RuntimeSearch, AnOverrideFolderIsAFixedVersionRuntime) {
    TempDir dir;
    const fs::path fixed = runtime_folder(dir.path(), L"fixed");
    FakeRegistry registry;
    registry.entries[{HKEY_LOCAL_MACHINE, stable}] = runtime_folder(dir.path() / "installed", L"120.0.0.0").native();

    SearchInputs in;
    in.registry = registry.reader();
    in.program_folder = dir.path();
    for (const fs::path& given : {fixed, fs::path(L"fixed")}) {  // absolute, and relative to the program
        in.browser_folder = given.native();
        RuntimeSearch found = find_runtime(in);
        ASSERT_TRUE(found.runtime) << found.missing.detail;
        EXPECT_EQ(found.runtime->folder, fixed);
        EXPECT_EQ(found.runtime->runtime_type, 1);
    }
    // An override that holds no runtime is no runtime, even with one installed.
    in.browser_folder = (dir.path() / L"empty").native();
    RuntimeSearch empty = find_runtime(in);
    EXPECT_FALSE(empty.runtime);
    EXPECT_EQ(empty.missing.code, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The Edge browser's own folder is refused.
    in.browser_folder = L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\120.0.0.0";
    RuntimeSearch edge = find_runtime(in);
    EXPECT_FALSE(edge.runtime);
    EXPECT_EQ(edge.missing.code, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
}

TEST(RuntimeSearch, OverridesComeFromTheEnvironment) {
    ScopedEnv env(Vars{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "C:\\runtime"},
                       {"WEBVIEW2_CHANNEL_SEARCH_KIND", "1"},
                       {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", std::nullopt}});
    SearchInputs in = search_inputs_from_environment(false);
    EXPECT_EQ(in.browser_folder, std::wstring(L"C:\\runtime"));
    EXPECT_TRUE(in.least_stable_first);
    EXPECT_FALSE(in.machine_only);
    {
        ScopedEnv older(Vars{{"WEBVIEW2_CHANNEL_SEARCH_KIND", std::nullopt},
                             {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"},
                             {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", ""}});
        SearchInputs old_name = search_inputs_from_environment(false);
        EXPECT_TRUE(old_name.least_stable_first);
        EXPECT_FALSE(old_name.browser_folder);  // empty is unset
    }
    ScopedEnv none(Vars{{"WEBVIEW2_CHANNEL_SEARCH_KIND", "0"}});
    EXPECT_FALSE(search_inputs_from_environment(false).least_stable_first);
}

TEST(RuntimeSearch, AnElevatedSearchTakesOnlyTheMachinesProtectedRuntimes) {
    ScopedEnv env(Vars{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "C:\\runtime"},
                       {"WEBVIEW2_CHANNEL_SEARCH_KIND", "1"},
                       {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"}});
    SearchInputs elevated = search_inputs_from_environment(true);
    EXPECT_TRUE(elevated.machine_only);
    EXPECT_FALSE(elevated.browser_folder);
    EXPECT_FALSE(elevated.least_stable_first);
    EXPECT_TRUE(elevated.protected_runtime);

    TempDir dir;
    const fs::path user_canary = runtime_folder(dir.path() / "u-canary", L"124.0.1.0");
    const fs::path machine_beta = runtime_folder(dir.path() / "m-beta", L"122.0.1.0");
    const fs::path machine_stable = runtime_folder(dir.path() / "m-stable", L"120.0.1.0");
    FakeRegistry registry;
    registry.entries[{HKEY_CURRENT_USER, stable}] = user_canary.native();
    registry.entries[{HKEY_LOCAL_MACHINE, stable}] = machine_stable.native();
    registry.entries[{HKEY_LOCAL_MACHINE, beta}] = machine_beta.native();
    SearchInputs in;
    in.machine_only = true;
    in.browser_folder = user_canary.native();  // an override given anyway counts for nothing
    in.registry = registry.reader();
    std::vector<fs::path> checked;
    in.protected_runtime = [&](const RuntimeChoice& runtime) -> common::Result<void> {
        checked.push_back(runtime.folder);
        if (runtime.folder == machine_stable) return common::make_error("others may change it");
        return {};
    };
    RuntimeSearch found = find_runtime(in);
    ASSERT_TRUE(found.runtime) << found.missing.detail;
    EXPECT_EQ(found.runtime->folder, machine_beta);
    EXPECT_EQ(checked, (std::vector<fs::path>{machine_stable, machine_beta}));
    // Without a check nothing counts.
    in.protected_runtime = nullptr;
    EXPECT_FALSE(find_runtime(in).runtime);
}

TEST(RuntimeSearch, VersionsAreFourNumbers) {
    EXPECT_EQ(parse_browser_version(L"86.0.616.0"), (std::vector<unsigned>{86, 0, 616, 0}));
    EXPECT_EQ(parse_browser_version(L"144.0.3719.77"), (std::vector<unsigned>{144, 0, 3719, 77}));
    for (const wchar_t* bad :
         {L"", L"86.0.616", L"86.0.616.0.1", L"86..616.0", L"86.0.616.x", L"Application", L"1.2.3.4 beta"})
        EXPECT_FALSE(parse_browser_version(bad)) << common::path_to_utf8(bad);
}

TEST(EnvironmentOptions, TheRuntimeReadsOurLanguageAndFreshCopies) {
    auto options = make_environment_options(L"de");
    auto* o = options.get();
    LPWSTR value = nullptr;
    ASSERT_EQ(o->lpVtbl->get_Language(o, &value), S_OK);
    EXPECT_EQ(wv2::take_string(value), L"de");
    // Each getter hands out its own copy, which the caller frees.
    LPWSTR first = nullptr, second = nullptr;
    o->lpVtbl->get_TargetCompatibleBrowserVersion(o, &first);
    o->lpVtbl->get_TargetCompatibleBrowserVersion(o, &second);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(wv2::take_string(first), target_browser_version);
    wv2::take_string(second);
    // Unset: NULL with S_OK.
    value = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(o->lpVtbl->get_AdditionalBrowserArguments(o, &value), S_OK);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(o->lpVtbl->get_Language(o, nullptr), E_POINTER);
    BOOL sso = TRUE;
    EXPECT_EQ(o->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(o, &sso), S_OK);
    EXPECT_EQ(sso, FALSE);
    // Later option interfaces we do not implement are refused, with the pointer cleared.
    const GUID options2 = {0xff85c98a, 0x1ba7, 0x4a6b, {0x90, 0xc8, 0x2b, 0x75, 0x2c, 0x89, 0xe9, 0xe2}};
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(o->lpVtbl->QueryInterface(o, options2, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(o->lpVtbl->QueryInterface(o, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(o));
    unknown->Release();
}

TEST(UserDataFolder, OursUnderLocalAppDataOrTheOverride) {
    {
        ScopedEnv env(Vars{{"WEBVIEW2_USER_DATA_FOLDER", std::nullopt}});
        auto folder = user_data_folder(false);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(folder->filename(), L"WebView2");
        EXPECT_EQ(folder->parent_path().filename(), L"nimbra-support");
        EXPECT_TRUE(folder->is_absolute());
    }
    ScopedEnv env(Vars{{"WEBVIEW2_USER_DATA_FOLDER", "D:\\data"}});
    EXPECT_EQ(*user_data_folder(false), fs::path(L"D:\\data"));
    // An elevated window's is the administrators' own, whatever the variable says.
    TempDir dir;
    win_service::ScopedDataFolder data(dir.path());
    EXPECT_EQ(*user_data_folder(true), dir.path() / "nimbra-support" / "WebView2");
}

TEST(UserDataFolder, MadeAndCheckedForWriting) {
    TempDir dir;
    EXPECT_TRUE(prepare_user_data_folder(dir.path() / "a" / "b", false));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "a" / "b"));  // the check leaves nothing behind
    // Under a file nothing can be made: the reason is the system's.
    std::ofstream(dir.path() / "file") << "x";
    auto refused = prepare_user_data_folder(dir.path() / "file" / "sub", false);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace nimbra::shell::win
