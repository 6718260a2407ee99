// The shell's own commands behind the authority ("plugin:event|listen", "plugin:app|version",
// ...), apart from any toolkit, so that every shell answers them alike.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "manifest/app_description.h"

namespace nimbra::shell {

// Which page handlers listen to which events, per web view. Thread-safe.
class EventListeners {
public:
    struct Target {
        std::string webview_label;
        std::string window_label;
        std::uint64_t handler;
    };

    void listen(std::string_view webview, std::string_view window, std::string_view event, std::uint64_t handler);
    // Whether the handler was registered.
    bool unlisten(std::string_view webview, std::string_view event, std::uint64_t handler);
    // A web view loaded a new page: its handlers are gone.
    void forget(std::string_view webview);
    // The handlers of `event`, of every web view or of the windows labelled `window_label`.
    std::vector<Target> targets(std::string_view event,
                                std::optional<std::string_view> window_label = std::nullopt) const;

private:
    struct Entry {
        std::string webview, window, event;
        std::uint64_t handler;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Event names: letters, digits, '-', '/', ':' and '_'; not empty.
bool valid_event_name(std::string_view name);

// What a window reports about itself to the page.
struct WindowFacts {
    std::string title;
    int inner_width = 0, inner_height = 0;  // physical pixels
    int outer_width = 0, outer_height = 0;
    bool visible = false;
    bool focused = false;
};

// The shell's side of the core commands.
struct CoreContext {
    const manifest::AppDescription& description;
    EventListeners& listeners;
    // Sends the event to its listeners (all, or those in windows of the label).
    std::function<void(std::string_view event, const nlohmann::json& payload, std::optional<std::string_view> window)>
        emit;
    std::function<std::optional<WindowFacts>(std::string_view label)> window_facts;
};

// Runs one granted core command for a page in `window`/`webview`. The answer is the
// command's JSON result or its error text; commands this shell has not got answer
// "Command {} is not supported by this shell".
common::Result<nlohmann::json> run_core_command(const CoreContext& context, std::string_view name,
                                                const nlohmann::json& args, std::string_view window,
                                                std::string_view webview);

// The bridge the shell puts into every page before its own scripts run: `window.nimbra`
// with invoke(cmd, args) and listen(event, handler). `post` is the JavaScript expression
// that sends one message (a JSON text) to the shell and returns a promise of its reply.
std::string bridge_script(std::string_view post);

// The JavaScript that hands one event to one page handler.
std::string event_dispatch_script(std::uint64_t handler, std::string_view event, const nlohmann::json& payload);

}  // namespace nimbra::shell
