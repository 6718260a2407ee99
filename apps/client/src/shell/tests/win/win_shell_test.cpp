// The Windows shell with the stand-in runtime: the shell runs on the test's main thread (a
// single-threaded apartment with its message loop), a second thread plays the page and the
// user through the stand-in and the window's messages, always on the shell's thread.
#include "shell/win/win_shell.h"

#include "common/path_text.h"
#include "common/win/text.h"
#include "manifest/app_description.h"
#include "manifest/assets.h"
#include "shell/dispatch.h"
#include "shell/shell.h"
#include "support/build_file.h"
#include "support/os.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace nimbra::shell::win {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using Vars = std::map<std::string, std::optional<std::string>>;
using nlohmann::json;

manifest::AppDescription description() {
    auto d = manifest::build_app_context(std::make_unique<manifest::AssetTable>(manifest::embedded_assets()));
    EXPECT_TRUE(d.ok());
    return std::move(d).value();
}

// The stand-in as the shell loaded it (by default the one of the test's runtime folder;
// another copy by its full path).
std::wstring stand_in_module = L"EmbeddedBrowserWebView.dll";
json stand_in(const json& request) {
    HMODULE module = ::GetModuleHandleW(stand_in_module.c_str());
    // wine hands out the module already loaded under the same name for another path.
    if (!module) module = ::GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
    if (!module) return {{"error", "the runtime is not loaded"}};
    using Call = int (*)(const char*, char*, int);
    auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(module, "stand_in_call")));
    std::string text = request.dump();
    std::string reply(1 << 16, '\0');
    int size = call(text.c_str(), reply.data(), int(reply.size()));
    if (size >= int(reply.size())) {
        reply.resize(std::size_t(size) + 1);
        size = call(text.c_str(), reply.data(), int(reply.size()));
    }
    reply.resize(std::size_t(size));
    return json::parse(reply);
}

// The stable channel's registration of a runtime in `folder`, for the machine or the user,
// as the runtime's installer writes it (in the 32-bit view); gone again at the end.
class RegisteredRuntime {
public:
    RegisteredRuntime(HKEY root, const fs::path& folder) : root_(root) {
        HKEY handle = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY, nullptr, &handle, nullptr),
                  ERROR_SUCCESS);
        if (!handle) return;
        const std::wstring value = folder.native();
        ::RegSetValueExW(handle, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         DWORD((value.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(handle);
    }
    ~RegisteredRuntime() { ::RegDeleteKeyExW(root_, key, KEY_WOW64_32KEY, 0); }
    RegisteredRuntime(const RegisteredRuntime&) = delete;
    RegisteredRuntime& operator=(const RegisteredRuntime&) = delete;

private:
    static constexpr const wchar_t* key =
        L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    HKEY root_;
};

// The handles this program's calls of DefWindowProcW give with WM_NCDESTROY, while it lives.
// The calls go through the program's import table (the shell's code is linked into it), whose
// entry this points at a watch of its own.
class DefaultProcedureWatch {
public:
    DefaultProcedureWatch() {
        slot_ = import_slot("user32.dll", "DefWindowProcW");
        if (!slot_) return;
        original_ = reinterpret_cast<Procedure>(*slot_);
        instance_ = this;
        point_slot_at(reinterpret_cast<void*>(&watch));
    }
    ~DefaultProcedureWatch() {
        if (slot_) point_slot_at(reinterpret_cast<void*>(original_));
        instance_ = nullptr;
    }
    DefaultProcedureWatch(const DefaultProcedureWatch&) = delete;
    DefaultProcedureWatch& operator=(const DefaultProcedureWatch&) = delete;

    bool installed() const { return slot_ != nullptr; }
    // The handles given for windows of the shell's window class, and every null handle.
    std::vector<HWND> last_destroy_handles() {
        std::lock_guard lock(mutex_);
        return handles_;
    }

private:
    using Procedure = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

    static void** import_slot(const char* dll, const char* function) {
        auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
        auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (!imports.VirtualAddress) return nullptr;
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
            if (::_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
                base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0)
                    return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
        return nullptr;
    }
    void point_slot_at(void* target) {
        DWORD was = 0;
        ::VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &was);
        *slot_ = target;
        ::VirtualProtect(slot_, sizeof(void*), was, &was);
    }
    static LRESULT WINAPI watch(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        DefaultProcedureWatch* self = instance_;
        if (message == WM_NCDESTROY) {
            wchar_t name[64]{};
            if (!hwnd || (::GetClassNameW(hwnd, name, 64) && std::wstring_view(name) == window_class)) {
                std::lock_guard lock(self->mutex_);
                self->handles_.push_back(hwnd);
            }
        }
        return self->original_(hwnd, message, wparam, lparam);
    }

    static inline DefaultProcedureWatch* instance_ = nullptr;
    void** slot_ = nullptr;
    Procedure original_ = nullptr;
    std::mutex mutex_;
    std::vector<HWND> handles_;
};

struct TrayCall {
    DWORD message;
    std::wstring tip;
    HWND window;
};

class WindowShell : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ScopedEnv>(std::map<std::string, std::optional<std::string>>{
            {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", common::path_to_utf8(runtime_folder())},
            {"WEBVIEW2_USER_DATA_FOLDER", common::path_to_utf8(user_data())},
            {"WEBVIEW2_CHANNEL_SEARCH_KIND", std::nullopt}});
        set_message_presenter([this](const std::wstring& title, const std::wstring& text) {
            std::lock_guard lock(mutex_);
            messages_.push_back(title + L"|" + text);
        });
        set_tray_notifier([this](DWORD message, NOTIFYICONDATAW* data) {
            std::lock_guard lock(mutex_);
            tray_calls_.push_back({message, data->szTip, data->hWnd});
            return TRUE;
        });
        set_message_filter([this](HWND window, UINT message) {
            std::lock_guard lock(mutex_);
            allowed_messages_.emplace_back(window, message);
            return TRUE;
        });
        // The stand-in stays loaded from an earlier test of this process: it starts afresh.
        if (::GetModuleHandleW(L"EmbeddedBrowserWebView.dll")) stand_in({{"op", "reset"}});
        hooks_.has_command = [](std::string_view name) { return name == "echo"; };
        hooks_.invoke = [this](Invocation& call) {
            if (call.name != "echo") return false;
            ++invoked_;
            call.responder.resolve(call.args);
            return true;
        };
        hooks_.tray_item = [this](std::string_view item) {
            std::lock_guard lock(mutex_);
            tray_items_.emplace_back(item);
        };
    }
    void TearDown() override {
        stand_in_module = L"EmbeddedBrowserWebView.dll";
        set_message_presenter(nullptr);
        set_tray_notifier(nullptr);
        set_message_filter(nullptr);
    }
    // The shell sees this process's own token from now on (under wine an elevated one, as
    // every program's there); until then it sees a user's unelevated one.
    void with_own_token() { unelevated_.reset(); }

    static fs::path runtime_folder() { return common::path_from_utf8(STAND_IN_RUNTIME); }
    fs::path user_data() { return dir_.path() / "user data"; }

    // Runs the shell here with `script` on a second thread; the shell's exit code.
    int run(std::function<void()> script) {
        auto user_setup = hooks_.setup;
        hooks_.setup = [this, user_setup](Shell& shell) {
            {
                std::lock_guard lock(shell_mutex_);
                shell_ = &shell;
            }
            setup_ran_ = true;
            if (user_setup) user_setup(shell);
        };
        // From the end on the driver reaches the shell no more.
        auto user_exiting = hooks_.exiting;
        hooks_.exiting = [this, user_exiting](int code) {
            {
                std::lock_guard lock(shell_mutex_);
                shell_ = nullptr;
                ended_ = true;
            }
            if (user_exiting) user_exiting(code);
        };
        std::thread driver;
        if (script) {
            driver = std::thread([this, script] {
                if (!wait_for([this] { return has_shell() || ended_; })) ADD_FAILURE() << "the shell did not start";
                if (has_shell()) {
                    try {
                        script();
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "the script stopped: " << e.what();
                    }
                }
                // The script ends the shell (or lets it fail); one left running is ended here.
                if (!wait_for([this] { return bool(ended_); }, 60s)) {
                    ADD_FAILURE() << "the shell did not end";
                    exit_shell(99);
                }
            });
        }
        auto code = run_shell(description(), hooks_);
        {
            std::lock_guard lock(shell_mutex_);
            shell_ = nullptr;
            ended_ = true;
        }
        if (driver.joinable()) driver.join();
        EXPECT_TRUE(code.ok()) << (code.ok() ? "" : code.error());
        return code.ok() ? *code : -1;
    }

    bool has_shell() {
        std::lock_guard lock(shell_mutex_);
        return shell_ != nullptr;
    }
    void with_shell(const std::function<void(Shell&)>& act) {
        std::lock_guard lock(shell_mutex_);
        if (!shell_) throw std::runtime_error("the shell has ended");
        act(*shell_);
    }
    void exit_shell(int code) {
        std::lock_guard lock(shell_mutex_);
        if (shell_) shell_->request_exit(code);
    }

    // Runs `task` on the shell's thread and waits for its result.
    template <class F>
    auto on_ui(F task) -> decltype(task()) {
        using T = decltype(task());
        auto promise = std::make_shared<std::promise<T>>();
        auto result = promise->get_future();
        with_shell([&](Shell& shell) {
            shell.post([promise, task]() mutable {
                if constexpr (std::is_void_v<T>) {
                    task();
                    promise->set_value();
                } else {
                    promise->set_value(task());
                }
            });
        });
        promise.reset();  // a task dropped at the end breaks the promise instead of leaving us waiting
        if (result.wait_for(30s) != std::future_status::ready)
            throw std::runtime_error("the shell's thread did not answer");
        return result.get();
    }

    json ui_stand_in(json request) {
        return on_ui([request] { return stand_in(request); });
    }

    // Waits (on the driver thread) until `done` holds; generous, for a loaded machine.
    bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    json record() { return ui_stand_in({{"op", "record"}}); }
    bool page_loaded() {
        auto r = record();
        return r.contains("documents") && !r["documents"].empty();
    }

    // The page's messages as they come, gathered.
    std::vector<json> take_posted() {
        auto posted = ui_stand_in({{"op", "posted"}});
        std::vector<json> out(posted.begin(), posted.end());
        return out;
    }

    HWND main_window() { return ::FindWindowW(window_class, L"Nimbra Support"); }

    TempDir dir_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<win_service::ScopedAccountChecks> unelevated_ =
        std::make_unique<win_service::ScopedAccountChecks>([] { return false; }, [] { return false; });
    ShellHooks hooks_;
    std::mutex shell_mutex_;
    Shell* shell_ = nullptr;
    std::atomic<bool> ended_{false};
    std::atomic<bool> setup_ran_{false};
    std::atomic<int> invoked_{0};
    std::mutex mutex_;
    std::vector<std::wstring> messages_;
    std::vector<TrayCall> tray_calls_;
    std::vector<std::pair<HWND, UINT>> allowed_messages_;
    std::vector<std::string> tray_items_;
};

TEST_F(WindowShell, MakesTheWebViewInAnApartmentWithOurFolderAndLanguageAndLoadsTheIndexPage) {
    json seen;
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        seen = record();
        exit_shell(0);
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(seen["environments"].size(), 1u) << seen.dump();
    const json& made = seen["environments"][0];
    EXPECT_TRUE(made["sta"].get<bool>());
    EXPECT_EQ(made["user_data_folder"], common::path_to_utf8(user_data()));
    EXPECT_EQ(made["language"], "de");
    EXPECT_EQ(made["runtime_type"], 1);
    EXPECT_TRUE(made["check_running_instance"].get<bool>());
    EXPECT_EQ(made["target_version"], "86.0.622.22");
    EXPECT_FALSE(made["arguments_set"].get<bool>());
    EXPECT_TRUE(made["options2_refused"].get<bool>());
    EXPECT_TRUE(fs::is_directory(user_data()));

    ASSERT_EQ(seen["controllers"].size(), 1u);
    EXPECT_TRUE(seen["controllers"][0]["parent_is_window"].get<bool>());
    EXPECT_EQ(seen["settings"]["devtools"], false);
    EXPECT_EQ(seen["settings"]["context_menus"], false);
    EXPECT_EQ(seen["settings"]["status_bar"], false);
    EXPECT_EQ(seen["settings"]["host_objects"], false);
    // The browser's own keys are off although the description restates their default "on".
    EXPECT_EQ(seen["settings"]["browser_accelerator_keys"], false);
    ASSERT_EQ(seen["filters"].size(), 1u);
    EXPECT_EQ(seen["filters"][0]["uri"], "https://nimbra.invalid/*");
    EXPECT_EQ(seen["filters"][0]["context"], 0);
    // The bridge before any page script: the page's window.nimbra through the runtime's postMessage.
    ASSERT_EQ(seen["scripts"].size(), 1u);
    const std::string script = seen["scripts"][0];
    EXPECT_NE(script.find("window.chrome && window.chrome.webview"), std::string::npos);
    EXPECT_NE(script.find(bridge_script("window.__nimbraWebview.post(message)")), std::string::npos);

    // The first navigation is the index page, served by the shell.
    ASSERT_EQ(seen["navigate_calls"].size(), 1u);
    EXPECT_EQ(seen["navigate_calls"][0], "https://nimbra.invalid/index.html");
    EXPECT_EQ(seen["documents"][0]["status"], 200);
    EXPECT_TRUE(seen["visible"].get<bool>());
    EXPECT_EQ(seen["bounds"][0], 0);
}

TEST_F(WindowShell, ServesThePageFilesAsTheLinuxShellDoes) {
    const auto d = description();
    const std::string csp = d.settings.content_security_policy;
    struct Row {
        std::string uri;
        std::string path;  // what the Linux shell is asked for
    };
    const std::vector<Row> rows = {
        {"https://nimbra.invalid/index.html", "/index.html"},
        {"https://nimbra.invalid/", "/"},
        {"https://nimbra.invalid/assets/page.js?v=1#top", "/assets/page.js"},
        {"https://nimbra.invalid/assets/page.css", "/assets/page.css"},
        {"https://nimbra.invalid/no/such/file.png", "/no/such/file.png"},
        {"https://nimbra.invalid/../../windows/win.ini", "/../../windows/win.ini"},
        {"https://nimbra.invalid/%2e%2e/%2e%2e/secret", "/%2e%2e/%2e%2e/secret"},
    };
    std::vector<json> answers;
    json other_origin, other_unfiltered;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        for (const auto& row : rows) answers.push_back(ui_stand_in({{"op", "request"}, {"uri", row.uri}}));
        other_origin = ui_stand_in({{"op", "request"}, {"uri", "https://example.com/index.html"}});
        exit_shell(0);
    });
    ASSERT_EQ(answers.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto expected = manifest::serve_asset(*d.assets, rows[i].path, csp);
        ASSERT_TRUE(expected);
        const json& got = answers[i];
        EXPECT_EQ(got["status"], 200) << rows[i].uri << got.dump();
        EXPECT_EQ(got["reason"], "OK");
        EXPECT_EQ(got["text"], expected->body) << rows[i].uri;
        std::string headers;
        for (const auto& [name, value] : page_headers(*expected)) headers += name + ": " + value + "\r\n";
        EXPECT_EQ(got["headers"], headers) << rows[i].uri;
    }
    EXPECT_NE(answers[0]["headers"].get<std::string>().find("Content-Security-Policy: " + csp), std::string::npos);
    EXPECT_NE(answers[2]["headers"].get<std::string>().find("Content-Type: text/javascript"), std::string::npos);
    // Another origin is not even asked of the shell.
    EXPECT_EQ(other_origin["filtered"], false);
}

TEST_F(WindowShell, AnotherOriginThatReachesTheHandlerGetsNothingOfOurs) {
    // A runtime that hands the shell every request, past the filter, gets a refusal for
    // any other origin (also one that only begins like ours), never a page file.
    std::vector<json> answers;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        for (const char* uri : {"https://example.com/index.html", "https://nimbra.invalid.example.com/index.html",
                                "http://nimbra.invalid/index.html", "file:///C:/windows/win.ini"})
            answers.push_back(ui_stand_in({{"op", "request"}, {"uri", uri}, {"unfiltered", true}}));
        exit_shell(0);
    });
    ASSERT_EQ(answers.size(), 4u);
    for (const auto& answer : answers) {
        EXPECT_EQ(answer["status"], 404) << answer.dump();
        EXPECT_EQ(answer["has_body"], false) << answer.dump();
        EXPECT_EQ(answer["text"], "");
    }
}

TEST_F(WindowShell, CallsFromOurPageReachTheDispatchAndAnswerOnce) {
    std::vector<json> posted;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        json call{{"id", 7}, {"call", R"({"cmd":"echo","args":{"x":[1,"ä"]}})"}};
        ui_stand_in({{"op", "message"}, {"message", call}});
        // An unknown command gets the dispatch's text; a malformed call its own.
        ui_stand_in({{"op", "message"}, {"message", {{"id", 8}, {"call", R"({"cmd":"nope"})"}}}});
        ui_stand_in({{"op", "message"}, {"message", {{"id", 9}, {"call", "not json"}}}});
        ASSERT_TRUE(wait_for([&] {
            auto more = take_posted();
            posted.insert(posted.end(), more.begin(), more.end());
            return posted.size() >= 3;
        }));
        // Nothing more comes: each call is answered once.
        std::this_thread::sleep_for(300ms);
        auto more = take_posted();
        posted.insert(posted.end(), more.begin(), more.end());
        exit_shell(0);
    });
    ASSERT_EQ(posted.size(), 3u);
    std::map<int, json> replies;
    for (const auto& p : posted) {
        EXPECT_EQ(p["kind"], "reply");
        replies[p["id"].get<int>()] = json::parse(p["reply"].get<std::string>());
    }
    EXPECT_EQ(replies[7], (json{{"ok", {{"x", {1, "ä"}}}}}));
    EXPECT_EQ(replies[8], (json{{"err", "Command nope not found"}}));
    EXPECT_EQ(replies[9], (json{{"err", std::string(malformed_call_text)}}));
    EXPECT_EQ(invoked_, 1);
}

TEST_F(WindowShell, MessagesFromAnotherOriginAreDropped) {
    std::vector<json> posted;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        json call{{"id", 1}, {"call", R"({"cmd":"echo","args":{}})"}};
        for (const char* source :
             {"https://evil.example/", "https://nimbra.invalid.evil.example/", "about:blank", "http://nimbra.invalid/"})
            ui_stand_in({{"op", "message"}, {"source", source}, {"message", call}});
        // One from our page afterwards shows that the others were not merely slow.
        ui_stand_in({{"op", "message"}, {"message", {{"id", 2}, {"call", R"({"cmd":"echo","args":{}})"}}}});
        ASSERT_TRUE(wait_for([&] {
            auto more = take_posted();
            posted.insert(posted.end(), more.begin(), more.end());
            return !posted.empty();
        }));
        exit_shell(0);
    });
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["id"], 2);
    EXPECT_EQ(invoked_, 1);
}

TEST_F(WindowShell, EventsReachThePageHandlersThatListen) {
    std::vector<json> posted;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        ui_stand_in(
            {{"op", "message"},
             {"message",
              {{"id", 1}, {"call", R"({"cmd":"plugin:event|listen","args":{"event":"session-state","handler":5}})"}}}});
        ASSERT_TRUE(wait_for([&] {
            auto more = take_posted();
            posted.insert(posted.end(), more.begin(), more.end());
            return !posted.empty();
        }));
        with_shell([](Shell& shell) {
            shell.emit("session-state", {{"phase", "connected"}, {"session_code", "1234 5678"}});
            shell.emit("update-state", {{"phase", "idle"}});  // nobody listens
        });
        ASSERT_TRUE(wait_for([&] {
            auto more = take_posted();
            posted.insert(posted.end(), more.begin(), more.end());
            return posted.size() >= 2;
        }));
        std::this_thread::sleep_for(200ms);
        auto more = take_posted();
        posted.insert(posted.end(), more.begin(), more.end());
        exit_shell(0);
    });
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(json::parse(posted[0]["reply"].get<std::string>()), (json{{"ok", 5}}));
    EXPECT_EQ(posted[1], (json{{"kind", "event"},
                               {"handler", 5},
                               {"event", "session-state"},
                               {"payload", {{"phase", "connected"}, {"session_code", "1234 5678"}}}}));
}

TEST_F(WindowShell, NavigationAwayIsCancelledAndNewWindowsRefused) {
    json away, home, popup;
    std::vector<std::pair<std::string, json>> frames;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        away = ui_stand_in({{"op", "navigate"}, {"uri", "https://example.com/phish"}});
        home = ui_stand_in({{"op", "navigate"}, {"uri", "https://nimbra.invalid/index.html#chat"}});
        popup = ui_stand_in({{"op", "new_window"}, {"uri", "https://example.com/"}});
        // A frame of the page goes nowhere but our own origin either.
        for (const char* uri : {"https://example.com/", "https://nimbra.invalid.example.com/", "about:blank",
                                "data:text/html,x", "https://nimbra.invalid/index.html"})
            frames.emplace_back(uri, ui_stand_in({{"op", "frame_navigate"}, {"uri", uri}}));
        exit_shell(0);
    });
    EXPECT_EQ(away["went"], false);
    EXPECT_EQ(home["went"], true);
    EXPECT_EQ(popup["handled"], true);
    ASSERT_EQ(frames.size(), 5u);
    for (const auto& [uri, went] : frames) EXPECT_EQ(went["went"], uri == "https://nimbra.invalid/index.html") << uri;
}

TEST_F(WindowShell, ListenersEndWhenTheNextDocumentCommitsNotWhenANavigationStarts) {
    auto listen = [](int id, int handler) {
        json call{{"cmd", "plugin:event|listen"}, {"args", {{"event", "session-state"}, {"handler", handler}}}};
        return json{{"id", id}, {"call", call.dump()}};
    };
    std::vector<json> posted;
    auto gather = [&](std::size_t count) {
        return wait_for([&] {
            auto more = take_posted();
            posted.insert(posted.end(), more.begin(), more.end());
            return posted.size() >= count;
        });
    };
    std::vector<int> heard_before_commit, heard_after;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        const std::string first = ui_stand_in({{"op", "message"}, {"message", listen(1, 5)}})["document"];
        ASSERT_TRUE(gather(1));
        // A reload starts; the old document still runs and listens once more.
        ASSERT_EQ(ui_stand_in({{"op", "navigate"}, {"uri", "https://nimbra.invalid/index.html"}})["went"], true);
        ui_stand_in({{"op", "message"}, {"message", listen(2, 6)}});
        ASSERT_TRUE(gather(2));
        posted.clear();
        // Until the new document is there, the old one hears its events.
        with_shell([](Shell& shell) { shell.emit("session-state", {{"phase", "connecting"}}); });
        ASSERT_TRUE(gather(2));
        for (const auto& p : posted) heard_before_commit.push_back(p.value("handler", 0));
        posted.clear();
        // The new document commits and listens; a late call of the old one is not taken.
        ui_stand_in({{"op", "announce"}});
        ui_stand_in({{"op", "message"}, {"message", listen(3, 7)}});
        ui_stand_in({{"op", "message"},
                     {"message", {{"id", 4}, {"call", R"({"cmd":"echo","args":{}})"}, {"document", first}}}});
        ui_stand_in({{"op", "message"}, {"message", listen(5, 8)}, {"raw", true}});  // of no document at all
        ASSERT_TRUE(gather(1));
        posted.clear();
        with_shell([](Shell& shell) { shell.emit("session-state", {{"phase", "connected"}}); });
        ASSERT_TRUE(gather(1));
        std::this_thread::sleep_for(300ms);
        gather(0);
        for (const auto& p : posted) heard_after.push_back(p.value("handler", 0));
        exit_shell(0);
    });
    std::sort(heard_before_commit.begin(), heard_before_commit.end());
    EXPECT_EQ(heard_before_commit, (std::vector<int>{5, 6}));
    EXPECT_EQ(heard_after, std::vector<int>{7});
    EXPECT_EQ(invoked_, 0);  // the old document's echo
}

TEST_F(WindowShell, TheBrowsersOwnKeysAreSwallowedAndThePagesKeysPass) {
    struct Row {
        const char* name;
        UINT key;
        int kind;  // 0 key down, 1 key up, 2 system key down (Alt held)
        bool ctrl, shift;
        bool swallowed;
    };
    const Row rows[] = {
        // Reloading or leaving the page.
        {"F5", VK_F5, 0, false, false, true},
        {"Ctrl+R", 'R', 0, true, false, true},
        {"browser back", VK_BROWSER_BACK, 0, false, false, true},
        {"Alt+Left", VK_LEFT, 2, false, false, true},
        // Dialogs and windows of the browser's, with this program's rights.
        {"Ctrl+P", 'P', 0, true, false, true},
        {"Ctrl+S", 'S', 0, true, false, true},
        {"Ctrl+U", 'U', 0, true, false, true},
        {"Ctrl+F", 'F', 0, true, false, true},
        {"F3", VK_F3, 0, false, false, true},
        {"F12", VK_F12, 0, false, false, true},
        {"Ctrl+Shift+I", 'I', 0, true, true, true},
        {"Ctrl+Shift+J", 'J', 0, true, true, true},
        // The page's own: typing and editing.
        {"A", 'A', 0, false, false, false},
        {"P", 'P', 0, false, false, false},
        {"Left", VK_LEFT, 0, false, false, false},
        {"Ctrl+C", 'C', 0, true, false, false},
        {"Ctrl+V", 'V', 0, true, false, false},
        {"Ctrl+A", 'A', 0, true, false, false},
        {"Ctrl+Z", 'Z', 0, true, false, false},
        {"Ctrl+Shift+Z", 'Z', 0, true, true, false},
        {"Enter", VK_RETURN, 0, false, false, false},
        {"Escape", VK_ESCAPE, 0, false, false, false},
        {"Tab", VK_TAB, 0, false, false, false},
        {"F5 up", VK_F5, 1, false, false, false},
    };
    std::vector<json> answers;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        for (const auto& row : rows)
            answers.push_back(ui_stand_in(
                {{"op", "key"}, {"key", row.key}, {"kind", row.kind}, {"ctrl", row.ctrl}, {"shift", row.shift}}));
        exit_shell(0);
    });
    ASSERT_EQ(answers.size(), std::size(rows));
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i]["handled"], rows[i].swallowed) << rows[i].name;
}

TEST_F(WindowShell, TheWindowIsMainWithItsSizeAndItsCloseAsksTheHook) {
    std::vector<std::string> closes;
    hooks_.close_requested = [&](std::string_view label, Request& request) {
        closes.emplace_back(label);
        if (closes.size() == 1) request.prevent();  // the first close is the application's to refuse
    };
    std::vector<int> exits;
    hooks_.exit_requested = [&](int code, Request&) { exits.push_back(code); };
    int ended_with = -1;
    hooks_.exiting = [&](int code) { ended_with = code; };
    RECT client{}, minimum{};
    UINT dpi = 0;
    bool alive_after_refusal = false;
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        HWND hwnd = main_window();
        ASSERT_NE(hwnd, nullptr);
        on_ui([&] {
            ::GetClientRect(hwnd, &client);
            dpi = ::GetDpiForWindow(hwnd);
            if (dpi == 0) dpi = 96;
            MINMAXINFO info{};
            ::SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
            minimum.right = info.ptMinTrackSize.x;
            minimum.bottom = info.ptMinTrackSize.y;
            // Not maximizable, and a title bar of its own.
            LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
            EXPECT_FALSE(style & WS_MAXIMIZEBOX);
            EXPECT_TRUE(style & WS_MINIMIZEBOX);
            // The program's icon (here, without an icon resource, the description's picture).
            EXPECT_NE(::GetClassLongPtrW(hwnd, GCLP_HICON), 0u);
            EXPECT_NE(::GetClassLongPtrW(hwnd, GCLP_HICONSM), 0u);
        });
        ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        ASSERT_TRUE(wait_for([&] { return on_ui([&] { return closes.size() == 1; }); }));
        alive_after_refusal = on_ui([&] { return ::IsWindow(hwnd) != FALSE; });
        ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(closes, (std::vector<std::string>{"main", "main"}));
    EXPECT_TRUE(alive_after_refusal);
    // The last window gone ends the application with 0, through the exit hook.
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(ended_with, 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(client.right - client.left, MulDiv(420, int(dpi), 96));
    EXPECT_EQ(client.bottom - client.top, MulDiv(640, int(dpi), 96));
    RECT frame{0, 0, MulDiv(400, int(dpi), 96), MulDiv(560, int(dpi), 96)};
    ::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX, FALSE, 0);
    EXPECT_EQ(minimum.right, frame.right - frame.left);
    EXPECT_EQ(minimum.bottom, frame.bottom - frame.top);
}

TEST_F(WindowShell, ExitEndsWithTheCodeGivenUnlessTheHookPreventsIt) {
    int asked = 0;
    hooks_.exit_requested = [&](int, Request& request) {
        if (++asked == 1) request.prevent();
    };
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        exit_shell(5);
        ASSERT_TRUE(wait_for([&] { return on_ui([&] { return asked == 1; }); }));
        exit_shell(3);
    });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(code, 3);
}

TEST_F(WindowShell, TrayIconItsMenuItsClickAndTheTaskbarsRestart) {
    hooks_.setup = [](Shell& shell) {
        ASSERT_TRUE(shell.create_tray(
            {"main-tray", "Nimbra Support", {{"show", "Fenster anzeigen"}, {"quit", "Fenster schließen"}}, "show"}));
    };
    std::vector<std::string> items;
    hooks_.tray_item = [&](std::string_view item) {
        items.emplace_back(item);
        if (item == "quit") exit_shell(0);
    };
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        HWND tray = ::FindWindowW(tray_window_class, nullptr);
        ASSERT_NE(tray, nullptr);
        with_shell([](Shell& shell) { shell.set_tray_tooltip("Nimbra Support · Bereit · Code 1234"); });
        ::PostMessageW(tray, tray_callback_message, 1, WM_LBUTTONUP);
        ASSERT_TRUE(wait_for([&] { return on_ui([&] { return items.size() == 1; }); }));
        ::PostMessageW(tray, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard lock(mutex_);
            return std::count_if(tray_calls_.begin(), tray_calls_.end(),
                                 [](auto& c) { return c.message == NIM_ADD; }) == 2;
        }));
        ::PostMessageW(tray, WM_COMMAND, tray_first_command + 1, 0);  // "quit", the second item
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(items, (std::vector<std::string>{"show", "quit"}));
    std::lock_guard lock(mutex_);
    ASSERT_GE(tray_calls_.size(), 4u);
    EXPECT_EQ(tray_calls_[0].message, DWORD(NIM_ADD));
    EXPECT_EQ(tray_calls_[0].tip, L"Nimbra Support");
    EXPECT_EQ(tray_calls_[1].message, DWORD(NIM_MODIFY));
    EXPECT_EQ(tray_calls_[1].tip, L"Nimbra Support · Bereit · Code 1234");
    EXPECT_EQ(tray_calls_[2].message, DWORD(NIM_ADD));  // after the taskbar's restart, with the newest tip
    EXPECT_EQ(tray_calls_[2].tip, L"Nimbra Support · Bereit · Code 1234");
    EXPECT_EQ(tray_calls_.back().message, DWORD(NIM_DELETE));  // gone at exit
}

TEST_F(WindowShell, AWindowStartedBeforeTheTaskbarRunsAndGetsItsTrayIconLater) {
    // At logon the window can start before the taskbar takes icons: Shell_NotifyIconW fails.
    std::atomic<bool> taskbar_up{false};
    set_tray_notifier([&](DWORD message, NOTIFYICONDATAW* data) {
        std::lock_guard lock(mutex_);
        tray_calls_.push_back({message, data->szTip, data->hWnd});
        return taskbar_up.load() ? TRUE : FALSE;
    });
    auto added = [&] {
        std::lock_guard lock(mutex_);
        return !tray_calls_.empty() && tray_calls_.back().message == NIM_ADD && taskbar_up;
    };
    hooks_.setup = [](Shell& shell) {
        ASSERT_TRUE(shell.create_tray({"main-tray", "Nimbra Support", {{"show", "Fenster anzeigen"}}, "show"}));
    };
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        with_shell([](Shell& shell) { shell.set_tray_tooltip("Nimbra Support · Bereit"); });
        // No broadcast comes: the shell tries again by itself.
        taskbar_up = true;
        ASSERT_TRUE(wait_for(added, 15s));
        // A taskbar that starts again later gets the icon again at once.
        taskbar_up = false;
        ::PostMessageW(::FindWindowW(tray_window_class, nullptr), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard lock(mutex_);
            return tray_calls_.size() >= 2 && tray_calls_[tray_calls_.size() - 2].message == NIM_ADD &&
                   tray_calls_.back().message == NIM_MODIFY && !taskbar_up;
        }));
        taskbar_up = true;
        ::PostMessageW(::FindWindowW(tray_window_class, nullptr), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        ASSERT_TRUE(wait_for(added));
        exit_shell(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(messages_.empty());  // never a message box about the tray
    std::lock_guard lock(mutex_);
    auto last_add =
        std::find_if(tray_calls_.rbegin(), tray_calls_.rend(), [](auto& c) { return c.message == NIM_ADD; });
    ASSERT_NE(last_add, tray_calls_.rend());
    EXPECT_EQ(last_add->tip, L"Nimbra Support · Bereit");  // the newest tooltip, though set while it was missing
    EXPECT_EQ(tray_calls_.back().message, DWORD(NIM_DELETE));
}

TEST_F(WindowShell, NoRuntimeIsAMessageAndExitCodeOneBeforeAnythingStarts) {
    TempDir empty;
    ScopedEnv env(Vars{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", common::path_to_utf8(empty.path())}});
    int code = run(nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(setup_ran_);  // no tray, no session
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], message_title() + L"|" + no_runtime_text());
    EXPECT_NE(messages_[0].find(L"WebView2 Runtime ist auf diesem Computer nicht installiert"), std::wstring::npos);
    EXPECT_NE(messages_[0].find(L"https://developer.microsoft.com/microsoft-edge/webview2/"), std::wstring::npos);
    EXPECT_EQ(::FindWindowW(window_class, nullptr), nullptr);
}

TEST_F(WindowShell, AnUnwritableUserDataFolderNamesItselfAndTheReason) {
    std::ofstream(dir_.path() / "a file") << "x";
    const fs::path folder = dir_.path() / "a file" / "WebView2";
    ScopedEnv env(Vars{{"WEBVIEW2_USER_DATA_FOLDER", common::path_to_utf8(folder)}});
    int code = run(nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(setup_ran_);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find(L"Ordner: " + folder.native()), std::wstring::npos)
        << common::win::narrow(messages_[0]);
    EXPECT_NE(messages_[0].find(L"Grund: "), std::wstring::npos);
}

TEST_F(WindowShell, ARuntimeThatRefusesTheFolderLaterNamesItToo) {
    // The runtime itself may find the folder unusable (E_ACCESSDENIED): the same message,
    // then the orderly end with 1.
    HMODULE runtime =
        ::LoadLibraryW((runtime_folder() / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll").c_str());
    ASSERT_NE(runtime, nullptr);
    stand_in({{"op", "fail_next"}, {"what", "environment"}, {"hr", std::int64_t(std::int32_t(E_ACCESSDENIED))}});
    int ended_with = -1;
    hooks_.exiting = [&](int c) { ended_with = c; };
    int code = run(nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ended_with, 1);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find(L"Ordner: " + user_data().native()), std::wstring::npos);
}

TEST_F(WindowShell, AFailedBrowserProcessMakesTheWebViewAgainOnceThenTellsTheUser) {
    json after_first;
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        ui_stand_in({{"op", "process_failed"}, {"kind", 0}});
        ASSERT_TRUE(wait_for([&] {
            auto r = record();
            return r["documents"].size() == 2;
        }));
        after_first = record();
        ui_stand_in({{"op", "process_failed"}, {"kind", 0}});
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(after_first["environments"].size(), 2u);
    EXPECT_EQ(after_first["controllers"].size(), 2u);
    EXPECT_EQ(after_first["navigate_calls"][1], "https://nimbra.invalid/index.html");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], message_title() + L"|" + runtime_crashed_text());
}

TEST_F(WindowShell, ARuntimeRegisteredForTheUserIsFoundWithoutOverride) {
    // The registry keys an installer writes, in this wine prefix, with the stand-in copied
    // into a versioned folder as an installed runtime.
    const fs::path installed = dir_.path() / "EdgeWebView" / "120.0.2210.91";
    fs::create_directories(installed / "EBWebView" / "x64");
    fs::copy_file(runtime_folder() / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  installed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    RegisteredRuntime registration(HKEY_CURRENT_USER, installed);

    ScopedEnv env(Vars{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt}});
    // This copy is a module of its own beside the one an earlier test of this process loaded.
    stand_in_module = (installed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").native();
    json seen;
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        seen = record();
        exit_shell(0);
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(seen["environments"].size(), 1u);
    EXPECT_EQ(seen["environments"][0]["runtime_type"], 0);
}

// A runtime that refuses one of the settings or handlers that keep the page in its place:
// no page loads, the user reads why, and the window ends with its error code.
class WindowShellRefused : public WindowShell, public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowShellRefused, NothingLoadsAndTheWindowEndsWithOne) {
    HMODULE runtime =
        ::LoadLibraryW((runtime_folder() / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll").c_str());
    ASSERT_NE(runtime, nullptr);
    stand_in({{"op", "fail_next"}, {"what", GetParam()}, {"hr", std::int64_t(std::int32_t(E_FAIL))}});
    int code = run([&] {
        // A window that loads its page anyway is ended from here, with 0.
        if (!wait_for([&] { return bool(ended_); }, 15s)) exit_shell(0);
    });
    EXPECT_EQ(code, 1);
    json seen = stand_in({{"op", "record"}});
    EXPECT_FALSE(seen.contains("navigate_calls")) << seen.dump();
    EXPECT_FALSE(seen.contains("documents"));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], message_title() + L"|" + runtime_failed_text(E_FAIL));
}

INSTANTIATE_TEST_SUITE_P(EachStep, WindowShellRefused,
                         ::testing::Values("get_Settings", "put:devtools", "put:context_menus", "put:host_objects",
                                           "put:browser_accelerator_keys", "add_NavigationStarting",
                                           "add_FrameNavigationStarting", "add_NewWindowRequested",
                                           "add_WebResourceRequested", "AddWebResourceRequestedFilter",
                                           "add_WebMessageReceived", "add_ProcessFailed", "add_AcceleratorKeyPressed",
                                           "AddScriptToExecuteOnDocumentCreated"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ':', '_');
                             return name;
                         });

// The end while a command is still under way: its answer comes after the shell is gone (from
// a task of the application's, which outlives the shell) and reaches nothing, neither the
// shell that was nor the one that runs next in this process.
TEST_F(WindowShell, AnAnswerAfterTheEndReachesNoShell) {
    std::mutex held_mutex;
    std::optional<Responder> held;
    auto user_invoke = hooks_.invoke;
    hooks_.has_command = [](std::string_view name) { return name == "echo" || name == "slow"; };
    hooks_.invoke = [&](Invocation& call) {
        if (call.name != "slow") return user_invoke(call);
        std::lock_guard lock(held_mutex);
        held.emplace(std::move(call.responder));
        return true;
    };
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        ui_stand_in({{"op", "message"}, {"message", {{"id", 41}, {"call", R"({"cmd":"slow","args":{}})"}}}});
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard lock(held_mutex);
            return held.has_value();
        }));
        exit_shell(0);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(held);

    // The next shell of this process (as a test runs them) is where a stray answer would land.
    ended_ = false;
    std::vector<json> posted;
    code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        std::thread([&] {
            std::lock_guard lock(held_mutex);
            held->resolve("late");
        }).join();
        ui_stand_in({{"op", "message"}, {"message", {{"id", 42}, {"call", R"({"cmd":"echo","args":{}})"}}}});
        ASSERT_TRUE(wait_for([&] {
            auto more = take_posted();
            posted.insert(posted.end(), more.begin(), more.end());
            return !posted.empty();
        }));
        std::this_thread::sleep_for(300ms);
        auto more = take_posted();
        posted.insert(posted.end(), more.begin(), more.end());
        exit_shell(0);
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["id"], 42);
    {
        std::lock_guard lock(held_mutex);
        EXPECT_TRUE(held->answered());
    }
}

// The runtime makes its environment late, after the window has ended (a quit from the tray
// right at the start): its completion finds no shell to act for, and keeps nothing.
TEST_F(WindowShell, AnEnvironmentMadeAfterTheEndIsLetGo) {
    HMODULE runtime =
        ::LoadLibraryW((runtime_folder() / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll").c_str());
    ASSERT_NE(runtime, nullptr);
    stand_in({{"op", "hold_next_environment"}});
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return record().contains("environments"); }));
        exit_shell(0);
    });
    EXPECT_EQ(code, 0);
    // The completion comes now, on the thread that ran the shell.
    json late = stand_in({{"op", "release_environment"}});
    EXPECT_EQ(late["environment_kept"], false) << late.dump();
    EXPECT_EQ(late["controllers"], 0);
}

// An elevated window (the page's "Als Administrator neu starten"; under wine every program
// runs elevated) takes no runtime the user could have put in its way: not one named in the
// environment, not one registered for the user alone.
TEST_F(WindowShell, AnElevatedWindowIgnoresTheUsersOverrideAndRegistration) {
    with_own_token();
    ASSERT_TRUE(win_service::is_elevated()) << "the test needs an elevated token, as wine gives";
    win_service::ScopedDataFolder data(dir_.path() / "ProgramData");
    // The user's runtime: a copy of the stand-in in a folder of the user's, registered for
    // the user, and the override variables pointing at the stand-in and a data folder.
    const fs::path planted = dir_.path() / "Downloads" / "125.0.0.0";
    fs::create_directories(planted / "EBWebView" / "x64");
    fs::copy_file(runtime_folder() / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  planted / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    RegisteredRuntime registration(HKEY_CURRENT_USER, planted);
    ScopedEnv env(Vars{{"WEBVIEW2_CHANNEL_SEARCH_KIND", "1"}});
    if (::GetModuleHandleW(L"EmbeddedBrowserWebView.dll")) stand_in({{"op", "reset"}});
    int code = run([&] {
        if (!wait_for([&] { return bool(ended_); }, 15s)) exit_shell(0);
    });
    EXPECT_EQ(code, 1);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], message_title() + L"|" + no_runtime_text());
    EXPECT_EQ(::GetModuleHandleW((planted / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").c_str()), nullptr);
    if (::GetModuleHandleW(L"EmbeddedBrowserWebView.dll")) {
        EXPECT_FALSE(stand_in({{"op", "record"}}).contains("environments"));
    }
    // Nothing was made in the user's data folder either.
    EXPECT_FALSE(fs::exists(user_data()));
}

// An elevated window takes a runtime registered for the machine whose folders only the
// administrators may change, keeps its data in a folder of the administrators' own, and lets
// the taskbar's messages through to its tray.
TEST_F(WindowShell, AnElevatedWindowTakesTheMachinesProtectedRuntimeAndAFolderOfItsOwn) {
    with_own_token();
    ASSERT_TRUE(win_service::is_elevated()) << "the test needs an elevated token, as wine gives";
    win_service::ScopedDataFolder data(dir_.path() / "ProgramData");
    const fs::path installed = dir_.path() / "EdgeWebView" / "Application" / "121.0.2277.83";
    fs::create_directories(installed / "EBWebView" / "x64");
    fs::copy_file(runtime_folder() / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  installed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    RegisteredRuntime registration(HKEY_LOCAL_MACHINE, installed);
    hooks_.setup = [](Shell& shell) {
        ASSERT_TRUE(shell.create_tray({"main-tray", "Nimbra Support", {{"show", "Fenster anzeigen"}}, "show"}));
    };
    stand_in_module = (installed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").native();
    json seen;
    HWND tray = nullptr;
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        seen = record();
        tray = ::FindWindowW(tray_window_class, nullptr);
        exit_shell(0);
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(seen["environments"].size(), 1u) << seen.dump();
    EXPECT_EQ(seen["environments"][0]["runtime_type"], 0);
    const fs::path folder = dir_.path() / "ProgramData" / "nimbra-support" / "WebView2";
    EXPECT_EQ(seen["environments"][0]["user_data_folder"], common::path_to_utf8(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(user_data()));
    std::lock_guard lock(mutex_);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(allowed_messages_,
              (std::vector<std::pair<HWND, UINT>>{{tray, ::RegisterWindowMessageW(L"TaskbarCreated")},
                                                  {tray, tray_callback_message}}));
}

TEST_F(WindowShell, AnUnelevatedWindowChangesNoMessageFilter) {
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        exit_shell(0);
    });
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(allowed_messages_.empty());
}

// A runtime registered for the machine counts for an elevated window only in folders that
// only the administrators may change, and only under a version's name.
TEST_F(WindowShell, AnElevatedWindowRefusesAMachineRuntimeOthersMayChange) {
    with_own_token();
    ASSERT_TRUE(win_service::is_elevated()) << "the test needs an elevated token, as wine gives";
    win_service::ScopedDataFolder data(dir_.path() / "ProgramData");
    struct Row {
        const char* name;
        fs::path folder;
        fs::path opened;  // given to everyone to change ("" none)
    };
    const fs::path base = dir_.path() / "machine";
    const Row rows[] = {
        {"the client library", base / "a" / "121.0.0.1",
         base / "a" / "121.0.0.1" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"},
        {"its folder", base / "b" / "121.0.0.2", base / "b" / "121.0.0.2" / "EBWebView" / "x64"},
        {"the runtime's folder", base / "c" / "121.0.0.3", base / "c" / "121.0.0.3"},
        {"the folder above", base / "d" / "121.0.0.4", base / "d"},
        {"no version", base / "e" / "Application", ""},
    };
    for (const auto& row : rows) {
        fs::create_directories(row.folder / "EBWebView" / "x64");
        fs::copy_file(runtime_folder() / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                      row.folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
        if (!row.opened.empty()) test_support::open_to_everyone(row.opened);
        SearchInputs in = search_inputs_from_environment(true);
        in.registry = [&](HKEY root, const std::wstring&, const std::wstring&, REGSAM) -> std::optional<std::wstring> {
            if (root != HKEY_LOCAL_MACHINE) return std::nullopt;
            return row.folder.native();
        };
        RuntimeSearch found = find_runtime(in);
        EXPECT_FALSE(found.runtime) << row.name;
        EXPECT_NE(found.missing.detail.find(common::path_to_utf8(row.folder)), std::string::npos)
            << row.name << ": " << found.missing.detail;
    }
    // The same in a folder of the administrators' alone is taken.
    const fs::path good = base / "f" / "121.0.0.6";
    fs::create_directories(good / "EBWebView" / "x64");
    fs::copy_file(runtime_folder() / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  good / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    SearchInputs in = search_inputs_from_environment(true);
    in.registry = [&](HKEY root, const std::wstring&, const std::wstring&, REGSAM) -> std::optional<std::wstring> {
        if (root != HKEY_LOCAL_MACHINE) return std::nullopt;
        return good.native();
    };
    RuntimeSearch found = find_runtime(in);
    ASSERT_TRUE(found.runtime) << found.missing.detail;
    EXPECT_EQ(found.runtime->folder, good);
}

// The window's last message goes to the system's own handling with the window's handle, so
// that the system frees what it keeps for the window.
TEST_F(WindowShell, TheLastMessageOfTheWindowReachesTheSystemWithItsHandle) {
    DefaultProcedureWatch watch;
    ASSERT_TRUE(watch.installed()) << "DefWindowProcW is not in this program's import table";
    HWND window = nullptr;
    int code = run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        window = main_window();
        ASSERT_NE(window, nullptr);
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(watch.last_destroy_handles(), std::vector<HWND>{window});
}

}  // namespace
}  // namespace nimbra::shell::win
