// What every shell does the same way whatever its toolkit: the table of its windows, the
// road of an event to the pages that listen, a page's call to the dispatch, and the flow of
// a window's close and the application's end. A toolkit's shell derives from ShellCore and
// gives it the few things only the toolkit can do.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "manifest/app_description.h"
#include "shell/core_commands.h"
#include "shell/shell.h"

namespace nimbra::shell {

// Whether `uri` is on `origin` itself ("app://localhost", "app://localhost/a?b"), not merely
// starts with its text ("app://localhost.example").
bool is_on_origin(std::string_view uri, std::string_view origin);

// The address a described window loads: its url when that is already on `origin`, else the
// url as a path on it.
std::string window_url(std::string_view origin, std::string_view url);

class ShellCore : public Shell {
public:
    // Everything the core knows of one window; the toolkit's window derives from it.
    struct Window {
        explicit Window(std::string label) : label(std::move(label)) {}
        virtual ~Window() = default;
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;

        // Whether the toolkit's window still stands (it goes when the close goes ahead).
        virtual bool is_open() const = 0;

        const std::string label;  // the window's one web view has the same label
    };

    void emit(std::string_view event, const nlohmann::json& payload) override { emit_to(event, payload, std::nullopt); }
    void request_exit(int code) override;

protected:
    ShellCore(manifest::AppDescription description, ShellHooks hooks);

    // --- what only the toolkit does (on the UI thread) ------------------------------------
    // Makes one described window and adds it to the table with add_window.
    virtual common::Result<void> open_window(const manifest::WindowSettings& settings) = 0;
    // Takes the toolkit's window down (after which is_open is false).
    virtual void destroy_window(Window& window) = 0;
    // Hands one event to one handler of the page in the web view of `webview`.
    virtual void deliver_event(std::string_view webview, std::uint64_t handler, std::string_view event,
                               const nlohmann::json& payload) = 0;
    virtual std::optional<WindowFacts> window_facts(std::string_view label) = 0;
    // The end is decided: the run loop is to end.
    virtual void end_loop() {}

    // --- what the core does for every toolkit ---------------------------------------------
    // Runs the setup hook, then makes the described windows that are made at the start.
    common::Result<void> open_windows();
    Window& add_window(std::unique_ptr<Window> window);
    Window* find_window(std::string_view label) const;
    const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }

    // Sends the event to the listeners of every web view or of the windows of that label.
    void emit_to(std::string_view event, const nlohmann::json& payload, std::optional<std::string_view> window);
    // Takes one message of the page in window `label` as the bridge script sent it: a
    // malformed one is refused, a call goes to the dispatch, `responder` answers it.
    void take_call(const nlohmann::json& message, std::string_view label, std::string page_url, bool local_page,
                   Responder responder);
    // A window asks to close: the hook may keep it open; the last one gone asks for the end.
    void close_request(Window& window);
    // The end is asked for (UI thread): the hook may prevent it.
    void exit_request(int code);
    // The end with `code` whatever the hooks say (the system asked, or the window cannot be
    // shown); nothing after the first end changes the code.
    void end(int code);

    manifest::AppDescription description_;
    ShellHooks hooks_;
    EventListeners listeners_;
    std::optional<int> exit_code_;

private:
    std::vector<std::unique_ptr<Window>> windows_;
};

}  // namespace nimbra::shell
