#include "app/relaunch.h"

#include "app/service_commands.h"
#include "controller/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>

namespace nimbra::app {
namespace {

using boost::asio::awaitable;
using controller::SessionController;
using controller::SessionSnapshot;
using controller::StopReason;

awaitable<bool> session_running(const SessionController& controller) {
    auto guard = co_await controller.session->lock();
    co_return guard->has_value();
}

}  // namespace

awaitable<common::Result<void>> relaunch_app(std::shared_ptr<CommandContext> context) {
    AppRuntime& runtime = *context->runtime;
    std::optional<SessionSnapshot> stopped_session;
    if (!runtime.control_mode->load()) {
        auto check = session_running(runtime.controller);
        bool running = co_await std::move(check);
        SessionSnapshot before = runtime.controller.snapshot();
        auto stop = controller::stop_session(runtime.controller, StopReason::hand_over);
        co_await std::move(stop);
        if (running) stopped_session = std::move(before);
    }

    auto path = context->services.current_executable();
    common::Result<void> started =
        path ? context->services.start_detached(*path)
             : common::Result<void>(common::make_error(fmt::format("Programmpfad nicht gefunden: {}", path.error())));
    if (path && !started) started = common::make_error(fmt::format("Neustart fehlgeschlagen: {}", started.error()));
    if (!started) {
        if (stopped_session) {
            auto restart = restart_stopped_session(runtime.controller, std::move(*stopped_session),
                                                   context->services.install_pylk_binary);
            co_await std::move(restart);
        }
        co_return started;
    }

    runtime.exit_requested->exchange(true);
    context->app.load()->request_exit(0);
    co_return common::Result<void>{};
}

awaitable<common::Result<void>> relaunch_as_admin(std::shared_ptr<CommandContext> context) {
    AppRuntime& runtime = *context->runtime;
    SessionSnapshot snapshot = runtime.controller.snapshot();
    std::string device_id = context->services.device_id ? context->services.device_id() : std::string();
    auto restart = context->services.restart_as_admin;

    common::Result<void> outcome;
    try {
        auto blocking = boost::asio::co_spawn(
            context->blocking,
            [restart, relay_url = snapshot.relay_url, device_id,
             read_only = snapshot.read_only]() -> awaitable<common::Result<void>> {
                if (!restart) co_return common::make_error("restart_as_admin is not part of this build");
                co_return restart(relay_url, device_id, read_only);
            },
            boost::asio::use_awaitable);
        outcome = co_await std::move(blocking);
    } catch (const std::exception& e) {
        outcome = common::make_error(fmt::format("Interner Fehler beim Neustart: {}", e.what()));
    }
    if (!outcome) co_return outcome;

    runtime.exit_requested->exchange(true);
    auto stop = controller::stop_session(runtime.controller, StopReason::hand_over);
    co_await std::move(stop);
    context->app.load()->request_exit(0);
    co_return common::Result<void>{};
}

}  // namespace nimbra::app
