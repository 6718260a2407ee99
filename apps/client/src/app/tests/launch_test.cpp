#include "app/launch.h"

#include "app/relay.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::app {
namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

using Args = std::vector<std::string>;

// Operations that write down what was called, in order.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    common::Result<void> result;  // what each mode operation returns
    std::optional<config::ClientConfig> installed;
    std::thread::id worker_thread;

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    Operations operations(Args args) {
        args.insert(args.begin(), "Nimbra-Support");
        Operations o;
        o.arguments = [this, args] {
            note("scan");
            return args;
        };
        o.cleanup_old_binaries = [this] { note("cleanup_old_binaries"); };
        o.set_device_id_override = [this](std::string_view id) { note("set_device_id_override " + std::string(id)); };
        o.load_user_config = [this] {
            note("load_user_config");
            config::ClientConfig c;
            c.relay_url = "wss://from-file";
            c.autostart = true;
            return c;
        };
        o.run_window = [this](const CliOptions&) {
            note("window");
            return 0;
        };
        auto mode = [this](std::string name) {
            return [this, name] {
                note(name);
                return result;
            };
        };
        o.run_service_dispatcher = mode("run_service_dispatcher");
        o.run_service_worker = [this]() -> boost::asio::awaitable<common::Result<void>> {
            note("run_service_worker");
            worker_thread = std::this_thread::get_id();
            co_return result;
        };
        o.install_service = [this](const config::ClientConfig& c) {
            note("install_service");
            installed = c;
            return result;
        };
        o.uninstall_service = mode("uninstall_service");
        o.start_service = mode("start_service");
        o.stop_service = mode("stop_service");
        o.restart_service = mode("restart_service");
        return o;
    }
};

struct ModeCase {
    std::string option;
    std::string operation;
    std::string failure;
};

const std::vector<ModeCase> mode_cases{
    {"", "window", ""},
    {"--service", "run_service_dispatcher", "SCM service exited with error"},
    {"--service-worker", "run_service_worker", "service worker exited with error"},
    {"--install-service", "install_service", "failed to install Windows service"},
    {"--uninstall-service", "uninstall_service", "failed to uninstall Windows service"},
    {"--start-service", "start_service", "failed to start Windows service"},
    {"--stop-service", "stop_service", "failed to stop Windows service"},
    {"--restart-service", "restart_service", "failed to restart Windows service"},
};

TEST(RunMain, CleanUpBeforeTheScanAndTheOverrideBeforeEveryMode) {
    test_support::ScopedEnv env(Vars{{"NIMBRA_LOG", "off"}});
    for (const auto& c : mode_cases) {
        SCOPED_TRACE(c.option);
        Recorder r;
        Args args{"--device-id", "  device-0123456789abcdef "};
        if (!c.option.empty()) args.push_back(c.option);
        EXPECT_EQ(run_main(r.operations(args)), 0);
        std::vector<std::string> expected{"cleanup_old_binaries", "scan",
                                          "set_device_id_override   device-0123456789abcdef "};
        if (c.operation == "install_service") expected.push_back("load_user_config");
        expected.push_back(c.operation);
        EXPECT_EQ(r.calls, expected);
    }
}

TEST(RunMain, NoOverrideWithoutADeviceId) {
    test_support::ScopedEnv env(Vars{{"NIMBRA_LOG", "off"}});
    Recorder r;
    EXPECT_EQ(run_main(r.operations({"--device-id", "   ", "--stop-service"})), 0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"cleanup_old_binaries", "scan", "stop_service"}));
}

// Neither the usage text nor a refused command line runs a mode or applies an override.
TEST(RunMain, HelpAndARefusedCommandLineRunNoMode) {
    test_support::ScopedEnv env(Vars{{"NIMBRA_LOG", "off"}});
    struct Case {
        Args args;
        int code;
        std::string out_has, err;
    };
    const std::vector<Case> cases{
        {{"--device-id", "device-0123456789abcdef", "--install-service", "--help"}, 0, "Usage: Nimbra-Support", ""},
        {{"--device-id", "device-0123456789abcdef", "--relay=wss://r"},
         2,
         "",
         "Nimbra-Support: \"--relay=wss://r\" is not understood: write the value as the next argument, \"--relay "
         "wss://r\". See Nimbra-Support --help.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Recorder r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = run_main(r.operations(c.args));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code);
        EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(r.calls, (std::vector<std::string>{"cleanup_old_binaries", "scan"}));
    }
}

TEST(Dispatch, AFailureIsOneErrorEventWithItsErrAndExitCode1) {
    test_support::ScopedEnv env(Vars{{"NIMBRA_LOG", "info"}, {"NO_COLOR", "1"}});
    install_log();
    for (const auto& c : mode_cases) {
        if (c.failure.empty()) continue;
        SCOPED_TRACE(c.option);
        Recorder r;
        r.result = common::make_error("Zugriff verweigert (Fehler 5)", "os error 5");
        testing::internal::CaptureStdout();
        int code = dispatch(scan_command_line(Args{"Nimbra-Support", c.option}), r.operations({}));
        std::string out = testing::internal::GetCapturedStdout();
        // Lines end in "\r\n" on Windows.
        std::erase(out, '\r');
        EXPECT_EQ(code, 1);
        EXPECT_NE(out.find("error nimbra_support: " + c.failure + " err=Zugriff verweigert (Fehler 5)\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("os error 5"), std::string::npos) << "the error shows its message only";
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(Dispatch, AnOperationThisBuildLacksFailsAndSaysSo) {
    test_support::ScopedEnv env(Vars{{"NIMBRA_LOG", "info"}, {"NO_COLOR", "1"}});
    install_log();
    for (const auto& c : mode_cases) {
        SCOPED_TRACE(c.option);
        testing::internal::CaptureStdout();
        int code = dispatch(scan_command_line(Args{"Nimbra-Support", c.option}), Operations{});
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 1);
        std::string event = c.failure.empty() ? "the window application is not part of this build"
                                              : c.failure + " err=" + c.operation + " is not part of this build";
        EXPECT_NE(out.find(event), std::string::npos) << out;
    }
}

TEST(Dispatch, TheWorkerRunsOnTheRuntimeAndTheOneShotModesOnTheCallingThread) {
    test_support::ScopedEnv env(Vars{{"NIMBRA_LOG", "off"}});
    Recorder r;
    EXPECT_EQ(dispatch(scan_command_line(Args{"x", "--service-worker"}), r.operations({})), 0);
    EXPECT_NE(r.worker_thread, std::thread::id{});
    EXPECT_NE(r.worker_thread, std::this_thread::get_id());

    Operations o;
    std::thread::id one_shot;
    o.stop_service = [&] {
        one_shot = std::this_thread::get_id();
        return common::Result<void>{};
    };
    EXPECT_EQ(dispatch(scan_command_line(Args{"x", "--stop-service"}), o), 0);
    EXPECT_EQ(one_shot, std::this_thread::get_id());

    // An exception that escapes the worker is its failure, not the end of the process.
    o.run_service_worker = []() -> boost::asio::awaitable<common::Result<void>> {
        throw std::runtime_error("worker broke");
        co_return common::Result<void>{};
    };
    EXPECT_EQ(dispatch(scan_command_line(Args{"x", "--service-worker"}), o), 1);
}

TEST(Dispatch, InstallStoresTheConfigurationBuiltFromFileAndCommandLine) {
    test_support::ScopedEnv env(Vars{{"NIMBRA_LOG", "off"}, {"PYLK_SUPPORT_RELAY", std::nullopt}});
    Recorder r;
    EXPECT_EQ(dispatch(scan_command_line(Args{"x", "--install-service", "--no-audio"}), r.operations({})), 0);
    ASSERT_TRUE(r.installed);
    EXPECT_EQ(r.installed->relay_url, "wss://from-file");
    EXPECT_FALSE(r.installed->audio_enabled);
    EXPECT_FALSE(r.installed->autostart);
}

}  // namespace
}  // namespace nimbra::app
