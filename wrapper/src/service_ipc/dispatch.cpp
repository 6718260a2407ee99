#include "service_ipc/dispatch.h"

#include "common/result.h"
#include "common/text.h"
#include "config/config.h"
#include "controller/records.h"
#include "controller/session.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nimbra::service_ipc {
namespace {

using boost::asio::awaitable;
using controller::SessionController;

// Whom a command acts on.
struct Target {
    SessionController controller;
    std::optional<std::filesystem::path> pylk_bin;
};

// A `state` reply with the snapshot that the operation returns, or an `error` reply with its
// failure.
awaitable<IpcReply> state_or_error(awaitable<common::Result<SessionSnapshot>> operation) {
    auto result = co_await std::move(operation);
    if (!result) co_return error_reply(result.error());
    co_return state_reply(std::move(result).value());
}

awaitable<IpcReply> carry_out(const Target& t, cmd::GetState) { co_return state_reply(t.controller.snapshot()); }

awaitable<IpcReply> carry_out(const Target&, cmd::GetConfig) { co_return reply::Config{config::load_service_config()}; }

awaitable<IpcReply> carry_out(const Target& t, cmd::GetLogs) { co_return reply::Logs{t.controller.get_logs()}; }

awaitable<IpcReply> carry_out(const Target& t, cmd::ClearLogs) {
    t.controller.clear_logs();
    co_return state_reply(t.controller.snapshot());
}

awaitable<IpcReply> carry_out(const Target& t, cmd::SetReadOnly op) {
    auto operation = controller::set_read_only(t.controller, op.read_only);
    auto reply = co_await state_or_error(std::move(operation));
    co_return reply;
}

awaitable<IpcReply> carry_out(const Target& t, cmd::SetAutoAccept op) {
    auto operation = controller::set_auto_accept(t.controller, op.auto_accept);
    auto snapshot = co_await std::move(operation);
    co_return state_reply(std::move(snapshot));
}

awaitable<IpcReply> carry_out(const Target& t, cmd::SetAudioEnabled op) {
    auto operation = controller::set_audio_enabled(t.controller, op.audio_enabled);
    auto reply = co_await state_or_error(std::move(operation));
    co_return reply;
}

awaitable<IpcReply> carry_out(const Target& t, cmd::RespondSessionRequest op) {
    auto operation = controller::respond_session_request(t.controller, std::move(op.request_id), op.accepted);
    auto snapshot = co_await std::move(operation);
    co_return state_reply(std::move(snapshot));
}

awaitable<IpcReply> carry_out(const Target& t, cmd::DisconnectViewers) {
    auto operation = controller::disconnect_viewers(t.controller);
    auto snapshot = co_await std::move(operation);
    co_return state_reply(std::move(snapshot));
}

// Stored first; a new relay address then restarts the session on it, anything else only
// follows the two switches the running session has. The reply echoes what was received.
awaitable<IpcReply> carry_out(const Target& t, cmd::SaveServiceConfig op) {
    const config::ClientConfig& config = op.config;
    if (auto saved = config::save_service_config(config); !saved) co_return error_reply(saved.error());
    const SessionSnapshot snapshot = t.controller.snapshot();
    const std::string_view trimmed =
        config.relay_url ? common::trim_unicode_space(*config.relay_url) : std::string_view();
    if (!trimmed.empty() && trimmed != snapshot.relay_url) {
        controller::SessionStartOptions options;
        options.relay_url = std::string(trimmed);
        options.file_transfers = "upload,download";
        options.pylk_bin = t.pylk_bin;
        options.read_only = snapshot.read_only;
        options.auto_accept = config.auto_accept;
        options.audio_enabled = config.audio_enabled;
        auto start = controller::start_session(t.controller, std::move(options));
        auto started = co_await std::move(start);
        if (!started) co_return error_reply(started.error());
    } else {
        auto accept = controller::set_auto_accept(t.controller, config.auto_accept);
        co_await std::move(accept);
        auto audio = controller::set_audio_enabled(t.controller, config.audio_enabled);
        auto switched = co_await std::move(audio);
        if (!switched) co_return error_reply(switched.error());
    }
    co_return reply::Config{std::move(op.config)};
}

awaitable<IpcReply> carry_out(const Target& t, cmd::TriggerUpdate) {
    // A trigger that cannot be queued would never run: the window must not show it as under
    // way.
    if (!t.controller.trigger_update()) co_return error_reply("Update-Anfrage konnte nicht angenommen werden");
    co_return state_reply(t.controller.snapshot());
}

awaitable<IpcReply> carry_out(const Target& t, cmd::GetChat) { co_return reply::Chat{t.controller.get_chat()}; }

// The whole list afterwards, not the one message: the page replaces its view with it.
awaitable<IpcReply> carry_out(const Target& t, cmd::SendChat op) {
    auto operation = controller::send_chat(t.controller, std::move(op.text));
    auto sent = co_await std::move(operation);
    if (!sent) co_return error_reply(sent.error());
    co_return reply::Chat{t.controller.get_chat()};
}

awaitable<IpcReply> carry_out(const Target& t, cmd::MarkChatRead) {
    t.controller.mark_chat_read();
    co_return state_reply(t.controller.snapshot());
}

}  // namespace

awaitable<IpcReply> run_ipc_command(IpcCommand command, SessionController controller,
                                    std::optional<std::filesystem::path> pylk_bin) {
    const Target target{std::move(controller), std::move(pylk_bin)};
    auto carried = std::visit([&target](auto& op) { return carry_out(target, std::move(op)); }, command);
    auto reply = co_await std::move(carried);
    co_return reply;
}

}  // namespace nimbra::service_ipc
