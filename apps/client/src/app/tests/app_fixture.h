// An application state around a real controller whose sessions run the pylk stand-in and
// the scripted test tunnel, the command context over it with recorded system services,
// and a multi-threaded runtime like the window's.
#pragma once

#include "app/app_runtime.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "app/tests/recording_shell.h"
#include "async/task.h"
#include "controller/session.h"
#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/test_tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace nimbra::app::test {

// Polls a condition until it holds, with a generous deadline.
using test_support::eventually;

// What the command services were asked.
struct ServiceCalls {
    std::mutex mutex;
    std::vector<std::filesystem::path> started;
    struct Elevated {
        std::string relay_url, device_id;
        bool read_only;
    };
    std::vector<Elevated> elevated;
};

class AppFixture : public testing::Test {
protected:
    AppFixture() {
        controller::ControllerEnvironment environment;
        environment.is_elevated = [] { return false; };
        environment.enumerate_displays = [] {
            return std::vector<controller::DisplayInfo>{{1, 0, "screen-0", 1280, 1024, 0, 0, true}};
        };
        auto controller = controller::new_controller("wss://relay.invalid", false, environment);
        auto& hooks = *controller.hooks;
        hooks.time_scale = 0.05;
        hooks.readiness_timeout = std::chrono::seconds(60);
        hooks.is_local_system = [] { return false; };
        hooks.host_name = [] { return std::optional<std::string>("pc-7"); };
        hooks.device_id = [] { return std::string("dev-42"); };
        hooks.user_name = [] { return std::string(); };
        hooks.run_tunnel = tunnel_.hook();
        StartupPlan plan;
        plan.relay_url = "wss://relay.invalid";
        runtime_ = make_app_runtime(plan, controller);

        auto created = Runtime::create();
        if (!created) throw std::runtime_error(created.error());
        async_ = std::move(*created);

        context_ = make_command_context(runtime_, async_->context().get_executor(), blocking_.get_executor());
        context_->services.current_executable = [] {
            return common::Result<std::filesystem::path>("/opt/nimbra/Nimbra-Support");
        };
        context_->services.start_detached = [this](const std::filesystem::path& program) -> common::Result<void> {
            std::lock_guard lock(calls_.mutex);
            calls_.started.push_back(program);
            return {};
        };
        context_->services.device_id = [] { return std::string("device-0123456789abcdef"); };
        context_->services.install_pylk_binary = [] { return std::optional<std::filesystem::path>(PYLK_STAND_IN); };
        context_->app = &shell_;
    }

    // The runtime's threads end before a derived fixture's members go (a service folder and
    // its environment, files): the threads may still read them.
    void TearDown() override { shut_down(); }
    ~AppFixture() override { shut_down(); }

    // Ends the session and the runtime's threads (the context stays until the fixture goes).
    void shut_down() {
        if (shut_down_) return;
        shut_down_ = true;
        // Long-running tasks end before the runtime and the controller they wait on.
        for (auto& task : tasks_) task.abort();
        for (auto& task : tasks_) EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
        auto stop = boost::asio::co_spawn(async_->context(), controller::stop_session_final(runtime_.controller),
                                          boost::asio::use_future);
        stop.wait_for(std::chrono::seconds(60));
        async_->stop();
        blocking_.join();
    }

    // Starts a session as the page would have it run, read-only or not.
    void start_session(bool read_only, std::string relay_url = "wss://relay.invalid/support") {
        controller::SessionStartOptions options;
        options.relay_url = std::move(relay_url);
        options.pylk_bin = PYLK_STAND_IN;
        options.read_only = read_only;
        options.auto_accept = true;
        options.audio_enabled = false;
        auto failure = boost::asio::co_spawn(
                           async_->context(),
                           [](controller::SessionController c,
                              controller::SessionStartOptions o) -> boost::asio::awaitable<std::string> {
                               auto start = controller::start_session(std::move(c), std::move(o));
                               auto started = co_await std::move(start);
                               co_return started ? std::string() : started.error();
                           }(runtime_.controller, options),
                           boost::asio::use_future)
                           .get();
        ASSERT_EQ(failure, "");
    }

    bool session_running() {
        return boost::asio::co_spawn(
                   async_->context(),
                   [](controller::SessionController c) -> boost::asio::awaitable<bool> {
                       auto guard = co_await c.session->lock();
                       co_return guard->has_value();
                   }(runtime_.controller),
                   boost::asio::use_future)
            .get();
    }

    // Invokes and waits for the answer: (ok, value).
    std::pair<bool, nlohmann::json> call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        Answer answer;
        auto invocation = test::invocation(std::move(name), std::move(args), answer);
        EXPECT_TRUE(invoke_handler(context_, invocation));
        auto result = answer.wait();
        if (!result) {
            ADD_FAILURE() << "no answer";
            return {false, nullptr};
        }
        return *result;
    }

    // Runs a long-running task on the runtime until the fixture ends.
    void spawn(boost::asio::awaitable<void> task) {
        tasks_.push_back(async::TaskHandle::spawn(async_->context().get_executor(), std::move(task)));
    }

    test_support::TestTunnel tunnel_;
    AppRuntime runtime_;
    std::unique_ptr<Runtime> async_;
    boost::asio::thread_pool blocking_{2};
    RecordingShell shell_;
    ServiceCalls calls_;
    std::shared_ptr<CommandContext> context_;
    std::vector<async::TaskHandle> tasks_;
    bool shut_down_ = false;
};

}  // namespace nimbra::app::test
