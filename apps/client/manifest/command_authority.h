// What the page may call: the capability resolved into grants per command key, the
// authority that holds them beside the table of manifests, and the decision on each call.
//
//   auto authority = build_command_authority();          // once, at start
//   CallDecision d = authority->decide(call, app_commands);
//   switch (d.route) { case CallRoute::app_handler: ...; case CallRoute::core_command: ...;
//                      case CallRoute::refused: reject(d.refusal); }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "manifest/label_pattern.h"
#include "manifest/permission_model.h"

namespace nimbra::manifest {

// One grant of one command key.
struct CommandGrant {
    std::optional<std::uint64_t> scope_key;  // an entry of `scope_table`
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    PageContext context;
    bool operator==(const CommandGrant&) const = default;
};

// Command key to its grants, in byte order; every list holds at least one grant.
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct ScopeValues {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
    bool operator==(const ScopeValues&) const = default;
};

struct ResolvedGrants {
    GrantTable allowed;
    GrantTable denied;  // refused even where `allowed` has the key
    std::map<std::uint64_t, ScopeValues> scope_table;
    std::map<std::string, ScopeValues, std::less<>> global_scope_table;
    // Whether the application's own commands from local pages go through the grants too.
    bool guard_app_commands = false;
    bool operator==(const ResolvedGrants&) const = default;
};

// Resolves a capability against the table: identifiers split at the last colon, sets
// expanded member by member, one grant per command reached. Fails with a clear text on an
// unknown module, permission or set, a bad label pattern, or a set that contains itself.
common::Result<ResolvedGrants> resolve_capability(const ManifestTable& table, const AppCapability& capability);

// Who calls: the full command name as the page sent it, the calling window's and
// webview's labels, the page's address and whether that page is one of our own.
struct CommandCall {
    std::string_view name;
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_url;
    bool local_page = false;
};

enum class CallRoute {
    app_handler,   // hand it to the application's own command table
    core_command,  // the shell runs its core command
    refused,       // answer the page with `refusal`
};

struct CallDecision {
    CallRoute route;
    std::string refusal;
};

// Whether the application's own command table has a command of this name.
using AppCommandLookup = std::function<bool(std::string_view name)>;

// The decision on one call from the page:
// - a name without "plugin:" from a local page goes to the application while
//   `guard_app_commands` is false, from a window of any label ("Command {} not found"
//   when the application has no such command);
// - otherwise a denied grant whose context fits refuses; an allowed grant whose context
//   fits and one of whose label patterns matches lets it run (an application command then
//   goes to the application, a "plugin:" command to the shell's core command);
// - anything else is "Command {} not allowed by ACL".
CallDecision decide_call(const ResolvedGrants& grants, const CommandCall& call, const AppCommandLookup& app_has);

// The authority the window shell consults: the table of manifests (kept for the shell's
// own use) and the grants that decide.
class CommandAuthority {
public:
    CommandAuthority(ManifestTable manifests, ResolvedGrants grants)
        : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

    const ManifestTable& manifests() const { return manifests_; }
    const ResolvedGrants& grants() const { return grants_; }

    // Never changes after start, so concurrent calls need no lock.
    CallDecision decide(const CommandCall& call, const AppCommandLookup& app_has) const {
        return decide_call(grants_, call, app_has);
    }

    bool operator==(const CommandAuthority&) const = default;

private:
    ManifestTable manifests_;
    ResolvedGrants grants_;
};

// The end of building the application description: the table of the ten manifests, the
// application's capability resolved into 97 grants for the window "main", and the
// authority made of both. A failure here can only come from a broken build of the data;
// the caller treats it as fatal.
common::Result<CommandAuthority> build_command_authority();

}  // namespace nimbra::manifest
