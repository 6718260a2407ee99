// The built Nimbra-Support run as a user runs it from a shell.
#include "support/build_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
    for (const char* name : {"NIMBRA_LOG", "NO_COLOR", "PYLK_SUPPORT_RELAY"}) env.try_emplace(name, std::nullopt);
    test_support::Process p({NIMBRA_SUPPORT, std::move(args), std::move(env)});
    auto code = p.wait_exit(std::chrono::seconds(60));
    Run r;
    r.code = code.value_or(-1);
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

Run run_as(std::vector<std::string> args, Env env, bool as_nobody) {
    if (!as_nobody || ::geteuid() != 0) return run(std::move(args), std::move(env));
    std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups", NIMBRA_SUPPORT};
    full.insert(full.end(), args.begin(), args.end());
    for (const char* name : {"NIMBRA_LOG", "NO_COLOR", "PYLK_SUPPORT_RELAY"}) env.try_emplace(name, std::nullopt);
    test_support::Process p({"/usr/bin/setpriv", std::move(full), std::move(env)});
    auto code = p.wait_exit(std::chrono::seconds(60));
    return {code.value_or(-1), p.stdout_text(), p.stderr_text()};
}

// Each mode fails with its one event on standard output and exit code 1. None of them may
// reach the machine's own service manager: the bus is one that does not exist, and the modes
// that write files run as an ordinary user, which they refuse before writing anything. The
// service modes against a real manager run in tests/support/service-sandbox.
TEST(NimbraSupportBinary, EachModeThatFailsExits1WithItsEventOnStandardOutput) {
    struct Case {
        std::string option, event;
        bool as_nobody = false;
    };
    const std::vector<Case> modes{
        {"--service", "SCM service exited with error err=StartServiceCtrlDispatcherW fehlgeschlagen (Fehler 1063)"},
        {"--install-service",
         "failed to install Windows service err=Administrator-Rechte erforderlich, um den Windows-Dienst zu "
         "installieren.",
         true},
        {"--uninstall-service",
         "failed to uninstall Windows service err=Administrator-Rechte erforderlich, um den Dienst zu deinstallieren.",
         true},
        {"--start-service", "failed to start Windows service err=Service Control Manager konnte nicht geöffnet werden"},
        {"--stop-service", "failed to stop Windows service err=Service Control Manager konnte nicht geöffnet werden"},
        {"--restart-service",
         "failed to restart Windows service err=Service Control Manager konnte nicht geöffnet werden"},
    };
    for (const auto& c : modes) {
        SCOPED_TRACE(c.option);
        auto r = run_as({"--device-id", "device-0123456789abcdef", c.option},
                        {{"NO_COLOR", "1"},
                         {"NOTIFY_SOCKET", std::nullopt},
                         {"INVOCATION_ID", std::nullopt},
                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbra-test-bus"}},
                        c.as_nobody);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find(" error nimbra_support: " + c.event + "\n"), std::string::npos) << r.out;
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
    const Env no_display{{"NO_COLOR", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    auto window = run({}, no_display);
    EXPECT_EQ(window.code, 101);
    EXPECT_EQ(window.err, "error building Nimbra Support application: cannot open the display for the window\n");
    // A code the usage explains.
    const auto help = run({"--help"}, no_display);
    EXPECT_NE(help.out.find("\n" + std::to_string(window.code) + " the window could not be built"), std::string::npos)
        << help.out;
}

// Both answer before the window is built, so without a display too.
TEST(NimbraSupportBinary, HelpPrintsTheUsageAndAJoinedValueIsRefusedWithoutADisplay) {
    const Env no_display{{"NO_COLOR", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    auto help = run({"--help"}, no_display);
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: Nimbra-Support [OPTION]...\n")) << help.out;
    EXPECT_NE(help.out.find("--relay URL"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    auto joined = run({"--relay=wss://relay.example"}, no_display);
    EXPECT_EQ(joined.code, 2);
    EXPECT_EQ(joined.out, "");
    EXPECT_EQ(
        joined.err,
        "Nimbra-Support: \"--relay=wss://relay.example\" is not understood: write the value as the next argument, "
        "\"--relay wss://relay.example\". See Nimbra-Support --help.\n");
}

TEST(NimbraSupportBinary, ColourUnlessNoColorIsSetAndNotEmpty) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, true}, {"", true}, {"1", false}, {"no", false}};
    for (const auto& [no_color, coloured] : cases) {
        SCOPED_TRACE(no_color.value_or("(unset)"));
        auto r = run({"--service"}, {{"NO_COLOR", no_color}, {"NOTIFY_SOCKET", std::nullopt}});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("SCM service exited with error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, coloured) << r.out;
    }
}

TEST(NimbraSupportBinary, TheFilterComesFromNimbraLog) {
    const std::string error_line = "SCM service exited with error";
    struct Case {
        std::optional<std::string> filter;
        bool error;
    };
    const std::vector<Case> cases{
        {std::nullopt, true},
        {"debug", true},
        {"error", true},
        {"nimbra_support=error", true},
        {"nimbra_support=off", false},
        {"debug,nimbra_support=off", false},
        {"off", false},
        {"\xff\xfe", true},  // not text: info
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.value_or("(unset)"));
        auto r = run({"--service"}, {{"NO_COLOR", "1"}, {"NIMBRA_LOG", c.filter}, {"NOTIFY_SOCKET", std::nullopt}});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out.find(error_line) != std::string::npos, c.error) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// Every start clears what an earlier update left: the backups beside the program and the
// update folders older than ten minutes; newer folders and unrelated files stay.
TEST(NimbraSupportBinary, EachStartRemovesTheLeftoversOfAnEarlierUpdate) {
    namespace fs = std::filesystem;
    test_support::TempDir install, temp;
    const fs::path program = install.path() / "Nimbra-Support";
    std::error_code linked;
    fs::create_hard_link(NIMBRA_SUPPORT, program, linked);
    if (linked) fs::copy_file(NIMBRA_SUPPORT, program);
    for (const char* name : {"Nimbra-Support.old", "Nimbra-Support.new", "pylk.exe.old", "pylk.exe", "notes.old"})
        std::ofstream(install.path() / name) << "x";
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [name, age] : std::vector<std::pair<std::string, int>>{
             {"nimbra-update-0.6.0-1", 601}, {"nimbra-update-0.6.0-2", 60}, {"NIMBRA-UPDATE-0.6.0-3", 601}}) {
        fs::create_directories(temp.path() / name / "extracted");
        fs::last_write_time(temp.path() / name, now - std::chrono::seconds(age));
    }

    // The service mode started from a shell ends at once, after the clean-up.
    test_support::Process p({program.string(),
                             {"--service"},
                             {{"NO_COLOR", "1"},
                              {"TMPDIR", temp.path().string()},
                              {"NIMBRA_LOG", std::nullopt},
                              {"NOTIFY_SOCKET", std::nullopt}}});
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 1);
    std::vector<std::string> left;
    for (const auto& root : {install.path(), temp.path()})
        for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"NIMBRA-UPDATE-0.6.0-3", "Nimbra-Support", "nimbra-update-0.6.0-2",
                                              "notes.old", "pylk.exe"}));
}

}  // namespace
