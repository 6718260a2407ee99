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
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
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
    }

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
        if (result.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the shell's thread did not answer");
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
    ShellHooks hooks_;
    std::mutex shell_mutex_;
    Shell* shell_ = nullptr;
    std::atomic<bool> ended_{false};
    std::atomic<bool> setup_ran_{false};
    std::atomic<int> invoked_{0};
    std::mutex mutex_;
    std::vector<std::wstring> messages_;
    std::vector<TrayCall> tray_calls_;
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
    EXPECT_FALSE(seen["settings"].contains("browser_accelerator_keys"));  // the description keeps them on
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
        for (const char* source : {"https://evil.example/", "https://nimbra.invalid.evil.example/", "about:blank",
                                   "http://nimbra.invalid/"})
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
        ui_stand_in({{"op", "message"},
                     {"message", {{"id", 1}, {"call", R"({"cmd":"plugin:event|listen","args":{"event":"session-state","handler":5}})"}}}});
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
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        away = ui_stand_in({{"op", "navigate"}, {"uri", "https://example.com/phish"}});
        home = ui_stand_in({{"op", "navigate"}, {"uri", "https://nimbra.invalid/index.html#chat"}});
        popup = ui_stand_in({{"op", "new_window"}, {"uri", "https://example.com/"}});
        exit_shell(0);
    });
    EXPECT_EQ(away["went"], false);
    EXPECT_EQ(home["went"], true);
    EXPECT_EQ(popup["handled"], true);
}

TEST_F(WindowShell, KeysThatWouldReloadOrLeaveThePageAreSwallowed) {
    std::vector<std::pair<std::string, json>> keys;
    run([&] {
        ASSERT_TRUE(wait_for([&] { return page_loaded(); }));
        keys.emplace_back("F5", ui_stand_in({{"op", "key"}, {"key", VK_F5}, {"kind", 0}}));
        keys.emplace_back("browser back", ui_stand_in({{"op", "key"}, {"key", VK_BROWSER_BACK}, {"kind", 0}}));
        keys.emplace_back("Alt+Left", ui_stand_in({{"op", "key"}, {"key", VK_LEFT}, {"kind", 2}}));
        keys.emplace_back("A", ui_stand_in({{"op", "key"}, {"key", 'A'}, {"kind", 0}}));
        keys.emplace_back("Left", ui_stand_in({{"op", "key"}, {"key", VK_LEFT}, {"kind", 0}}));
        keys.emplace_back("F5 up", ui_stand_in({{"op", "key"}, {"key", VK_F5}, {"kind", 1}}));
        exit_shell(0);
    });
    const std::map<std::string, bool> expected = {{"F5", true}, {"browser back", true}, {"Alt+Left", true},
                                                  {"A", false}, {"Left", false},        {"F5 up", false}};
    ASSERT_EQ(keys.size(), expected.size());
    for (const auto& [name, answer] : keys) EXPECT_EQ(answer["handled"], expected.at(name)) << name;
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
        ASSERT_TRUE(shell.create_tray({"main-tray", "Nimbra Support", {{"show", "Fenster anzeigen"}, {"quit", "Fenster schließen"}}, "show"}));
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
            return std::count_if(tray_calls_.begin(), tray_calls_.end(), [](auto& c) { return c.message == NIM_ADD; }) == 2;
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
    auto last_add = std::find_if(tray_calls_.rbegin(), tray_calls_.rend(), [](auto& c) { return c.message == NIM_ADD; });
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
    EXPECT_NE(messages_[0].find(L"Ordner: " + folder.native()), std::wstring::npos) << common::win::narrow(messages_[0]);
    EXPECT_NE(messages_[0].find(L"Grund: "), std::wstring::npos);
}

TEST_F(WindowShell, ARuntimeThatRefusesTheFolderLaterNamesItToo) {
    // The runtime itself may find the folder unusable (E_ACCESSDENIED): the same message,
    // then the orderly end with 1.
    HMODULE runtime = ::LoadLibraryW((runtime_folder() / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll").c_str());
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
    const std::wstring key = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    HKEY handle = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY, nullptr, &handle,
                                nullptr),
              ERROR_SUCCESS);
    const std::wstring value = installed.native();
    ::RegSetValueExW(handle, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     DWORD((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(handle);
    struct Cleanup {
        std::wstring key;
        ~Cleanup() { ::RegDeleteKeyExW(HKEY_CURRENT_USER, key.c_str(), KEY_WOW64_32KEY, 0); }
    } cleanup{key};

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

}  // namespace
}  // namespace nimbra::shell::win
