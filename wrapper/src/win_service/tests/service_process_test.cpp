// The service's main routine and control handler against a scripted console: every pause
// between two passes runs the next step of the script, so each pass sees a known world.
#include "win_service/service_process.h"

#include "platform/service_dispatcher.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::win_service {
namespace {

using namespace std::chrono_literals;

struct World;

class FakeWorker final : public platform::ConsoleWorker {
public:
    FakeWorker(World& world, std::string session, std::uint32_t pid)
        : world_(world), session_(std::move(session)), pid_(pid) {}
    std::uint32_t pid() const override { return pid_; }
    bool has_ended() const override { return ended; }
    void terminate() override;
    bool wait_ended(std::chrono::milliseconds limit) const override;
    bool ended = false;

private:
    World& world_;
    std::string session_;
    std::uint32_t pid_;
};

struct World {
    std::optional<platform::ConsoleSession> console;
    std::optional<std::uint32_t> policy = 1;
    bool spawn_fails = false;
    bool registers = true;
    std::vector<std::string> events;
    FakeWorker* worker = nullptr;  // the last one started
    std::uint32_t next_pid = 100;
    std::vector<std::function<void(World&, ServiceProcessState&)>> script;
    std::size_t step = 0;
    ServiceProcessState state;
    test_support::TempDir dir;

    ServiceProcessSystem system() {
        ServiceProcessSystem s;
        s.register_handler = [this] { return registers; };
        s.report_status = [this](std::uint32_t st, std::uint32_t hint) {
            events.push_back("report " + std::to_string(st) + "/" + std::to_string(hint));
        };
        s.console_session = [this] { return console; };
        s.spawn_worker =
            [this](
                const platform::ConsoleSession& session) -> common::Result<std::unique_ptr<platform::ConsoleWorker>> {
            if (spawn_fails) {
                events.push_back("spawn failed " + session.id);
                return common::make_error("CreateProcessAsUserW failed (2)");
            }
            events.push_back("spawn " + session.id);
            auto w = std::make_unique<FakeWorker>(*this, session.id, next_pid++);
            worker = w.get();
            return std::unique_ptr<platform::ConsoleWorker>(std::move(w));
        };
        s.read_sas_policy = [this] { return policy; };
        s.raise_secure_attention = [this](const std::string& session) -> common::Result<void> {
            events.push_back("sas " + session);
            return {};
        };
        s.sleep = [this](std::chrono::milliseconds d) {
            events.push_back("sleep " + std::to_string(d.count()));
            if (d != 750ms) return;
            if (step < script.size()) script[step++](*this, state);
            else state.stop_requested = true;
        };
        s.ipc_endpoint = dir / "ipc.json";
        return s;
    }

    std::vector<std::string> run() {
        std::ofstream(dir / "ipc.json") << "{}";
        service_main(state, system());
        return events;
    }
};

void FakeWorker::terminate() {
    world_.events.push_back("terminate " + session_);
    ended = true;
}
bool FakeWorker::wait_ended(std::chrono::milliseconds limit) const {
    world_.events.push_back("wait " + std::to_string(limit.count()));
    return ended;
}

platform::ConsoleSession session(std::string id) { return {std::move(id), 1000, ":" + std::to_string(id.size())}; }

using Events = std::vector<std::string>;

TEST(ServiceMain, ReportsStartsOneWorkerKeepsItAndEndsItAtStop) {
    World w;
    w.console = session("c1");
    w.script = {[](World&, ServiceProcessState&) {}};  // one quiet pass
    auto events = w.run();
    EXPECT_EQ(events, (Events{"report 2/5000", "report 4/0", "spawn c1", "sleep 750", "sleep 750", "terminate c1",
                              "wait 4000", "report 1/0"}));
    EXPECT_FALSE(std::filesystem::exists(w.dir / "ipc.json"));
    EXPECT_EQ(w.state.current_state.load(), platform::state_stopped);
}

TEST(ServiceMain, AnEndedWorkerIsReplacedInTheSamePassAndASwitchedSessionGetsANewOne) {
    World w;
    w.console = session("c1");
    w.script = {
        [](World& world, ServiceProcessState&) { world.worker->ended = true; },
        [](World& world, ServiceProcessState&) { world.console = session("c2"); },
    };
    auto events = w.run();
    EXPECT_EQ(events, (Events{"report 2/5000", "report 4/0", "spawn c1", "sleep 750", "terminate c1", "wait 3000",
                              "spawn c1", "sleep 750", "terminate c1", "wait 3000", "spawn c2", "sleep 750",
                              "terminate c2", "wait 4000", "report 1/0"}));
}

TEST(ServiceMain, WithoutAConsoleTheWorkerStaysUntilASessionChangeIsReported) {
    World w;
    w.console = session("c1");
    w.script = {
        [](World& world, ServiceProcessState&) { world.console.reset(); },
        [](World&, ServiceProcessState&) {},
        [](World&, ServiceProcessState& state) { state.session_changed = true; },
        [](World&, ServiceProcessState&) {},
    };
    auto events = w.run();
    EXPECT_EQ(events, (Events{"report 2/5000", "report 4/0", "spawn c1", "sleep 750", "sleep 750", "sleep 750",
                              "terminate c1", "wait 3000", "sleep 750", "sleep 750", "report 1/0"}));
}

TEST(ServiceMain, ASessionChangeWhileTheWorkerRunsInTheConsoleIsTakenWithoutEffect) {
    World w;
    w.console = session("c1");
    w.script = {[](World&, ServiceProcessState& state) { state.session_changed = true; }};
    auto events = w.run();
    EXPECT_FALSE(w.state.session_changed.load());
    EXPECT_EQ(std::count(events.begin(), events.end(), "spawn c1"), 1);
}

TEST(ServiceMain, SecureAttentionOnlyWithWorkerConsoleAndPolicyOneOrThree) {
    struct Case {
        std::optional<std::uint32_t> policy;
        bool worker_and_console;
        bool raised;
    };
    const std::vector<Case> cases{
        {1, true, true},  {3, true, true}, {2, true, false}, {0, true, false}, {std::nullopt, true, false},
        {1, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.policy.value_or(99)) + (c.worker_and_console ? " with worker" : " no console"));
        World w;
        w.policy = c.policy;
        w.console = session("c7");
        const bool keep = c.worker_and_console;
        w.script = {[keep](World& world, ServiceProcessState& state) {
                        state.sas_requested = true;
                        if (!keep) world.console.reset();
                    },
                    [](World&, ServiceProcessState&) {}};
        auto events = w.run();
        EXPECT_EQ(std::count(events.begin(), events.end(), "sas c7"), c.raised ? 1 : 0);
        EXPECT_FALSE(w.state.sas_requested.load()) << "the request is taken, raised or dropped";
    }
}

TEST(ServiceMain, AFailedSpawnPausesThreeSecondsAndIsRetriedNextPass) {
    World w;
    w.console = session("c1");
    w.spawn_fails = true;
    w.script = {[](World& world, ServiceProcessState&) { world.spawn_fails = false; }};
    auto events = w.run();
    EXPECT_EQ(events, (Events{"report 2/5000", "report 4/0", "spawn failed c1", "sleep 3000", "sleep 750", "spawn c1",
                              "sleep 750", "terminate c1", "wait 4000", "report 1/0"}));
}

TEST(ServiceMain, NoConsoleNoWorkerAndAFailedRegistrationReportsNothing) {
    World none;
    none.script = {[](World&, ServiceProcessState&) {}};
    EXPECT_EQ(none.run(), (Events{"report 2/5000", "report 4/0", "sleep 750", "sleep 750", "report 1/0"}));

    World unregistered;
    unregistered.console = session("c1");
    unregistered.registers = false;
    EXPECT_EQ(unregistered.run(), Events{});
    EXPECT_TRUE(std::filesystem::exists(unregistered.dir / "ipc.json"));
}

TEST(ServiceControlHandler, SetsFlagsAndReportsOnlyStopAndInterrogate) {
    World w;
    auto system = w.system();
    service_control_handler(platform::control_stop, w.state, system);
    EXPECT_TRUE(w.state.stop_requested.load());
    EXPECT_EQ(w.events, Events{}) << "nothing is reported before registration";
    EXPECT_EQ(w.state.current_state.load(), platform::state_stop_pending);

    w.state.registered = true;
    w.state.current_state = platform::state_running;
    service_control_handler(platform::control_interrogate, w.state, system);
    service_control_handler(platform::control_session_change, w.state, system);
    service_control_handler(128, w.state, system);
    service_control_handler(200, w.state, system);
    service_control_handler(platform::control_shutdown, w.state, system);
    EXPECT_TRUE(w.state.session_changed.load());
    EXPECT_TRUE(w.state.sas_requested.load());
    EXPECT_EQ(w.events, (Events{"report 4/0", "report 3/5000"}));
}

TEST(ServiceDispatcher, OutsideTheServiceManagerItFailsWith1063) {
    test_support::ScopedEnv outside({{"NOTIFY_SOCKET", std::nullopt}, {"INVOCATION_ID", std::nullopt}});
    World w;
    auto ran = run_service_dispatcher(w.system());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "StartServiceCtrlDispatcherW fehlgeschlagen (Fehler 1063)");
}

}  // namespace
}  // namespace nimbra::win_service
