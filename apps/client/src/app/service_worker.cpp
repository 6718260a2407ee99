#include "app/service_worker.h"

#include "app/relay.h"
#include "app/log.h"
#include "async/task.h"
#include "common/text.h"
#include "controller/session.h"
#include "nimbra/version.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <csignal>
#include <utility>

namespace nimbra::app {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using controller::SessionController;

awaitable<void> wait_for_ctrl_c() {
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor);
    boost::system::error_code error;
    // A handler that cannot be installed counts as Ctrl+C: the worker then stops at once.
    signals.add(SIGINT, error);
    if (!error) signals.add(SIGTERM, error);
    if (error) {
        logger()->warn("service worker cannot wait for Ctrl+C err={}", error.message());
        co_return;
    }
    auto wait = signals.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_await std::move(wait);
}

// Runs one update and ignores what it did: it leaves its own entries in the log.
awaitable<void> run_update(const UpdateLoopSeams& seams, const std::optional<std::filesystem::path>& pylk_bin,
                           const SessionController& controller) {
    try {
        auto update = seams.install_service_update(pylk_bin, controller);
        co_await std::move(update);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        logger()->warn("service update ended with an exception err={}", e.what());
    } catch (const std::exception& e) {
        logger()->warn("service update ended with an exception err={}", e.what());
    }
}

}  // namespace

ServiceUpdater unbuilt_service_updater() {
    return [](std::optional<std::filesystem::path>, SessionController controller) -> awaitable<void> {
        controller.push_log(controller::LogLevel::warn, "Dienst-Update-Pr\u00fcfung fehlgeschlagen",
                            "install_service_update is not part of this build");
        co_return;
    };
}

template <class Clocks>
awaitable<void> run_service_update_loop(std::optional<std::filesystem::path> pylk_bin,
                                        async::Receiver<controller::Unit> triggers, SessionController controller,
                                        UpdateLoopSeams seams) {
    using namespace asio::experimental::awaitable_operators;
    using Duration = typename Clocks::Timer::duration;
    const auto period = std::chrono::duration_cast<Duration>(service_update_period);
    auto executor = co_await asio::this_coro::executor;
    typename Clocks::Timer timer(executor);
    // The first tick falls due at once and is taken without a check.
    auto next_tick = Clocks::now() + period;
    for (;;) {
        timer.expires_at(next_tick);
        auto trigger = triggers.recv();
        auto tick = timer.async_wait(asio::use_awaitable);
        auto race = std::move(trigger) || std::move(tick);
        auto which = co_await std::move(race);
        if (which.index() == 0) {
            // Every sender gone: the controller is gone, and with it any reason to check.
            if (!std::get<0>(which)) co_return;
            auto update = run_update(seams, pylk_bin, controller);
            co_await std::move(update);
            continue;
        }
        // A tick is taken only here: one that loses a race falls due again in the next
        // pass, and ticks missed during a long update follow one per pass.
        next_tick += period;
        config::ClientConfig config = seams.load_service_config();
        if (config.auto_update && controller.snapshot().active_viewers == 0) {
            auto update = run_update(seams, pylk_bin, controller);
            co_await std::move(update);
        }
    }
}

template awaitable<void> run_service_update_loop<async::RealClocks>(std::optional<std::filesystem::path>,
                                                                    async::Receiver<controller::Unit>,
                                                                    SessionController, UpdateLoopSeams);
template awaitable<void> run_service_update_loop<async::ManualClocks>(std::optional<std::filesystem::path>,
                                                                      async::Receiver<controller::Unit>,
                                                                      SessionController, UpdateLoopSeams);

ServiceWorkerSystem real_service_worker_system() {
    ServiceWorkerSystem system;
    system.load_service_config = [] { return config::load_service_config(); };
    system.resolve_relay_url = [] { return resolve_relay_url(); };
    system.install_pylk_binary = [] { return std::optional<std::filesystem::path>(); };
    system.new_controller = [](std::string relay_url, bool read_only) {
        return controller::new_controller(std::move(relay_url), read_only);
    };
    system.ipc_settings = [] { return service_ipc::default_ipc_server_settings(); };
    system.install_service_update = unbuilt_service_updater();
    system.wait_for_stop = wait_for_ctrl_c;
    return system;
}

std::string worker_relay_url(const config::ClientConfig& config, const std::function<std::string()>& resolve) {
    if (config.relay_url && !common::trim_unicode_space(*config.relay_url).empty()) return *config.relay_url;
    return resolve();
}

awaitable<common::Result<void>> run_service_worker(ServiceWorkerSystem system) {
    auto executor = co_await asio::this_coro::executor;

    // 1-2: the stored settings and the relay (as written when one is stored).
    const config::ClientConfig config = system.load_service_config();
    const std::string relay_url = worker_relay_url(config, system.resolve_relay_url);
    const bool read_only = !config.default_allow_control;
    // 3: before any task exists.
    const std::optional<std::filesystem::path> pylk_bin = system.install_pylk_binary();
    // 4-5: triggers queue up (four at most) from here on, though nothing reads them yet.
    SessionController controller = system.new_controller(relay_url, read_only);
    auto trigger_channel = controller::make_update_trigger_channel();
    controller.set_update_trigger(std::move(trigger_channel.first));
    // 6
    controller.push_log(controller::LogLevel::info,
                        fmt::format("Windows SYSTEM-Dienst gestartet (v{})", nimbra::version_text()));
    // 7: without its endpoint the worker is of no use to the window; the service starts
    // a new one on its next pass.
    auto server = service_ipc::start_ipc_server(executor, controller, pylk_bin, system.ipc_settings());
    if (!server) co_return server.error_value();
    service_ipc::IpcServerGuard guard = std::move(*server);

    // 8
    controller::SessionStartOptions options;
    options.relay_url = relay_url;
    options.file_transfers = "upload,download";
    options.pylk_bin = pylk_bin;
    options.read_only = read_only;
    options.auto_accept = config.auto_accept;
    options.audio_enabled = config.audio_enabled;
    auto start = controller::start_session(controller, std::move(options));
    auto started = co_await std::move(start);
    if (!started) logger()->warn("service worker initial session start failed err={}", started.error());

    // 9: on a strand of its own; nothing waits for it.
    UpdateLoopSeams loop_seams;
    loop_seams.load_service_config = system.load_service_config;
    loop_seams.install_service_update = system.install_service_update;
    auto update_loop = async::TaskHandle::spawn(
        executor, run_service_update_loop<async::RealClocks>(pylk_bin, std::move(trigger_channel.second), controller,
                                                             std::move(loop_seams)));

    // 10
    try {
        auto stop = system.wait_for_stop();
        co_await std::move(stop);
    } catch (const std::exception& e) {
        logger()->warn("service worker wait for Ctrl+C failed err={}", e.what());
    }

    // The endpoint keeps answering while the session stops, and goes only after it.
    controller.clear_chat();
    auto stop_session = controller::stop_session(controller, controller::StopReason::final_stop);
    co_await std::move(stop_session);
    service_ipc::close_ipc_endpoint(guard);
    // The runtime would end the loop a moment later; ended here, its wait on the trigger
    // queue (which the controller still holds) is released rather than left behind.
    update_loop.abort();
    auto ended = update_loop.wait_for(std::chrono::seconds(5));
    co_await std::move(ended);
    co_return common::Result<void>{};
}

}  // namespace nimbra::app
