#include "win_service/service_process.h"

#include "common/log.h"
#include "platform/service_files.h"
#include "platform/sas.h"
#include "platform/service_dispatcher.h"
#include "win_service/secure_attention.h"
#include "win_service/service_state.h"

#include <fmt/format.h>

#include <thread>

namespace nimbra::win_service {
namespace {

using namespace std::chrono_literals;

constexpr auto pass_interval = 750ms;
constexpr auto worker_end_wait = 3000ms;
constexpr auto stop_worker_wait = 4000ms;
constexpr auto spawn_failure_pause = 3s;
constexpr std::uint32_t pending_wait_hint_ms = 5000;

std::shared_ptr<spdlog::logger> logger() { return common::log::get("nimbra_support"); }

struct Worker {
    std::unique_ptr<platform::ConsoleWorker> process;
    std::string session;
};

void end_worker(std::optional<Worker>& worker, std::chrono::milliseconds wait) {
    worker->process->terminate();
    (void)worker->process->wait_ended(wait);
    worker.reset();
}

void raise_if_allowed(const ServiceProcessSystem& system, const std::string& session) {
    if (!sas_policy_allows_services(system.read_sas_policy())) {
        logger()->warn("SendSAS blocked by Windows SoftwareSASGeneration policy (requires 1 or 3)");
        return;
    }
    auto raised = system.raise_secure_attention(session);
    if (!raised) logger()->warn("{} err={}", raised.error(), raised.cause());
}

void start_worker(std::optional<Worker>& worker, const ServiceProcessSystem& system,
                  const platform::ConsoleSession& session) {
    auto spawned = system.spawn_worker(session);
    if (spawned) {
        worker = Worker{std::move(*spawned), session.id};
        return;
    }
    const auto err = spawned.cause().empty() ? spawned.error() : spawned.error() + ": " + spawned.cause();
    logger()->warn("failed to spawn SYSTEM worker in console session err={} session={}", err, session.id);
    system.sleep(spawn_failure_pause);
}

// One pass of the supervision loop.
void supervise(ServiceProcessState& state, const ServiceProcessSystem& system, std::optional<Worker>& worker) {
    const auto console = system.console_session();
    const bool sas = state.sas_requested.exchange(false);
    if (sas && worker && console) raise_if_allowed(system, console->id);

    if (worker) {
        if (worker->process->has_ended()) {
            end_worker(worker, worker_end_wait);
        } else if (console && worker->session == console->id) {
            (void)state.session_changed.exchange(false);
            return;
        } else if (!console) {
            if (!state.session_changed.exchange(false)) return;
            end_worker(worker, worker_end_wait);
        } else {
            end_worker(worker, worker_end_wait);
        }
    }
    if (console) start_worker(worker, system, *console);
}

}  // namespace

ServiceProcessState& service_process_state() {
    static ServiceProcessState state;
    return state;
}

ServiceProcessSystem real_service_process(platform::WorkerStart worker) {
    return ServiceProcessSystem{
        .register_handler = platform::control_dispatcher_running,
        .report_status = platform::report_service_status,
        .console_session = platform::active_console_session,
        .spawn_worker =
            [worker = std::move(worker)](const platform::ConsoleSession& session) {
                return platform::spawn_console_worker(session, worker);
            },
        .read_sas_policy = [] { return read_sas_policy(); },
        .raise_secure_attention = [](const std::string& session) { return platform::raise_secure_attention(session); },
        .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        .ipc_endpoint = ipc_endpoint_path(),
    };
}

void report_status(ServiceProcessState& state, const ServiceProcessSystem& system, std::uint32_t service_state,
                   std::uint32_t wait_hint_ms) {
    state.current_state.exchange(service_state);
    if (!state.registered.load()) return;
    system.report_status(service_state, wait_hint_ms);
}

void service_control_handler(std::uint32_t control, ServiceProcessState& state, const ServiceProcessSystem& system) {
    switch (control) {
        case platform::control_stop:
        case platform::control_shutdown:
            state.stop_requested.exchange(true);
            report_status(state, system, platform::state_stop_pending, pending_wait_hint_ms);
            break;
        case platform::control_interrogate:
            report_status(state, system, state.current_state.load(), 0);
            break;
        case platform::control_session_change:
            state.session_changed.exchange(true);
            break;
        case service_control_send_sas:
            state.sas_requested.exchange(true);
            break;
        default:
            break;
    }
}

void service_main(ServiceProcessState& state, const ServiceProcessSystem& system) {
    if (!system.register_handler()) return;
    state.registered.exchange(true);
    report_status(state, system, platform::state_start_pending, pending_wait_hint_ms);
    state.stop_requested.exchange(false);
    state.session_changed.exchange(false);
    report_status(state, system, platform::state_running, 0);

    std::optional<Worker> worker;
    for (bool first = true;; first = false) {
        if (!first) system.sleep(pass_interval);
        if (state.stop_requested.load()) break;
        supervise(state, system, worker);
    }

    if (worker) end_worker(worker, stop_worker_wait);
    (void)platform::remove_plain_file(system.ipc_endpoint);
    report_status(state, system, platform::state_stopped, 0);
}

common::Result<void> run_service_dispatcher(const ServiceProcessSystem& system) {
    auto& state = service_process_state();
    const int code = platform::run_control_dispatcher(
        [&] { service_main(state, system); },
        [&](std::uint32_t control) { service_control_handler(control, state, system); }, service_control_send_sas);
    if (code != 0)
        return common::make_error(fmt::format("StartServiceCtrlDispatcherW fehlgeschlagen (Fehler {})", code));
    return {};
}

common::Result<void> run_service_dispatcher() { return run_service_dispatcher(real_service_process()); }

}  // namespace nimbra::win_service
