#include "app/commands.h"

#include "app/relaunch.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/log.h"
#include "config/config.h"
#include "controller/forms.h"
#include "controller/session.h"
#include "platform/autostart.h"
#include "service_ipc/client.h"
#include "service_ipc/dispatch.h"
#include "win_service/service_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>
#include <variant>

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

Answer snapshot_answer(const controller::SessionSnapshot& snapshot) {
    auto body = controller::snapshot_json_body(snapshot);
    if (!body) return body.error_value();
    return parsed(*body);
}

void answer(shell::Responder& responder, Answer result) {
    if (result) responder.resolve(std::move(*result));
    else responder.reject(result.error());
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
    return snapshot_answer(c.runtime->controller.snapshot());
}

Answer get_service_status(CommandContext& c, const Args&) {
    return nlohmann::json(std::string(win_service::service_state_word(c.services.service.service_state())));
}

// --- the command tasks ---------------------------------------------------------------

using TaskBody = awaitable<Answer> (*)(std::shared_ptr<CommandContext>, Args);

// --- the session commands ------------------------------------------------------------
//
// A session command is one value, an IpcCommand: in control mode the service's worker
// carries it out, in local mode the window's own controller does, both through
// service_ipc::run_ipc_command, and its reply becomes the page's answer the same way.

namespace cmd = service_ipc::cmd;
namespace reply = service_ipc::reply;
using service_ipc::IpcCommand;
using service_ipc::IpcReply;

// The page's answer to each kind of reply.
Answer answer_of(const common::Result<reply::State>& state) {
    if (!state) return state.error_value();
    return snapshot_answer(*state->snapshot);
}

Answer answer_of(const common::Result<reply::Logs>& logs) {
    if (!logs) return logs.error_value();
    std::string out;
    json::Writer writer(out);
    controller::write_log_entries(writer, logs->entries);
    return parsed(out);
}

Answer answer_of(const common::Result<reply::Chat>& chat) {
    if (!chat) return chat.error_value();
    auto list = nlohmann::json::array();
    for (const auto& m : chat->messages)
        list.push_back({{"id", m.id},
                        {"sender_role", m.sender_role},
                        {"sender_name", m.sender_name},
                        {"text", m.text},
                        {"ts_ms", m.ts_ms}});
    return list;
}

// The reply's payload of kind `Kind`, the refusal's message, or the unexpected reply named.
template <class Kind>
common::Result<Kind> expect_reply(common::Result<IpcReply> reply) {
    if (!reply) return reply.error_value();
    if (auto* kind = std::get_if<Kind>(&*reply)) return std::move(*kind);
    if (auto* refused = std::get_if<reply::Error>(&*reply)) return common::make_error(refused->message);
    return common::make_error(fmt::format("Unerwartete Service-Antwort: {}", service_ipc::describe_ipc_reply(*reply)));
}

// One call to the service's worker (its endpoint file looked up anew), no retry.
template <class Kind>
awaitable<common::Result<Kind>> from_worker(IpcCommand command) {
    auto call = service_ipc::ipc_call(win_service::ipc_endpoint_path(), std::move(command));
    auto reply = co_await std::move(call);
    co_return expect_reply<Kind>(std::move(reply));
}

// The same command on the window's own controller.
template <class Kind>
awaitable<common::Result<Kind>> from_window(controller::SessionController controller, IpcCommand command) {
    auto run = service_ipc::run_ipc_command(std::move(command), std::move(controller));
    auto reply = co_await std::move(run);
    co_return expect_reply<Kind>(std::move(reply));
}

// What a command answers when the worker cannot be reached or answers amiss: its failure, or
// (the reading commands) the window's own state.
enum class Unreached : std::uint8_t { fails, shows_own };

template <class Kind, Unreached unreached = Unreached::fails>
awaitable<Answer> session_command(std::shared_ptr<CommandContext> c, IpcCommand command) {
    if (c->runtime->control_mode->load()) {
        auto ask = from_worker<Kind>(command);
        auto reply = co_await std::move(ask);
        if (reply || unreached == Unreached::fails) co_return answer_of(reply);
    }
    auto run = from_window<Kind>(c->runtime->controller, std::move(command));
    auto reply = co_await std::move(run);
    co_return answer_of(reply);
}

awaitable<Answer> get_state_task(std::shared_ptr<CommandContext> c, Args) {
    return session_command<reply::State, Unreached::shows_own>(std::move(c), cmd::GetState{});
}

awaitable<Answer> get_logs_task(std::shared_ptr<CommandContext> c, Args) {
    return session_command<reply::Logs, Unreached::shows_own>(std::move(c), cmd::GetLogs{});
}

awaitable<Answer> clear_logs_task(std::shared_ptr<CommandContext> c, Args) {
    return session_command<reply::State>(std::move(c), cmd::ClearLogs{});
}

awaitable<Answer> get_chat_task(std::shared_ptr<CommandContext> c, Args) {
    return session_command<reply::Chat>(std::move(c), cmd::GetChat{});
}

awaitable<Answer> send_chat_task(std::shared_ptr<CommandContext> c, Args args) {
    return session_command<reply::Chat>(std::move(c), cmd::SendChat{args.string("text")});
}

awaitable<Answer> mark_chat_read_task(std::shared_ptr<CommandContext> c, Args) {
    return session_command<reply::State>(std::move(c), cmd::MarkChatRead{});
}

awaitable<Answer> respond_session_request_task(std::shared_ptr<CommandContext> c, Args args) {
    return session_command<reply::State>(
        std::move(c), cmd::RespondSessionRequest{args.string("requestId"), args.boolean("accepted")});
}

awaitable<Answer> disconnect_viewers_task(std::shared_ptr<CommandContext> c, Args) {
    return session_command<reply::State>(std::move(c), cmd::DisconnectViewers{});
}

awaitable<Answer> set_read_only_task(std::shared_ptr<CommandContext> c, Args args) {
    return session_command<reply::State>(std::move(c), cmd::SetReadOnly{args.boolean("readOnly")});
}

// --- starting and stopping, and the configuration ---------------------------------------
//
// These differ by mode: the worker starts and stops its own session, so in control mode the
// page only learns its state; and the worker's configuration is the service's file, the
// window's the user's.

awaitable<Answer> worker_state() {
    auto ask = from_worker<reply::State>(cmd::GetState{});
    auto state = co_await std::move(ask);
    co_return answer_of(state);
}

awaitable<Answer> start_session_task(std::shared_ptr<CommandContext> c, Args args) {
    if (c->runtime->control_mode->load()) {
        auto state = worker_state();
        auto answer = co_await std::move(state);
        co_return answer;
    }
    auto current = c->runtime->config->read();
    controller::SessionStartOptions options;
    options.relay_url = args.string("relayUrl");
    options.file_transfers = "upload,download";
    if (c->services.install_pylk_binary) options.pylk_bin = c->services.install_pylk_binary();
    options.read_only = args.boolean("readOnly");
    options.auto_accept = current.auto_accept;
    options.audio_enabled = current.audio_enabled;
    auto start = controller::start_session(c->runtime->controller, std::move(options));
    auto started = co_await std::move(start);
    if (!started) co_return started.error_value();
    co_return snapshot_answer(*started);
}

awaitable<Answer> stop_session_task(std::shared_ptr<CommandContext> c, Args) {
    if (c->runtime->control_mode->load()) {
        auto state = worker_state();
        auto answer = co_await std::move(state);
        co_return answer;
    }
    c->runtime->controller.clear_chat();
    auto stop = controller::stop_session(c->runtime->controller, controller::StopReason::final_stop);
    co_await std::move(stop);
    co_return snapshot_answer(c->runtime->controller.snapshot());
}

nlohmann::json config_answer(const config::ClientConfig& config) {
    return parsed(config::client_config_json_body(config));
}

// The worker's configuration becomes the window's and is the answer while the control mode
// the command began in still holds. A reply that comes after that mode ended (the service
// stopped meanwhile) is dropped: the window's own configuration holds again and answers.
Answer keep_worker_config(const AppRuntime& runtime, const ControlMode::Taken& mode, config::ClientConfig worker) {
    const bool kept = runtime.config->store_if(worker, [&] { return runtime.control_mode->holds(mode); });
    return config_answer(kept ? worker : runtime.config->read());
}

awaitable<Answer> get_config_task(std::shared_ptr<CommandContext> c, Args) {
    const ControlMode::Taken mode = c->runtime->control_mode->take();
    if (mode.on) {
        auto ask = from_worker<reply::Config>(cmd::GetConfig{});
        auto stored = co_await std::move(ask);
        if (stored) co_return keep_worker_config(*c->runtime, mode, std::move(stored->config));
    }
    co_return config_answer(c->runtime->config->read());
}

awaitable<Answer> save_config_task(std::shared_ptr<CommandContext> c, Args args) {
    config::ClientConfig next = *args.next;
    const ControlMode::Taken mode = c->runtime->control_mode->take();
    if (mode.on) {
        auto ask = from_worker<reply::Config>(cmd::SaveServiceConfig{next});
        auto stored = co_await std::move(ask);
        if (!stored) co_return stored.error_value();
        co_return keep_worker_config(*c->runtime, mode, std::move(stored->config));
    }
    auto previous = c->runtime->config->read();
    auto& system = c->services;
    bool autostart_changed = next.autostart != previous.autostart;
    if (autostart_changed) {
        auto changed = system.set_autostart(next.autostart);
        if (!changed) {
            c->runtime->controller.push_log(controller::LogLevel::error, "Autostart konnte nicht ge\u00e4ndert werden",
                                            changed.error());
            co_return changed.error_value();
        }
    }
    auto written = system.save_user_config(next);
    if (!written) {
        // The page shows that the setting was not saved; the terminal and whoever reads the
        // program's log later learn why.
        common::log::get("nimbra_support")
            ->warn("failed to save the configuration err={} cause={}", written.error(), written.cause());
        // The file keeps the old settings, so the start with the session must too: otherwise
        // the next start would follow an autostart the page was told had failed.
        if (autostart_changed) {
            auto undone = system.set_autostart(previous.autostart);
            if (!undone)
                c->runtime->controller.push_log(controller::LogLevel::error,
                                                "Autostart konnte nicht ge\u00e4ndert werden", undone.error());
        }
        co_return written.error_value();
    }
    c->runtime->config->store(next);
    if (next.auto_accept != previous.auto_accept) {
        auto set = controller::set_auto_accept(c->runtime->controller, next.auto_accept);
        co_await std::move(set);
    }
    if (next.audio_enabled != previous.audio_enabled) {
        auto set = controller::set_audio_enabled(c->runtime->controller, next.audio_enabled);
        auto done = co_await std::move(set);
        if (!done) co_return done.error_value();
    }
    co_return config_answer(next);
}

// --- the update, relaunch and service commands -----------------------------------------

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

awaitable<Answer> check_update_now_task(std::shared_ptr<CommandContext> c, Args) {
    auto run = check_update_now(c->app.load(), *c->runtime, c->updater);
    auto state = co_await std::move(run);
    if (!state) co_return state.error_value();
    co_return parsed(update_state_json(*state));
}

awaitable<Answer> install_update_now_task(std::shared_ptr<CommandContext> c, Args) {
    auto run = install_update_now(c->app.load(), *c->runtime, c->updater);
    auto done = co_await std::move(run);
    if (!done) co_return done.error_value();
    co_return nlohmann::json(nullptr);
}

awaitable<Answer> service_action_task(std::shared_ptr<CommandContext> c, Args args) {
    ServiceActionTarget target;
    target.controller = c->runtime->controller;
    target.config = c->runtime->config;
    target.control_mode = c->runtime->control_mode;
    target.control_mode_ended = on_control_mode_end(*c->runtime, c->services.local_settings);
    target.emit = [app = c->app.load()](std::string_view event, const nlohmann::json& payload) {
        app->emit(event, payload);
    };
    ServiceCommandSystem system = c->services.service;
    if (!system.install_pylk_binary) system.install_pylk_binary = c->services.install_pylk_binary;
    auto run = service_action(args.string("action"), std::move(target), c->blocking, std::move(system));
    auto reached = co_await std::move(run);
    if (!reached) co_return reached.error_value();
    co_return nlohmann::json(std::string(win_service::service_state_word(*reached)));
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

// Made by at_once (answered inside the dispatch) or task (run on the async runtime), so
// exactly one of the two bodies is set.
struct Command {
    std::string_view name;
    std::span<const Input> inputs;
    AtOnce at_once = nullptr;
    TaskBody task = nullptr;
};

constexpr Command at_once(std::string_view name, std::span<const Input> inputs, AtOnce body) {
    return Command{name, inputs, body, nullptr};
}
constexpr Command task(std::string_view name, std::span<const Input> inputs, TaskBody body) {
    return Command{name, inputs, nullptr, body};
}

// Every name the page may invoke; any other is left to the shell to refuse.
const std::array<Command, 27> command_table{
    task("get_state", only_runtime, get_state_task),
    task("get_config", only_runtime, get_config_task),
    task("save_config", save_config_inputs, save_config_task),
    task("get_logs", only_runtime, get_logs_task),
    task("start_session", start_session_inputs, start_session_task),
    task("stop_session", only_runtime, stop_session_task),
    task("clear_logs", only_runtime, clear_logs_task),
    task("get_chat", only_runtime, get_chat_task),
    task("send_chat", send_chat_inputs, send_chat_task),
    task("mark_chat_read", only_runtime, mark_chat_read_task),
    task("respond_session_request", respond_inputs, respond_session_request_task),
    task("disconnect_viewers", only_runtime, disconnect_viewers_task),
    task("set_read_only", set_read_only_inputs, set_read_only_task),
    task("check_update_now", app_and_runtime, check_update_now_task),
    task("install_update_now", app_and_runtime, install_update_now_task),
    at_once("get_update_state", only_runtime, get_update_state),
    at_once("dismiss_update_notice", app_and_runtime, dismiss_notice),
    task("relaunch_app", app_and_runtime, relaunch_app_task),
    task("relaunch_as_admin", app_and_runtime, relaunch_as_admin_task),
    task("service_action", service_action_inputs, service_action_task),
    at_once("get_service_status", {}, get_service_status),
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

awaitable<common::Result<controller::SessionSnapshot>> service_ipc_request(service_ipc::IpcCommand command) {
    auto ask = from_worker<reply::State>(std::move(command));
    auto state = co_await std::move(ask);
    if (!state) co_return state.error_value();
    co_return std::move(*state->snapshot);
}

std::shared_ptr<CommandContext> make_command_context(AppRuntime runtime, boost::asio::any_io_executor executor,
                                                     boost::asio::any_io_executor blocking, CommandServices services) {
    auto context = std::make_shared<CommandContext>();
    context->runtime = std::move(runtime);
    context->executor = std::move(executor);
    context->blocking = std::move(blocking);
    context->services = std::move(services);
    if (!context->services.set_autostart) context->services.set_autostart = platform::set_autostart;
    if (!context->services.save_user_config) context->services.save_user_config = config::save_user_config;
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
    if (command->task) {
        shell::Invocation taken = std::move(call);
        boost::asio::co_spawn(context->executor, run_task(context, command, std::move(taken)), boost::asio::detached);
        return true;
    }
    auto responder = std::move(call.responder);
    auto args = read_inputs(*context, call, command->inputs);
    if (!args) answer(responder, args.error_value());
    else answer(responder, command->at_once(*context, *args));
    return true;
}

std::function<bool(shell::Invocation&)> make_invoke_handler(std::shared_ptr<CommandContext> context) {
    return [context = std::move(context)](shell::Invocation& call) { return invoke_handler(context, call); };
}

}  // namespace nimbra::app
