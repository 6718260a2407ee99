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
#include "win_service/service_state.h"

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

Answer get_service_status(CommandContext& c, const Args&) {
    return nlohmann::json(std::string(win_service::service_state_word(c.services.service.service_state())));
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

// --- the session, configuration, chat and viewer commands ------------------------------

Answer snapshot_answer(const controller::SessionSnapshot& snapshot) {
    auto body = controller::snapshot_json_body(snapshot);
    if (!body) return body.error_value();
    return parsed(*body);
}

nlohmann::json config_answer(const config::ClientConfig& config) {
    return parsed(config::client_config_json_body(config));
}

nlohmann::json logs_answer(const std::vector<controller::LogEntry>& entries) {
    std::string out;
    json::Writer writer(out);
    controller::write_log_entries(writer, entries);
    return parsed(out);
}

nlohmann::json chat_answer(const std::vector<controller::ChatMessage>& messages) {
    auto list = nlohmann::json::array();
    for (const auto& m : messages)
        list.push_back({{"id", m.id}, {"sender_role", m.sender_role}, {"sender_name", m.sender_name},
                        {"text", m.text}, {"ts_ms", m.ts_ms}});
    return list;
}

common::Error unexpected_reply(const service_ipc::IpcReply& reply) {
    return common::make_error(fmt::format("Unerwartete Service-Antwort: {}", service_ipc::describe_ipc_reply(reply)));
}

// One call to the service's worker; the endpoint file is looked up anew each time.
awaitable<common::Result<service_ipc::IpcReply>> ask_worker(service_ipc::IpcCommand command) {
    auto endpoint = win_service::ipc_endpoint_path();
    auto call = service_ipc::ipc_call(std::move(endpoint), std::move(command));
    auto reply = co_await std::move(call);
    co_return reply;
}

// The reply's payload of kind `Kind`, the worker's refusal, or the unexpected reply named.
template <class Kind>
common::Result<Kind> expect_reply(common::Result<service_ipc::IpcReply> reply) {
    if (!reply) return reply.error_value();
    if (auto* kind = std::get_if<Kind>(&*reply)) return std::move(*kind);
    if (auto* refused = std::get_if<service_ipc::reply::Error>(&*reply)) return common::make_error(refused->message);
    return unexpected_reply(*reply);
}

awaitable<Answer> worker_snapshot(service_ipc::IpcCommand command) {
    auto request = service_ipc_request(std::move(command));
    auto snapshot = co_await std::move(request);
    if (!snapshot) co_return snapshot.error_value();
    co_return snapshot_answer(*snapshot);
}

awaitable<Answer> get_state_task(std::shared_ptr<CommandContext> c, Args) {
    if (c->runtime->control_mode->load()) {
        auto request = service_ipc_request(service_ipc::cmd::GetState{});
        auto snapshot = co_await std::move(request);
        // While the worker cannot be reached the window shows its own state.
        if (snapshot) co_return snapshot_answer(*snapshot);
    }
    co_return snapshot_answer(c->runtime->controller.snapshot());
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
        auto ask = ask_worker(service_ipc::cmd::GetConfig{});
        auto reply = co_await std::move(ask);
        auto stored = expect_reply<service_ipc::reply::Config>(std::move(reply));
        if (stored) co_return keep_worker_config(*c->runtime, mode, std::move(stored->config));
    }
    co_return config_answer(c->runtime->config->read());
}

awaitable<Answer> get_logs_task(std::shared_ptr<CommandContext> c, Args) {
    if (c->runtime->control_mode->load()) {
        auto ask = ask_worker(service_ipc::cmd::GetLogs{});
        auto reply = co_await std::move(ask);
        auto logs = expect_reply<service_ipc::reply::Logs>(std::move(reply));
        if (logs) co_return logs_answer(logs->entries);
    }
    co_return logs_answer(c->runtime->controller.get_logs());
}

awaitable<Answer> save_config_task(std::shared_ptr<CommandContext> c, Args args) {
    config::ClientConfig next = *args.next;
    const ControlMode::Taken mode = c->runtime->control_mode->take();
    if (mode.on) {
        auto ask = ask_worker(service_ipc::cmd::SaveServiceConfig{next});
        auto reply = co_await std::move(ask);
        auto stored = expect_reply<service_ipc::reply::Config>(std::move(reply));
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

awaitable<Answer> start_session_task(std::shared_ptr<CommandContext> c, Args args) {
    if (c->runtime->control_mode->load()) {
        auto state = worker_snapshot(service_ipc::cmd::GetState{});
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
        auto state = worker_snapshot(service_ipc::cmd::GetState{});
        auto answer = co_await std::move(state);
        co_return answer;
    }
    c->runtime->controller.clear_chat();
    auto stop = controller::stop_session(c->runtime->controller, controller::StopReason::final_stop);
    co_await std::move(stop);
    co_return snapshot_answer(c->runtime->controller.snapshot());
}

// The five commands that answer a snapshot: `ask` builds the worker's command in control
// mode, `local` runs on the window's own controller otherwise.
using AskWorker = service_ipc::IpcCommand (*)(const Args&);
using LocalWork = awaitable<Answer> (*)(controller::SessionController, const Args&);

template <AskWorker ask, LocalWork local>
awaitable<Answer> snapshot_task(std::shared_ptr<CommandContext> c, Args args) {
    if (c->runtime->control_mode->load()) {
        auto state = worker_snapshot(ask(args));
        auto answer = co_await std::move(state);
        co_return answer;
    }
    auto work = local(c->runtime->controller, args);
    auto answer = co_await std::move(work);
    co_return answer;
}

awaitable<Answer> respond_request_local(controller::SessionController controller, const Args& args) {
    auto respond = controller::respond_session_request(std::move(controller), args.string("requestId"),
                                                       args.boolean("accepted"));
    auto snapshot = co_await std::move(respond);
    co_return snapshot_answer(snapshot);
}

awaitable<Answer> disconnect_viewers_local(controller::SessionController controller, const Args&) {
    auto disconnect = controller::disconnect_viewers(std::move(controller));
    auto snapshot = co_await std::move(disconnect);
    co_return snapshot_answer(snapshot);
}

awaitable<Answer> set_read_only_local(controller::SessionController controller, const Args& args) {
    auto set = controller::set_read_only(std::move(controller), args.boolean("readOnly"));
    auto snapshot = co_await std::move(set);
    if (!snapshot) co_return snapshot.error_value();
    co_return snapshot_answer(*snapshot);
}

awaitable<Answer> clear_logs_local(controller::SessionController controller, const Args&) {
    controller.clear_logs();
    co_return snapshot_answer(controller.snapshot());
}

awaitable<Answer> mark_chat_read_local(controller::SessionController controller, const Args&) {
    controller.mark_chat_read();
    co_return snapshot_answer(controller.snapshot());
}

service_ipc::IpcCommand ask_respond_request(const Args& args) {
    return service_ipc::cmd::RespondSessionRequest{args.string("requestId"), args.boolean("accepted")};
}
service_ipc::IpcCommand ask_disconnect_viewers(const Args&) { return service_ipc::cmd::DisconnectViewers{}; }
service_ipc::IpcCommand ask_set_read_only(const Args& args) {
    return service_ipc::cmd::SetReadOnly{args.boolean("readOnly")};
}
service_ipc::IpcCommand ask_clear_logs(const Args&) { return service_ipc::cmd::ClearLogs{}; }
service_ipc::IpcCommand ask_mark_chat_read(const Args&) { return service_ipc::cmd::MarkChatRead{}; }

awaitable<Answer> worker_chat(service_ipc::IpcCommand command) {
    auto ask = ask_worker(std::move(command));
    auto reply = co_await std::move(ask);
    auto chat = expect_reply<service_ipc::reply::Chat>(std::move(reply));
    if (!chat) co_return chat.error_value();
    co_return chat_answer(chat->messages);
}

awaitable<Answer> get_chat_task(std::shared_ptr<CommandContext> c, Args) {
    if (c->runtime->control_mode->load()) {
        auto chat = worker_chat(service_ipc::cmd::GetChat{});
        auto answer = co_await std::move(chat);
        co_return answer;
    }
    co_return chat_answer(c->runtime->controller.get_chat());
}

awaitable<Answer> send_chat_task(std::shared_ptr<CommandContext> c, Args args) {
    std::string text = args.string("text");
    if (c->runtime->control_mode->load()) {
        auto chat = worker_chat(service_ipc::cmd::SendChat{std::move(text)});
        auto answer = co_await std::move(chat);
        co_return answer;
    }
    auto send = controller::send_chat(c->runtime->controller, std::move(text));
    auto sent = co_await std::move(send);
    if (!sent) co_return sent.error_value();
    // The whole list, so that the page can replace its view with it.
    co_return chat_answer(c->runtime->controller.get_chat());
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
    task("get_state", only_runtime, get_state_task),
    task("get_config", only_runtime, get_config_task),
    task("save_config", save_config_inputs, save_config_task),
    task("get_logs", only_runtime, get_logs_task),
    task("start_session", start_session_inputs, start_session_task),
    task("stop_session", only_runtime, stop_session_task),
    task("clear_logs", only_runtime, snapshot_task<ask_clear_logs, clear_logs_local>),
    task("get_chat", only_runtime, get_chat_task),
    task("send_chat", send_chat_inputs, send_chat_task),
    task("mark_chat_read", only_runtime, snapshot_task<ask_mark_chat_read, mark_chat_read_local>),
    task("respond_session_request", respond_inputs, snapshot_task<ask_respond_request, respond_request_local>),
    task("disconnect_viewers", only_runtime, snapshot_task<ask_disconnect_viewers, disconnect_viewers_local>),
    task("set_read_only", set_read_only_inputs, snapshot_task<ask_set_read_only, set_read_only_local>),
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

awaitable<common::Result<controller::SessionSnapshot>> service_ipc_request(service_ipc::IpcCommand command) {
    auto ask = ask_worker(std::move(command));
    auto reply = co_await std::move(ask);
    auto state = expect_reply<service_ipc::reply::State>(std::move(reply));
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
