#include "shell/dispatch.h"

#include "common/log.h"

#include <fmt/format.h>

namespace nimbra::shell {

common::Result<PageCall> parse_page_call(const nlohmann::json& message) {
    if (!message.is_object()) return common::make_error(std::string(malformed_call_text));
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return common::make_error(std::string(malformed_call_text));
    auto args = message.find("args");
    return PageCall{cmd->get<std::string>(),
                    args != message.end() && args->is_object() ? *args : nlohmann::json::object()};
}

nlohmann::json reply_envelope(bool ok, nlohmann::json value) {
    return ok ? nlohmann::json{{"ok", std::move(value)}} : nlohmann::json{{"err", std::move(value)}};
}

std::string message_text(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> page_headers(const manifest::ServedAsset& served) {
    return {{"Content-Type", served.content_type},
            {"Content-Security-Policy", served.csp},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-store"}};
}

void dispatch_call(const manifest::AppDescription& description, const ShellHooks& hooks, const CoreContext& core,
                   Invocation& call) {
    manifest::CommandCall who{call.name, call.window_label, call.webview_label, call.page_url, call.local_page};
    auto has = [&hooks](std::string_view name) { return !hooks.has_command || hooks.has_command(name); };
    manifest::CallDecision decision = description.authority.decide(who, has);
    // Which calls the page makes and when, for finding out what it waits on; quoted and
    // escaped, since the name is the page's text.
    static const auto logger = common::log::get("nimbra_support::shell");
    logger->debug("page call {:?} from window {:?}", call.name, call.window_label);
    switch (decision.route) {
        case manifest::CallRoute::refused:
            call.responder.reject(std::move(decision.refusal));
            return;
        case manifest::CallRoute::app_handler:
            if (!hooks.invoke || !hooks.invoke(call)) {
                if (!call.responder.answered()) call.responder.reject(fmt::format("Command {} not found", call.name));
            }
            return;
        case manifest::CallRoute::core_command: {
            auto result = run_core_command(core, call.name, call.args, call.window_label, call.webview_label);
            if (result) call.responder.resolve(std::move(*result));
            else call.responder.reject(result.error());
            return;
        }
    }
}

}  // namespace nimbra::shell
