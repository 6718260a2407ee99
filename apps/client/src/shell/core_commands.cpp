#include "shell/core_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "shell/shell.h"

namespace nimbra::shell {

void EventListeners::listen(std::string_view webview, std::string_view window, std::string_view event,
                            std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(webview), std::string(window), std::string(event), handler});
}

bool EventListeners::unlisten(std::string_view webview, std::string_view event, std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.webview == webview && e.event == event && e.handler == handler;
    });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

void EventListeners::forget(std::string_view webview) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.webview == webview; });
}

std::vector<EventListeners::Target> EventListeners::targets(std::string_view event,
                                                            std::optional<std::string_view> window_label) const {
    std::lock_guard lock(mutex_);
    std::vector<Target> out;
    for (const auto& e : entries_) {
        if (e.event == event && (!window_label || e.window == *window_label))
            out.push_back({e.webview, e.window, e.handler});
    }
    return out;
}

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

namespace {

common::Result<nlohmann::json> fail(std::string text) { return common::make_error(std::move(text)); }

// A required text argument.
common::Result<std::string> text_arg(const nlohmann::json& args, std::string_view command, const char* key) {
    auto it = args.find(key);
    if (it == args.end())
        return common::make_error(fmt::format("invalid args `{}` for command `{}`: missing", key, command));
    if (!it->is_string())
        return common::make_error(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
    return it->get<std::string>();
}

common::Result<std::uint64_t> id_arg(const nlohmann::json& args, std::string_view command, const char* key) {
    auto it = args.find(key);
    if (it == args.end())
        return common::make_error(fmt::format("invalid args `{}` for command `{}`: missing", key, command));
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
        return common::make_error(
            fmt::format("invalid args `{}` for command `{}`: expected a handler number", key, command));
    return it->get<std::uint64_t>();
}

common::Result<std::string> event_arg(const nlohmann::json& args, std::string_view command) {
    auto event = text_arg(args, command, "event");
    if (event && !valid_event_name(*event))
        return common::make_error(
            fmt::format("invalid event name `{}`: only letters, digits, `-`, `/`, `:` and `_` are allowed", *event));
    return event;
}

nlohmann::json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }

}  // namespace

common::Result<nlohmann::json> run_core_command(const CoreContext& context, std::string_view name,
                                                const nlohmann::json& args, std::string_view window,
                                                std::string_view webview) {
    const auto& settings = context.description.settings;
    const nlohmann::json no_args = nlohmann::json::object();
    const nlohmann::json& a = args.is_object() ? args : no_args;

    if (name == "plugin:event|listen") {
        auto event = event_arg(a, name);
        if (!event) return fail(event.error());
        auto handler = id_arg(a, name, "handler");
        if (!handler) return fail(handler.error());
        context.listeners.listen(webview, window, *event, *handler);
        return nlohmann::json(*handler);
    }
    if (name == "plugin:event|unlisten") {
        auto event = event_arg(a, name);
        if (!event) return fail(event.error());
        auto handler = id_arg(a, name, "eventId");
        if (!handler) return fail(handler.error());
        context.listeners.unlisten(webview, *event, *handler);
        return nlohmann::json(nullptr);
    }
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
        auto event = event_arg(a, name);
        if (!event) return fail(event.error());
        std::optional<std::string> target;
        if (name == "plugin:event|emit_to") {
            auto it = a.find("target");
            if (it != a.end() && it->is_string()) {
                target = it->get<std::string>();
            } else if (it != a.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
                target = (*it)["label"].get<std::string>();
            } else {
                return fail(fmt::format("invalid args `target` for command `{}`: expected a window label", name));
            }
        }
        auto payload = a.find("payload");
        context.emit(*event, payload == a.end() ? nlohmann::json(nullptr) : *payload,
                     target ? std::optional<std::string_view>(*target) : std::nullopt);
        return nlohmann::json(nullptr);
    }
    if (name == "plugin:app|name") return nlohmann::json(settings.product_name);
    if (name == "plugin:app|version") return nlohmann::json(settings.version_text);
    if (name == "plugin:app|identifier") return nlohmann::json(settings.identifier);
    if (name == "plugin:app|uishell_version") return nlohmann::json(std::string(uishell_version));

    static constexpr std::string_view window_commands[] = {"plugin:window|title", "plugin:window|inner_size",
                                                           "plugin:window|outer_size", "plugin:window|is_visible",
                                                           "plugin:window|is_focused"};
    if (std::find(std::begin(window_commands), std::end(window_commands), name) != std::end(window_commands)) {
        std::string label(window);
        if (auto it = a.find("label"); it != a.end()) {
            if (!it->is_string())
                return fail(fmt::format("invalid args `label` for command `{}`: expected a string", name));
            label = it->get<std::string>();
        }
        auto facts = context.window_facts ? context.window_facts(label) : std::nullopt;
        if (!facts) return fail(fmt::format("window not found: {}", label));
        if (name == "plugin:window|title") return nlohmann::json(facts->title);
        if (name == "plugin:window|inner_size") return size_json(facts->inner_width, facts->inner_height);
        if (name == "plugin:window|outer_size") return size_json(facts->outer_width, facts->outer_height);
        if (name == "plugin:window|is_visible") return nlohmann::json(facts->visible);
        return nlohmann::json(facts->focused);
    }
    // Granted by the data, but no part of this shell (the web inspector's toggle among them:
    // it is never turned on).
    return fail(fmt::format("Command {} is not supported by this shell", name));
}

std::string bridge_script(std::string_view post) {
    // Replies arrive as {"ok": value} or {"err": text}, so that a refusal reaches the page
    // as the plain text whatever the engine makes of rejected replies.
    return fmt::format(R"JS((() => {{
  if (window.nimbra) return;
  const send = (message) => {post};
  const handlers = new Map();
  let nextHandler = 1;
  function invoke(cmd, args = {{}}) {{
    let text;
    try {{ text = JSON.stringify({{ cmd: String(cmd), args: args ?? {{}} }}); }}
    catch (e) {{ return Promise.reject(String(e)); }}
    return Promise.resolve(send(text)).then((reply) => {{
      const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw (answer && answer.err !== undefined) ? answer.err : 'malformed reply';
    }}, (error) => {{ throw String(error && error.message !== undefined ? error.message : error); }});
  }}
  async function listen(event, handler) {{
    const id = nextHandler++;
    handlers.set(id, handler);
    try {{ await invoke('plugin:event|listen', {{ event, handler: id }}); }}
    catch (e) {{ handlers.delete(id); throw e; }}
    return () => {{
      handlers.delete(id);
      return invoke('plugin:event|unlisten', {{ event, eventId: id }});
    }};
  }}
  function dispatch(id, event, payload) {{
    const handler = handlers.get(id);
    if (handler) handler(payload, event);
  }}
  Object.defineProperty(window, 'nimbra', {{ value: Object.freeze({{ invoke, listen }}) }});
  Object.defineProperty(window, '__nimbraDispatch', {{ value: dispatch }});
}})();
)JS",
                       fmt::arg("post", post));
}

std::string event_dispatch_script(std::uint64_t handler, std::string_view event, const nlohmann::json& payload) {
    nlohmann::json name = std::string(event);
    return fmt::format("window.__nimbraDispatch && window.__nimbraDispatch({}, {}, {});", handler, name.dump(),
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace nimbra::shell
