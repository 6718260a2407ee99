#include "shell/shell_core.h"

#include <fmt/format.h>

#include "shell/dispatch.h"

namespace nimbra::shell {

bool is_on_origin(std::string_view uri, std::string_view origin) {
    if (!uri.starts_with(origin)) return false;
    auto rest = uri.substr(origin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string window_url(std::string_view origin, std::string_view url) {
    if (is_on_origin(url, origin)) return std::string(url);
    return fmt::format("{}/{}", origin, url.starts_with('/') ? url.substr(1) : url);
}

ShellCore::ShellCore(manifest::AppDescription description, ShellHooks hooks)
    : description_(std::move(description)), hooks_(std::move(hooks)) {}

void ShellCore::request_exit(int code) {
    post([this, code] { exit_request(code); });
}

common::Result<void> ShellCore::open_windows() {
    if (hooks_.setup) hooks_.setup(*this);
    for (const auto& s : description_.settings.windows) {
        if (!s.create) continue;
        auto opened = open_window(s);
        if (!opened) return opened;
    }
    if (!find_window("main")) return common::make_error("the application describes no window \"main\"");
    return {};
}

ShellCore::Window& ShellCore::add_window(std::unique_ptr<Window> window) {
    windows_.push_back(std::move(window));
    return *windows_.back();
}

ShellCore::Window* ShellCore::find_window(std::string_view label) const {
    for (const auto& w : windows_)
        if (w->label == label) return w.get();
    return nullptr;
}

void ShellCore::emit_to(std::string_view event, const nlohmann::json& payload, std::optional<std::string_view> window) {
    // The listeners are read now, on the caller's thread; the pages get the event on the UI thread.
    auto targets = listeners_.targets(event, window);
    if (targets.empty()) return;
    post([this, targets = std::move(targets), event = std::string(event), payload] {
        for (const auto& t : targets) deliver_event(t.webview_label, t.handler, event, payload);
    });
}

void ShellCore::take_call(const nlohmann::json& message, std::string_view label, std::string page_url, bool local_page,
                          Responder responder) {
    auto parsed = parse_page_call(message);
    if (!parsed) {
        responder.reject(parsed.error());
        return;
    }
    Invocation call;
    call.name = std::move(parsed->name);
    call.args = std::move(parsed->args);
    call.window_label = label;
    call.webview_label = label;
    call.page_url = std::move(page_url);
    call.local_page = local_page;
    call.responder = std::move(responder);
    CoreContext context{description_, listeners_,
                        [this](std::string_view event, const nlohmann::json& payload,
                               std::optional<std::string_view> window) { emit_to(event, payload, window); },
                        [this](std::string_view l) { return window_facts(l); }};
    dispatch_call(description_, hooks_, context, call);
}

void ShellCore::close_request(Window& window) {
    Request request;
    if (hooks_.close_requested) hooks_.close_requested(window.label, request);
    if (request.prevented()) return;
    // The web view goes with its window: no event may reach it afterwards.
    listeners_.forget(window.label);
    destroy_window(window);
    bool any_left = false;
    for (const auto& other : windows_) any_left = any_left || other->is_open();
    if (!any_left) exit_request(0);
}

void ShellCore::exit_request(int code) {
    if (exit_code_) return;
    Request request;
    if (hooks_.exit_requested) hooks_.exit_requested(code, request);
    if (request.prevented()) return;
    end(code);
}

void ShellCore::end(int code) {
    if (exit_code_) return;
    exit_code_ = code;
    if (hooks_.exiting) hooks_.exiting(code);
    end_loop();
}

}  // namespace nimbra::shell
