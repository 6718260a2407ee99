#include "manifest/command_authority.h"

#include <fmt/format.h>

namespace nimbra::manifest {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

class Resolver {
public:
    Resolver(const ManifestTable& table, const AppCapability& capability) : table_(table), capability_(capability) {}

    common::Result<ResolvedGrants> run() {
        if (capability_.context.kind == PageContext::Kind::remote) {
            common::Result<LabelPattern> url = LabelPattern::compile(capability_.context.url_pattern);
            if (!url) return common::make_error(url.error());
        }
        for (const std::string& id : capability_.permissions) {
            auto [module_key, local] = split_identifier(id);
            if (module_key.empty())
                return common::make_error(
                    fmt::format("permission \"{}\" of capability \"{}\" names no module", id, capability_.identifier));
            common::Result<void> r = resolve(std::string(module_key), local);
            if (!r) return common::make_error(r.error());
        }
        return std::move(out_);
    }

private:
    // A local identifier within one module: its default set, a named set, or a permission.
    common::Result<void> resolve(const std::string& module_key, std::string_view local) {
        auto m = table_.find(module_key);
        if (m == table_.end()) return common::make_error(fmt::format("no permission manifest for \"{}\"", module_key));
        const ModuleManifest& manifest = m->second;
        const PermissionGroup* set = nullptr;
        if (local == "default") {
            if (!manifest.default_set)
                return common::make_error(fmt::format("\"{}\" has no default permission set", module_key));
            set = &*manifest.default_set;
        } else if (auto s = manifest.sets.find(local); s != manifest.sets.end()) {
            set = &s->second;
        }
        if (set) return expand(module_key, *set);
        auto p = manifest.permissions.find(local);
        if (p == manifest.permissions.end())
            return common::make_error(fmt::format("\"{}\" has no permission or set \"{}\"", module_key, local));
        return grant(module_key, p->second);
    }

    common::Result<void> expand(const std::string& module_key, const PermissionGroup& set) {
        std::string full = module_key + ":" + set.identifier;
        for (const std::string& open : expanding_)
            if (open == full) return common::make_error(fmt::format("permission set \"{}\" contains itself", full));
        expanding_.push_back(full);
        for (const std::string& member : set.members) {
            auto [member_module, local] = split_identifier(member);
            common::Result<void> r = resolve(member_module.empty() ? module_key : std::string(member_module), local);
            if (!r) return r;
        }
        expanding_.pop_back();
        return {};
    }

    common::Result<void> grant(const std::string& module_key, const PermissionRule& rule) {
        std::optional<std::uint64_t> scope_key;
        if (rule.scope.allow || rule.scope.deny) {
            scope_key = next_scope_key_++;
            out_.scope_table.emplace(*scope_key, ScopeValues{rule.scope.allow.value_or(std::vector<nlohmann::json>{}),
                                                             rule.scope.deny.value_or(std::vector<nlohmann::json>{})});
        }
        for (const std::string& command : rule.commands.allow) {
            common::Result<CommandGrant> g = make_grant(scope_key);
            if (!g) return common::make_error(g.error());
            out_.allowed[command_key(module_key, command)].push_back(std::move(*g));
        }
        for (const std::string& command : rule.commands.deny) {
            common::Result<CommandGrant> g = make_grant(scope_key);
            if (!g) return common::make_error(g.error());
            out_.denied[command_key(module_key, command)].push_back(std::move(*g));
        }
        return {};
    }

    // Each grant compiles its own patterns: no grant shares anything with another.
    common::Result<CommandGrant> make_grant(std::optional<std::uint64_t> scope_key) {
        CommandGrant g;
        g.scope_key = scope_key;
        g.context = capability_.context;
        for (const std::string& text : capability_.windows) {
            common::Result<LabelPattern> p = LabelPattern::compile(text);
            if (!p) return common::make_error(p.error());
            g.window_patterns.push_back(std::move(*p));
        }
        for (const std::string& text : capability_.webviews) {
            common::Result<LabelPattern> p = LabelPattern::compile(text);
            if (!p) return common::make_error(p.error());
            g.webview_patterns.push_back(std::move(*p));
        }
        return g;
    }

    const ManifestTable& table_;
    const AppCapability& capability_;
    std::vector<std::string> expanding_;
    std::uint64_t next_scope_key_ = 0;
    ResolvedGrants out_;
};

bool context_fits(const PageContext& context, const CommandCall& call) {
    if (context.kind == PageContext::Kind::local) return call.local_page;
    if (call.local_page) return false;
    common::Result<LabelPattern> url = LabelPattern::compile(context.url_pattern);
    return url && url->matches(call.page_url);
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    for (const LabelPattern& p : patterns)
        if (p.matches(label)) return true;
    return false;
}

CallDecision refuse(std::string text) { return CallDecision{CallRoute::refused, std::move(text)}; }

CallDecision to_application(const CommandCall& call, const AppCommandLookup& app_has) {
    if (!app_has || !app_has(call.name)) return refuse(fmt::format("Command {} not found", call.name));
    return CallDecision{CallRoute::app_handler, {}};
}

}  // namespace

common::Result<ResolvedGrants> resolve_capability(const ManifestTable& table, const AppCapability& capability) {
    return Resolver(table, capability).run();
}

CallDecision decide_call(const ResolvedGrants& grants, const CommandCall& call, const AppCommandLookup& app_has) {
    bool app_command = !call.name.starts_with(plugin_prefix);
    if (app_command && call.local_page && !grants.guard_app_commands) return to_application(call, app_has);

    if (auto d = grants.denied.find(call.name); d != grants.denied.end()) {
        for (const CommandGrant& g : d->second)
            if (context_fits(g.context, call)) return refuse(fmt::format("Command {} not allowed by ACL", call.name));
    }
    if (auto a = grants.allowed.find(call.name); a != grants.allowed.end()) {
        for (const CommandGrant& g : a->second) {
            if (!context_fits(g.context, call)) continue;
            if (any_matches(g.webview_patterns, call.webview_label) ||
                any_matches(g.window_patterns, call.window_label))
                return app_command ? to_application(call, app_has) : CallDecision{CallRoute::core_command, {}};
        }
    }
    return refuse(fmt::format("Command {} not allowed by ACL", call.name));
}

common::Result<CommandAuthority> build_command_authority() {
    ManifestTable table = manifest_table();
    common::Result<ResolvedGrants> grants = resolve_capability(table, app_capability());
    if (!grants) return common::make_error(fmt::format("resolving the command grants failed: {}", grants.error()));
    return CommandAuthority(std::move(table), std::move(*grants));
}

}  // namespace nimbra::manifest
