#include "app/commands.h"

#include "app/relaunch.h"
#include "common/json.h"
#include "common/json_record.h"
#include "config/config.h"
#include "controller/forms.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <array>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace nimbra::app {
namespace {

namespace json = common::json;
using boost::asio::awaitable;
using Answer = common::Result<nlohmann::json>;

// The page's value as the strict reader's tree, so that a mismatch is described in the
// same words as in every other record of the program.
json::Value to_value(const nlohmann::json& j) {
    json::Value v;
    switch (j.type()) {
        case nlohmann::json::value_t::boolean:
            v.kind = json::Kind::boolean;
            v.boolean = j.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            v.kind = json::Kind::unsigned_integer;
            v.unsigned_integer = j.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            auto n = j.get<std::int64_t>();
            if (n >= 0) {
                v.kind = json::Kind::unsigned_integer;
                v.unsigned_integer = static_cast<std::uint64_t>(n);
            } else {
                v.kind = json::Kind::negative_integer;
                v.negative_integer = n;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            v.kind = json::Kind::floating;
            v.floating = j.get<double>();
            break;
        case nlohmann::json::value_t::string:
            v.kind = json::Kind::string;
            v.text = j.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            v.kind = json::Kind::array;
            for (const auto& item : j) v.items.push_back(to_value(item));
            break;
        case nlohmann::json::value_t::object:
            v.kind = json::Kind::object;
            for (const auto& [key, item] : j.items()) v.members.push_back({key, to_value(item)});
            break;
        default:
            break;
    }
    return v;
}

enum class InputKind : std::uint8_t { string, boolean, client_config, runtime, app };

struct Input {
    std::string_view key;
    InputKind kind;
};

// The inputs of one call, read and checked.
struct Args {
    std::map<std::string_view, std::string> strings;
    std::map<std::string_view, bool> booleans;
    std::optional<config::ClientConfig> next;

    const std::string& string(std::string_view key) const { return strings.at(key); }
    bool boolean(std::string_view key) const { return booleans.at(key); }
};

common::Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return common::make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

common::Result<void> read_page_key(const shell::Invocation& call, const Input& input, Args& args) {
    auto found = call.args.is_object() ? call.args.find(std::string(input.key)) : call.args.end();
    if (!call.args.is_object() || found == call.args.end())
        return invalid_args(input.key, call.name,
                            fmt::format("command {} missing required key {}", call.name, input.key));
    json::Value value = to_value(*found);
    switch (input.kind) {
        case InputKind::string: {
            std::string text;
            auto read = json::read_value(value, text);
            if (!read) return invalid_args(input.key, call.name, read.error());
            args.strings[input.key] = std::move(text);
            return {};
        }
        case InputKind::boolean: {
            bool flag = false;
            auto read = json::read_value(value, flag);
            if (!read) return invalid_args(input.key, call.name, read.error());
            args.booleans[input.key] = flag;
            return {};
        }
        case InputKind::client_config: {
            auto read = config::read_client_config(value);
            if (!read) return invalid_args(input.key, call.name, read.error());
            args.next = std::move(*read);
            return {};
        }
        case InputKind::runtime:
        case InputKind::app:
            break;
    }
    return {};
}

// Reads the inputs in their order; the first that cannot be read decides the error.
common::Result<Args> read_inputs(const CommandContext& context, const shell::Invocation& call,
                                 std::span<const Input> inputs) {
    Args args;
    for (const auto& input : inputs) {
        if (input.kind == InputKind::runtime) {
            if (!context.runtime)
                return common::make_error(fmt::format(
                    "state for field `runtime` of command `{}` is not registered with the application", call.name));
        } else if (input.kind == InputKind::app) {
            if (!context.app.load())
                return common::make_error(
                    fmt::format("the application handle for command `{}` is not available yet", call.name));
        } else {
            auto read = read_page_key(call, input, args);
            if (!read) return read.error_value();
        }
    }
    return args;
}

nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text); }

void answer(shell::Responder& responder, Answer result) {
    if (result)
        responder.resolve(std::move(*result));
    else
        responder.reject(result.error());
}

// --- the commands answered at once ---------------------------------------------------

using AtOnce = Answer (*)(CommandContext&, const Args&);

Answer get_update_state(CommandContext& c, const Args&) {
    return parsed(update_state_json(read_update_state(*c.runtime->update_state)));
}

Answer dismiss_notice(CommandContext& c, const Args&) {
    return parsed(update_state_json(dismiss_update_notice(*c.runtime->update_state, c.app.load())));
}

Answer get_permissions(CommandContext&, const Args&) { return parsed(permission_status_json); }
Answer answer_null(CommandContext&, const Args&) { return nlohmann::json(nullptr); }
Answer answer_true(CommandContext&, const Args&) { return nlohmann::json(true); }

Answer close_window_only(CommandContext& c, const Args&) {
    c.runtime->exit_requested->exchange(true);
    // The exit is asked for before the answer: the page may be gone before it sees one.
    c.app.load()->request_exit(0);
    return nlohmann::json(nullptr);
}

Answer dismiss_elevation_request(CommandContext& c, const Args&) {
    c.runtime->controller.dismiss_elevation_request();
    auto body = controller::snapshot_json_body(c.runtime->controller.snapshot());
    if (!body) return body.error_value();
    return parsed(*body);
}

Answer not_built_at_once(const shell::Invocation& call) {
    return common::make_error(fmt::format("command {} is not part of this build yet", call.name));
}

// --- the command tasks ---------------------------------------------------------------

using TaskBody = awaitable<Answer> (*)(std::shared_ptr<CommandContext>, Args);

awaitable<Answer> relaunch_app_task(std::shared_ptr<CommandContext> c, Args) {
    auto work = relaunch_app(std::move(c));
    auto done = co_await std::move(work);
    if (!done) co_return done.error_value();
    co_return nlohmann::json(nullptr);
}

awaitable<Answer> relaunch_as_admin_task(std::shared_ptr<CommandContext> c, Args) {
    auto work = relaunch_as_admin(std::move(c));
    auto done = co_await std::move(work);
    if (!done) co_return done.error_value();
    co_return nlohmann::json(nullptr);
}

// --- the table -----------------------------------------------------------------------

constexpr Input runtime_in{"runtime", InputKind::runtime};
constexpr Input app_in{"app", InputKind::app};
constexpr std::array<Input, 1> only_runtime{runtime_in};
constexpr std::array<Input, 2> app_and_runtime{app_in, runtime_in};
constexpr std::array<Input, 2> save_config_inputs{Input{"next", InputKind::client_config}, runtime_in};
constexpr std::array<Input, 3> start_session_inputs{Input{"relayUrl", InputKind::string},
                                                    Input{"readOnly", InputKind::boolean}, runtime_in};
constexpr std::array<Input, 2> send_chat_inputs{Input{"text", InputKind::string}, runtime_in};
constexpr std::array<Input, 3> respond_inputs{Input{"requestId", InputKind::string},
                                              Input{"accepted", InputKind::boolean}, runtime_in};
constexpr std::array<Input, 2> set_read_only_inputs{Input{"readOnly", InputKind::boolean}, runtime_in};
constexpr std::array<Input, 3> service_action_inputs{Input{"action", InputKind::string}, app_in, runtime_in};
constexpr std::array<Input, 1> privacy_inputs{Input{"kind", InputKind::string}};

struct Command {
    std::string_view name;
    std::span<const Input> inputs;
    AtOnce at_once = nullptr;      // answered inside the dispatch
    TaskBody task = nullptr;       // run on the async runtime
    bool task_command = false;     // a task (its work may not be built yet)
};

constexpr Command at_once(std::string_view name, std::span<const Input> inputs, AtOnce body) {
    return Command{name, inputs, body, nullptr, false};
}
constexpr Command task(std::string_view name, std::span<const Input> inputs, TaskBody body = nullptr) {
    return Command{name, inputs, nullptr, body, true};
}

// Commands whose work belongs to parts of the program still to come read their inputs
// like the rest and then say so.
const std::array<Command, 27> command_table{
    task("get_state", only_runtime),
    task("get_config", only_runtime),
    task("save_config", save_config_inputs),
    task("get_logs", only_runtime),
    task("start_session", start_session_inputs),
    task("stop_session", only_runtime),
    task("clear_logs", only_runtime),
    task("get_chat", only_runtime),
    task("send_chat", send_chat_inputs),
    task("mark_chat_read", only_runtime),
    task("respond_session_request", respond_inputs),
    task("disconnect_viewers", only_runtime),
    task("set_read_only", set_read_only_inputs),
    task("check_update_now", app_and_runtime),
    task("install_update_now", app_and_runtime),
    at_once("get_update_state", only_runtime, get_update_state),
    at_once("dismiss_update_notice", app_and_runtime, dismiss_notice),
    task("relaunch_app", app_and_runtime, relaunch_app_task),
    task("relaunch_as_admin", app_and_runtime, relaunch_as_admin_task),
    task("service_action", service_action_inputs),
    at_once("get_service_status", {}, nullptr),
    at_once("get_permissions", {}, get_permissions),
    at_once("cmd_open_privacy_settings", privacy_inputs, answer_null),
    at_once("cmd_request_screen_recording", {}, answer_true),
    at_once("cmd_request_accessibility", {}, answer_true),
    at_once("close_window_only", app_and_runtime, close_window_only),
    at_once("dismiss_elevation_request", only_runtime, dismiss_elevation_request),
};

const std::array<std::string_view, 27> names = [] {
    std::array<std::string_view, 27> out{};
    for (std::size_t i = 0; i < command_table.size(); ++i) out[i] = command_table[i].name;
    return out;
}();

awaitable<void> run_task(std::shared_ptr<CommandContext> context, const Command* command, shell::Invocation call) {
    Answer result = common::make_error("");
    try {
        auto args = read_inputs(*context, call, command->inputs);
        if (!args) {
            result = args.error_value();
        } else if (!command->task) {
            result = not_built_at_once(call);
        } else {
            auto work = command->task(context, std::move(*args));
            result = co_await std::move(work);
        }
    } catch (const std::exception& e) {
        result = common::make_error(e.what());
    }
    answer(call.responder, std::move(result));
}

}  // namespace

std::shared_ptr<CommandContext> make_command_context(AppRuntime runtime, boost::asio::any_io_executor executor,
                                                     boost::asio::any_io_executor blocking, CommandServices services) {
    auto context = std::make_shared<CommandContext>();
    context->runtime = std::move(runtime);
    context->executor = std::move(executor);
    context->blocking = std::move(blocking);
    context->services = std::move(services);
    return context;
}

std::span<const std::string_view> command_names() { return names; }

bool invoke_handler(const std::shared_ptr<CommandContext>& context, shell::Invocation& call) {
    const Command* command = nullptr;
    for (const auto& entry : command_table) {
        if (entry.name == call.name) {
            command = &entry;
            break;
        }
    }
    if (!command) return false;
    if (command->task_command) {
        shell::Invocation taken = std::move(call);
        boost::asio::co_spawn(context->executor, run_task(context, command, std::move(taken)), boost::asio::detached);
        return true;
    }
    auto responder = std::move(call.responder);
    auto args = read_inputs(*context, call, command->inputs);
    if (!args)
        answer(responder, args.error_value());
    else if (!command->at_once)
        answer(responder, not_built_at_once(call));
    else
        answer(responder, command->at_once(*context, *args));
    return true;
}

std::function<bool(shell::Invocation&)> make_invoke_handler(std::shared_ptr<CommandContext> context) {
    return [context = std::move(context)](shell::Invocation& call) { return invoke_handler(context, call); };
}

}  // namespace nimbra::app
