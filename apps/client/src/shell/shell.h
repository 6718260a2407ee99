// The window shell: what the application asks of the window, the web view and the tray,
// without a word of the toolkit underneath. What every shell does alike (the window table,
// events to the pages, a page's call to the dispatch, the close and exit flow) lives in
// shell_core.h; the toolkits' sides in gtk/ (GTK and WebKitGTK on Linux) and win/ (Win32
// and WebView2 on Windows).
//
//   ShellHooks hooks;
//   hooks.invoke = [](Invocation& call) { if (call.name != "ping") return false;
//                                        call.responder.resolve("pong"); return true; };
//   hooks.setup = [](Shell& shell) { shell.create_tray(...); };
//   int code = run_shell(std::move(description), std::move(hooks));   // on the main thread
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/app_description.h"

namespace nimbra::shell {

// The shell's own version, answered to "plugin:app|uishell_version".
inline constexpr std::string_view uishell_version = "0.1.0";

// Answers one call from the page, exactly once, from any thread. A responder dropped
// without an answer rejects the call, so the page is never left waiting.
class Responder {
public:
    using Reply = std::function<void(bool ok, nlohmann::json value)>;  // value: result, or the error text

    Responder() = default;
    explicit Responder(Reply reply);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(nlohmann::json value);
    void reject(std::string text);
    bool answered() const;

private:
    struct State {
        Reply reply;
        std::atomic<bool> answered{false};
    };
    void answer(bool ok, nlohmann::json value);
    std::shared_ptr<State> state_;
};

// The text a dropped responder rejects with.
inline constexpr std::string_view dropped_call_text = "the command ended without an answer";

// One call of the page.
struct Invocation {
    std::string name;
    nlohmann::json args;  // always an object
    std::string window_label;
    std::string webview_label;
    std::string page_url;
    bool local_page = false;
    Responder responder;
};

// A cancellable request (to close a window or end the application).
class Request {
public:
    void prevent() { prevented_ = true; }
    bool prevented() const { return prevented_; }

private:
    bool prevented_ = false;
};

struct TrayItem {
    std::string id;
    std::string label;
};

struct TraySpec {
    std::string id;  // "main-tray"
    std::string tooltip;
    std::vector<TrayItem> items;  // the menu
    std::string activate_item;    // the item a click on the icon stands for ("" none)
};

// What the application may do with the running shell, from any thread unless noted.
class Shell {
public:
    virtual ~Shell() = default;
    // Sends an event to the listeners the pages registered for it.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // Asks for the end with this exit code; the exit-requested hook may cancel it.
    virtual void request_exit(int code) = 0;
    // Shows the window of this label, un-minimised and focused.
    virtual void show_window(std::string_view label) = 0;
    virtual void set_tray_tooltip(std::string tooltip) = 0;
    // Runs `task` on the UI thread.
    virtual void post(std::function<void()> task) = 0;
    // Makes the tray (UI thread; normally from the setup hook). Fails with a clear text.
    virtual common::Result<void> create_tray(const TraySpec& spec) = 0;
};

// The application's part. Every hook runs on the UI thread.
struct ShellHooks {
    // Once, before the window shows.
    std::function<void(Shell&)> setup;
    // The application's own commands. Returns whether it took the call; when it did, it
    // moves the responder out and answers through it, now or later. Untaken calls (the
    // responder left in place) get "Command {} not found".
    std::function<bool(Invocation&)> invoke;
    // Whether the application has a command of this name (none given: every name is tried).
    std::function<bool(std::string_view)> has_command;
    // A window asks to close; prevent() keeps it open.
    std::function<void(std::string_view label, Request&)> close_requested;
    // The end was asked for; prevent() cancels it.
    std::function<void(int code, Request&)> exit_requested;
    // The end is decided; the run loop ends after this.
    std::function<void(int code)> exiting;
    // A tray menu item was chosen.
    std::function<void(std::string_view item)> tray_item;
};

// Runs the shell on the calling thread until the application ends; returns the exit code.
// Fails before the loop starts (no display, no window for "main") with a clear text.
common::Result<int> run_shell(manifest::AppDescription description, ShellHooks hooks);

}  // namespace nimbra::shell
