// The service worker's body on a real controller (pylk stand-in, scripted tunnel, real IPC
// on loopback) and its update loop on a manual clock.
#include "app/service_worker.h"

#include "app/runtime.h"
#include "controller/session.h"
#include "service_ipc/client.h"
#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/temp_dir.h"
#include "support/test_tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace nimbra::app {
namespace {

using namespace std::chrono_literals;
using async::ManualClock;
using boost::asio::awaitable;
using controller::SessionController;
using test_support::eventually;

awaitable<void> real_sleep(std::chrono::milliseconds period) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
}

controller::ControllerEnvironment test_environment() {
    controller::ControllerEnvironment environment;
    environment.is_elevated = [] { return true; };
    environment.enumerate_displays = [] {
        return std::vector<controller::DisplayInfo>{{1, 0, "screen-0", 1280, 1024, 0, 0, true}};
    };
    return environment;
}

// --- the update loop ------------------------------------------------------------------

// Records each update; the first one can be held until the test lets it go.
class RecordingUpdater {
public:
    ServiceUpdater updater() {
        return [this](std::optional<std::filesystem::path> pylk_bin, SessionController) -> awaitable<void> {
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(pylk_bin);
            }
            calls_.fetch_add(1);
            while (hold_.load()) {
                auto pause = real_sleep(1ms);
                co_await std::move(pause);
            }
            if (throw_.load()) throw std::runtime_error("update blew up");
        };
    }
    int calls() const { return calls_.load(); }
    std::vector<std::optional<std::filesystem::path>> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::atomic<bool> hold_{false};
    std::atomic<bool> throw_{false};

private:
    std::atomic<int> calls_{0};
    std::mutex mutex_;
    std::vector<std::optional<std::filesystem::path>> paths_;
};

class UpdateLoop : public testing::Test {
protected:
    UpdateLoop() {
        ManualClock::reset(std::chrono::system_clock::time_point(1'700'000'000s));
        auto channel = controller::make_update_trigger_channel();
        controller_.set_update_trigger(std::move(channel.first));
        triggers_.emplace(std::move(channel.second));
    }
    ~UpdateLoop() override {
        // The loop ends once no sender is left.
        controller_.set_update_trigger(controller::make_update_trigger_channel().first);
        if (loop_.valid()) {
            EXPECT_EQ(loop_.wait_for(60s), std::future_status::ready);
        }
    }

    void start() {
        UpdateLoopSeams seams;
        seams.load_service_config = [this] {
            std::lock_guard lock(mutex_);
            return config_;
        };
        seams.install_service_update = updater_.updater();
        loop_ = runtime_.spawn(
            run_service_update_loop<async::ManualClocks>("/bin/pylk-1.exe", std::move(*triggers_), controller_, seams));
    }
    // The loop runs (its clock start is fixed) once it has served a trigger.
    void start_and_sync() {
        start();
        ASSERT_TRUE(controller_.trigger_update());
        ASSERT_TRUE(eventually([&] { return updater_.calls() == 1; }));
    }
    void set_auto_update(bool on) {
        std::lock_guard lock(mutex_);
        config_.auto_update = on;
    }
    // No further update within a little real time.
    void expect_calls_stay(int n) {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(updater_.calls(), n);
    }

    test_support::AsyncRuntime runtime_;
    SessionController controller_ = controller::new_controller("wss://relay.invalid", true, test_environment());
    std::optional<async::Receiver<controller::Unit>> triggers_;
    std::mutex mutex_;
    config::ClientConfig config_;
    RecordingUpdater updater_;
    std::future<void> loop_;
};

TEST_F(UpdateLoop, TheFirstTickIsTakenWithoutACheckAndTheNextComeEvery1800s) {
    start_and_sync();
    ManualClock::advance_to(1799s);
    expect_calls_stay(1);
    ManualClock::advance_to(1800s);
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 2; }));
    ManualClock::advance_to(3599s);
    expect_calls_stay(2);
    ManualClock::advance_to(3600s);
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 3; }));
    // Each update gets the loop's copy of the unpacked server.
    for (const auto& path : updater_.paths()) EXPECT_EQ(path, std::filesystem::path("/bin/pylk-1.exe"));
}

TEST_F(UpdateLoop, AutoUpdateOffSkipsTicksButNotTriggersAndIsReadAnewAtEachTick) {
    set_auto_update(false);
    start_and_sync();  // a trigger runs whatever auto_update says
    ManualClock::advance_to(1800s);
    expect_calls_stay(1);
    ManualClock::advance_to(3600s);
    expect_calls_stay(1);
    set_auto_update(true);
    ManualClock::advance_to(5400s);
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 2; }));
}

TEST_F(UpdateLoop, ATickWhileASupporterIsConnectedDoesNothing) {
    start_and_sync();
    controller::set_active_viewers(controller_.state_tx, 1);
    ManualClock::advance_to(1800s);
    expect_calls_stay(1);
    // A trigger still runs with a supporter connected.
    ASSERT_TRUE(controller_.trigger_update());
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 2; }));
    controller::set_active_viewers(controller_.state_tx, 0);
    ManualClock::advance_to(3600s);
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 3; }));
}

TEST_F(UpdateLoop, TriggersQueuedBeforeTheLoopRunsAreServedAndAFifthIsDropped) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(controller_.trigger_update());
    EXPECT_FALSE(controller_.trigger_update());
    start();
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 4; }));
    expect_calls_stay(4);
}

TEST_F(UpdateLoop, TicksMissedDuringAnUpdateComeOnePerPassAndTriggersWait) {
    updater_.hold_ = true;
    start_and_sync();
    // Three ticks fall due and two triggers arrive while the first update runs.
    ManualClock::advance_to(3 * 1800s + 1s);
    EXPECT_TRUE(controller_.trigger_update());
    EXPECT_TRUE(controller_.trigger_update());
    expect_calls_stay(1);
    updater_.hold_ = false;
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 6; }));
    expect_calls_stay(6);
    // The next tick is the fourth period's end, not a full period after the burst.
    ManualClock::advance_to(4 * 1800s);
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 7; }));
}

TEST_F(UpdateLoop, AnUpdateThatThrowsLeavesTheLoopRunning) {
    updater_.throw_ = true;
    start_and_sync();
    ASSERT_TRUE(controller_.trigger_update());
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 2; }));
    ManualClock::advance_to(1800s);
    ASSERT_TRUE(eventually([&] { return updater_.calls() == 3; }));
}

TEST(UnbuiltServiceUpdater, FailsLikeAFailedCheck) {
    test_support::AsyncRuntime runtime;
    auto c = controller::new_controller("wss://relay.invalid", true, test_environment());
    runtime.run(unbuilt_service_updater()(std::nullopt, c));
    auto logs = c.get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, controller::LogLevel::warn);
    EXPECT_EQ(logs[0].summary, "Dienst-Update-Pr\u00fcfung fehlgeschlagen");
    EXPECT_EQ(logs[0].detail, std::optional<std::string>("install_service_update is not part of this build"));
}

TEST(WorkerRelayUrl, ABlankOrMissingRelayGivesTheResolvedOne) {
    const auto resolve = [] { return std::string("wss://resolved.example/tunnel"); };
    struct Case {
        std::optional<std::string> stored;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, "wss://resolved.example/tunnel"},
        {"", "wss://resolved.example/tunnel"},
        {"   ", "wss://resolved.example/tunnel"},
        {"\t\n", "wss://resolved.example/tunnel"},
        {" wss://stored.example ", " wss://stored.example "},  // used as written
    };
    for (const auto& c : cases) {
        config::ClientConfig config;
        config.relay_url = c.stored;
        EXPECT_EQ(worker_relay_url(config, resolve), c.expected) << c.stored.value_or("(none)");
    }
}

// --- the worker's body ----------------------------------------------------------------

class ServiceWorker : public testing::Test {
protected:
    ServiceWorker() {
        auto created = Runtime::create();
        if (!created) throw std::runtime_error(created.error());
        runtime_ = std::move(*created);
        system_.load_service_config = [this] { return stored_; };
        system_.resolve_relay_url = [] { return std::string("wss://resolved.example/tunnel"); };
        system_.install_pylk_binary = [] { return std::optional<std::filesystem::path>(PYLK_STAND_IN); };
        system_.new_controller = [this](std::string relay_url, bool read_only) {
            auto c = controller::new_controller(std::move(relay_url), read_only, test_environment());
            auto& hooks = *c.hooks;
            hooks.time_scale = 0.05;
            hooks.readiness_timeout = 60s;
            hooks.is_local_system = [] { return true; };
            hooks.host_name = [] { return std::optional<std::string>("pc-7"); };
            hooks.device_id = [] { return std::string("dev-42"); };
            hooks.user_name = [] { return std::string(); };
            hooks.run_tunnel = stopping_probe(tunnel_.hook());
            {
                std::lock_guard lock(mutex_);
                controller_ = c;
                first_snapshot_ = c.snapshot();
            }
            return c;
        };
        system_.ipc_settings = [this] { return service_ipc::IpcServerSettings{endpoint(), std::nullopt}; };
        system_.install_service_update = [this](std::optional<std::filesystem::path>,
                                                SessionController) -> awaitable<void> {
            updates_.fetch_add(1);
            co_return;
        };
        system_.wait_for_stop = [this]() -> awaitable<void> {
            serving_ = true;
            while (!stop_requested_.load()) {
                auto pause = real_sleep(2ms);
                co_await std::move(pause);
            }
        };
    }
    ~ServiceWorker() override { runtime_->stop(); }

    std::filesystem::path endpoint() const { return dir_.path() / "nimbra-support" / "ipc.json"; }

    // The tunnel, and once the session is told to stop, one IPC request while it stops.
    controller::RunTunnel stopping_probe(controller::RunTunnel inner) {
        return [this, inner](
                   controller::TunnelConfig config, async::WatchReceiver<controller::StopReason> stop,
                   std::optional<controller::SnapshotSender> state,
                   std::optional<async::Receiver<controller::ControlMsg>> control) -> awaitable<common::Result<void>> {
            auto run = inner(std::move(config), std::move(stop), std::move(state), std::move(control));
            auto result = co_await std::move(run);
            if (stop_requested_.load()) {
                endpoint_while_stopping_ = std::filesystem::exists(endpoint());
                auto ask = service_ipc::ipc_call(endpoint(), service_ipc::cmd::GetState{});
                auto reply = co_await std::move(ask);
                answered_while_stopping_ = reply && std::holds_alternative<service_ipc::reply::State>(*reply);
            }
            co_return result;
        };
    }

    std::future<common::Result<void>> start() {
        return boost::asio::co_spawn(runtime_->context(), run_service_worker(system_), boost::asio::use_future);
    }
    common::Result<service_ipc::IpcReply> call(service_ipc::IpcCommand command) {
        test_support::AsyncRuntime caller(1);
        auto reply = caller.run(
            [](std::filesystem::path file,
               service_ipc::IpcCommand c) -> awaitable<std::optional<common::Result<service_ipc::IpcReply>>> {
                auto ask = service_ipc::ipc_call(std::move(file), std::move(c));
                auto r = co_await std::move(ask);
                co_return std::optional(std::move(r));
            }(endpoint(), std::move(command)));
        return std::move(*reply);
    }
    SessionController controller() {
        std::lock_guard lock(mutex_);
        return *controller_;
    }

    test_support::TempDir dir_;
    std::unique_ptr<Runtime> runtime_;
    test_support::TestTunnel tunnel_;
    ServiceWorkerSystem system_;
    config::ClientConfig stored_;
    std::mutex mutex_;
    std::optional<SessionController> controller_;
    controller::SessionSnapshot first_snapshot_;
    std::atomic<int> updates_{0};
    std::atomic<bool> serving_{false}, stop_requested_{false};
    std::atomic<bool> endpoint_while_stopping_{false}, answered_while_stopping_{false};
};

TEST_F(ServiceWorker, ServesTheSessionOverIpcAndStopsItBeforeTheEndpointGoes) {
    stored_.relay_url = "   ";
    auto worker = start();
    ASSERT_TRUE(eventually([&] { return serving_.load(); }));

    // Read-only by default, the resolved relay, in the controller's first snapshot and the session.
    EXPECT_TRUE(first_snapshot_.read_only);
    EXPECT_EQ(first_snapshot_.relay_url, "wss://resolved.example/tunnel");
    ASSERT_EQ(tunnel_.sessions(), 1);
    EXPECT_EQ(tunnel_.seen()->relay_url, "wss://resolved.example/tunnel");
    EXPECT_EQ(tunnel_.read_only(), std::optional<bool>(true));
    auto state = call(service_ipc::cmd::GetState{});
    ASSERT_TRUE(state && std::holds_alternative<service_ipc::reply::State>(*state));
    const auto& snapshot = *std::get<service_ipc::reply::State>(*state).snapshot;
    EXPECT_TRUE(snapshot.read_only);
    EXPECT_EQ(snapshot.relay_url, "wss://resolved.example/tunnel");
    EXPECT_NE(snapshot.phase, controller::SessionPhase::stopped);

    // The first entry of the log, then the update loop serving a trigger over IPC.
    auto logs = controller().get_logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().summary, "Windows SYSTEM-Dienst gestartet (v0.5.2)");
    EXPECT_EQ(logs.back().level, controller::LogLevel::info);
    auto trigger = call(service_ipc::cmd::TriggerUpdate{});
    ASSERT_TRUE(trigger && std::holds_alternative<service_ipc::reply::State>(*trigger));
    ASSERT_TRUE(eventually([&] { return updates_.load() == 1; }));

    stop_requested_ = true;
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    auto ended = worker.get();
    EXPECT_TRUE(ended) << ended.error();
    EXPECT_TRUE(endpoint_while_stopping_.load());
    EXPECT_TRUE(answered_while_stopping_.load());
    EXPECT_FALSE(std::filesystem::exists(endpoint()));
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
    EXPECT_EQ(controller().snapshot().phase, controller::SessionPhase::stopped);
}

TEST_F(ServiceWorker, AStoredRelayIsUsedAsWrittenAndAllowedControlIsNotReadOnly) {
    stored_.relay_url = "wss://stored.example/tunnel";
    stored_.default_allow_control = true;
    stored_.auto_accept = true;
    stored_.audio_enabled = false;
    auto worker = start();
    ASSERT_TRUE(eventually([&] { return serving_.load(); }));
    EXPECT_FALSE(first_snapshot_.read_only);
    EXPECT_EQ(tunnel_.seen()->relay_url, "wss://stored.example/tunnel");
    auto snapshot = controller().snapshot();
    EXPECT_FALSE(snapshot.read_only);
    EXPECT_TRUE(snapshot.auto_accept);
    EXPECT_FALSE(snapshot.audio_enabled);
    stop_requested_ = true;
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(worker.get());
}

TEST_F(ServiceWorker, AFailedSessionStartLeavesTheEndpointServing) {
    system_.install_pylk_binary = [this] { return std::optional<std::filesystem::path>(dir_.path() / "no-such-pylk"); };
    auto worker = start();
    ASSERT_TRUE(eventually([&] { return serving_.load(); }));
    EXPECT_EQ(tunnel_.sessions(), 0);
    auto state = call(service_ipc::cmd::GetState{});
    ASSERT_TRUE(state && std::holds_alternative<service_ipc::reply::State>(*state));
    EXPECT_EQ(std::get<service_ipc::reply::State>(*state).snapshot->phase, controller::SessionPhase::error);
    stop_requested_ = true;
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(worker.get());
    EXPECT_FALSE(std::filesystem::exists(endpoint()));
}

TEST_F(ServiceWorker, AnEndpointThatCannotBeOfferedEndsTheWorkerBeforeAnySession) {
    // The data folder's place is taken by a file.
    std::ofstream(dir_.path() / "nimbra-support") << "not a folder";
    auto worker = start();
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    auto ended = worker.get();
    EXPECT_FALSE(ended);
    EXPECT_FALSE(serving_.load());
    EXPECT_EQ(tunnel_.sessions(), 0);
    EXPECT_EQ(controller().snapshot().phase, controller::SessionPhase::idle);
}

}  // namespace
}  // namespace nimbra::app
