// The one road a page's call takes, whichever bridge carried it: the message as the page's
// bridge script sends it, the authority's decision, then the application's handler or the
// shell's core commands, and the reply the script understands. The GTK window and the test
// bridge both go through here, so that a page sees the same decisions and texts in both.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "manifest/app_description.h"
#include "manifest/assets.h"
#include "shell/core_commands.h"
#include "shell/shell.h"

namespace nimbra::shell {

// One call as the bridge script sends it: {"cmd": name, "args": {...}}. Arguments that are
// no object count as none.
struct PageCall {
    std::string name;
    nlohmann::json args;
};

// The text a message that is no call is refused with.
inline constexpr std::string_view malformed_call_text = "malformed call from the page";

common::Result<PageCall> parse_page_call(const nlohmann::json& message);

// The reply to one call: {"ok": value} or {"err": text}, so that a refusal reaches the page
// as the plain text.
nlohmann::json reply_envelope(bool ok, nlohmann::json value);

// A reply or an event as text; invalid UTF-8 in it is replaced rather than thrown at.
std::string message_text(const nlohmann::json& message);

// The headers a page file goes out with: its type, its policy, no sniffing, no caching.
std::vector<std::pair<std::string, std::string>> page_headers(const manifest::ServedAsset& served);

// Decides `call` with the description's authority and runs it: refused with the decision's
// text, handed to `hooks.invoke` ("Command {} not found" when it leaves the call), or run as
// a core command in `core`. The responder is answered now or, by the application, later.
void dispatch_call(const manifest::AppDescription& description, const ShellHooks& hooks, const CoreContext& core,
                   Invocation& call);

}  // namespace nimbra::shell
