// The built Nimbra-Support run as a user runs it from a shell.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

struct Run {
    int code = -1;
    std::string out, err;
};

Run run(std::vector<std::string> args, Env env) {
    for (const char* name : {"NIMBRA_LOG", "NO_COLOR", "PYLK_SUPPORT_RELAY"})
        env.try_emplace(name, std::nullopt);
    test_support::Process p({NIMBRA_SUPPORT, std::move(args), std::move(env)});
    auto code = p.wait_exit(std::chrono::seconds(60));
    Run r;
    r.code = code.value_or(-1);
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

TEST(NimbraSupportBinary, EachModeWithoutItsOperationExits1WithItsEventOnStandardOutput) {
    const std::vector<std::pair<std::string, std::string>> modes{
        {"--service", "SCM service exited with error err=run_service_dispatcher is not part of this build"},
        {"--install-service", "failed to install Windows service err=install_service is not part of this build"},
        {"--uninstall-service", "failed to uninstall Windows service err=uninstall_service is not part of this build"},
        {"--start-service", "failed to start Windows service err=start_service is not part of this build"},
        {"--stop-service", "failed to stop Windows service err=stop_service is not part of this build"},
        {"--restart-service", "failed to restart Windows service err=restart_service is not part of this build"},
    };
    for (const auto& [option, event] : modes) {
        SCOPED_TRACE(option);
        auto r = run({"--device-id", "device-0123456789abcdef", option}, {{"NO_COLOR", "1"}});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find(" error nimbra_support: " + event + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// The worker needs its endpoint before anything else runs: without it the process ends with
// the mode's event and code 1, and starts no session.
TEST(NimbraSupportBinary, AWorkerWhoseEndpointCannotBeWrittenExits1) {
    test_support::TempDir dir;
    const auto blocked = dir.path() / "not-a-folder";
    std::ofstream(blocked) << "x";
    auto r = run({"--service-worker"}, {{"NO_COLOR", "1"}, {"ProgramData", blocked.string()}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(" error nimbra_support: service worker exited with error err=Konnte Ordner " +
                         (blocked / "nimbra-support").string() + " nicht anlegen\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("initial session"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(blocked.parent_path() / "nimbra-support"));
    EXPECT_EQ(r.err, "");
}

TEST(NimbraSupportBinary, TheWindowWithoutADisplayCannotBeBuiltAndExits101WithOneLine) {
    auto window = run({}, {{"NO_COLOR", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(window.code, 101);
    EXPECT_EQ(window.err, "error building Nimbra Support application: cannot open the display for the window\n");
}

TEST(NimbraSupportBinary, ColourUnlessNoColorIsSetAndNotEmpty) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, true}, {"", true}, {"1", false}, {"no", false}};
    for (const auto& [no_color, coloured] : cases) {
        SCOPED_TRACE(no_color.value_or("(unset)"));
        auto r = run({"--stop-service"}, {{"NO_COLOR", no_color}});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("failed to stop Windows service"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, coloured) << r.out;
    }
}

TEST(NimbraSupportBinary, TheFilterComesFromNimbraLog) {
    const std::string debug_line = "the clean-up after an update is not part of this build";
    const std::string error_line = "failed to stop Windows service";
    struct Case {
        std::optional<std::string> filter;
        bool debug, error;
    };
    const std::vector<Case> cases{
        {std::nullopt, false, true},
        {"debug", true, true},
        {"nimbra_support=debug", true, true},
        {"off", false, false},
        {"error", false, true},
        {"\xff\xfe", false, true},  // not text: info
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.value_or("(unset)"));
        auto r = run({"--stop-service"}, {{"NO_COLOR", "1"}, {"NIMBRA_LOG", c.filter}});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out.find(debug_line) != std::string::npos, c.debug) << r.out;
        EXPECT_EQ(r.out.find(error_line) != std::string::npos, c.error) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
