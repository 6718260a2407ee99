// The elevated relaunches: the argument vectors through a recording launcher, the
// outcomes through pkexec stand-ins started for real, and the Windows parameter texts.
#include "win_service/elevated_relaunch.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace nimbra::win_service;
using nimbra::platform::ElevatedStart;
using nimbra::platform::ElevationOutcome;
using Kind = ElevationOutcome::Kind;

const fs::path exe = "/opt/Nimbra Support/Nimbra-Support.exe";

struct Recorder {
    std::vector<ElevatedStart> starts;
    ElevationOutcome answer{Kind::started, 0, 0};
    std::map<std::string, std::string> env{{"DISPLAY", ":7"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}};
    bool has_executable = true;

    ElevationSystem system() {
        return ElevationSystem{
            .own_executable = [this] { return has_executable ? std::optional(exe) : std::nullopt; },
            .pkexec = "/usr/bin/pkexec",
            .launch =
                [this](const ElevatedStart& start) {
                    starts.push_back(start);
                    return answer;
                },
            .env = [this](std::string_view name) -> std::optional<std::string> {
                auto it = env.find(std::string(name));
                return it == env.end() ? std::nullopt : std::optional(it->second);
            },
        };
    }
};

using Argv = std::vector<std::string>;

TEST(ElevatedRelaunch, EachArgumentReachesTheNewProcessAsItStands) {
    struct Case {
        std::string option;
        Argv args;
    };
    const Case cases[] = {
        {"--install-service", {"--relay", "wss://relay.example/a b/ws", "--auto-accept"}},
        {"--stop-service", {}},
        {"--install-service", {"a\"b", "", "C:\\Program Files\\", "--relay=x", "\t"}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        ASSERT_TRUE(relaunch_elevated(c.option, c.args, rec.system()));
        ASSERT_EQ(rec.starts.size(), 1u);
        Argv expected{"/usr/bin/pkexec", exe.string(), c.option};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(rec.starts[0].argv, expected);
        EXPECT_EQ(rec.starts[0].program, exe);
        EXPECT_FALSE(rec.starts[0].working_folder);
    }
}

TEST(ElevatedRelaunch, TheAdministratorWindowGetsTheSessionsDisplayAndItsOptions) {
    struct Case {
        std::string relay;
        bool read_only;
        std::string device_id;
        std::map<std::string, std::string> env;
        Argv env_args;
    };
    const Case cases[] = {
        {"wss://relay.example/ws?x=\"y z\"",
         true,
         "ID-1",
         {{"DISPLAY", ":7"}, {"XAUTHORITY", "/home/u/.Xauthority"}},
         {"DISPLAY=:7", "XAUTHORITY=/home/u/.Xauthority"}},
        {"wss://relay.example/ws",
         false,
         "a\"b",
         {{"DISPLAY", ":0"}, {"XAUTHORITY", "/x"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}},
         {"DISPLAY=:0", "XAUTHORITY=/x", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}},
        {"", false, "", {}, {}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        rec.env = c.env;
        ASSERT_TRUE(restart_as_admin(c.relay, c.read_only, c.device_id, rec.system()));
        ASSERT_EQ(rec.starts.size(), 1u);
        Argv expected{"/usr/bin/pkexec", "/usr/bin/env", "-C", exe.parent_path().string()};
        expected.insert(expected.end(), c.env_args.begin(), c.env_args.end());
        expected.insert(expected.end(), {exe.string(), "--relay", c.relay, "--device-id", c.device_id});
        if (!c.read_only) expected.push_back("--control");
        EXPECT_EQ(rec.starts[0].argv, expected);
        EXPECT_EQ(rec.starts[0].working_folder, exe.parent_path());
        EXPECT_EQ(rec.starts[0].program, exe);
    }
}

TEST(ElevatedRelaunch, OutcomesBecomeEachRelaunchsTexts) {
    struct Case {
        ElevationOutcome outcome;
        std::string relaunch_error, restart_error;  // empty: success
    };
    const Case cases[] = {
        {{Kind::started, 0, 42}, "", ""},
        {{Kind::ended, 0, 0}, "", ""},
        {{Kind::ended, 126, 0},
         "Administrator-Bestätigung (UAC) wurde abgebrochen.",
         "Administrator-Freigabe wurde abgebrochen."},
        {{Kind::ended, 127, 0},
         "Erhöhte Ausführung fehlgeschlagen (Code 127).",
         "Administrator-Freigabe wurde abgebrochen."},
        {{Kind::ended, 1, 0},
         "Erhöhte Ausführung fehlgeschlagen (Code 1).",
         "Konnte nicht als Administrator neu starten (Code 1)."},
        {{Kind::spawn_failed, ENOENT, 0},
         "Erhöhte Ausführung fehlgeschlagen (Code 2).",
         "Konnte nicht als Administrator neu starten (Code 2)."},
        {{Kind::declined, 0, 0},
         "Administrator-Bestätigung (UAC) wurde abgebrochen.",
         "Administrator-Freigabe wurde abgebrochen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relaunch_error);
        Recorder rec;
        rec.answer = c.outcome;
        auto relaunched = relaunch_elevated("--start-service", {}, rec.system());
        EXPECT_EQ(relaunched ? "" : relaunched.error(), c.relaunch_error);
        auto restarted = restart_as_admin("wss://r/ws", false, "ID", rec.system());
        EXPECT_EQ(restarted ? "" : restarted.error(), c.restart_error);
    }
    Recorder rec;
    rec.has_executable = false;
    EXPECT_EQ(relaunch_elevated("--start-service", {}, rec.system()).error(), "Programmpfad nicht ermittelbar");
    EXPECT_EQ(restart_as_admin("wss://r/ws", true, "ID", rec.system()).error(), "resolve current executable path");
    EXPECT_TRUE(rec.starts.empty());
}

// pkexec stand-ins started for real: one that ends with a code, one that records what it
// got and then becomes "the program" (a long sleep named like our executable).
#ifndef _WIN32  // pkexec and its shell-script stand-in are Linux's
TEST(ElevatedRelaunch, AStandInPkexecIsWaitedForUntilItRunsTheProgramOrEnds) {
    test_support::TempDir dir;
    auto script = [&](const std::string& name, const std::string& body) {
        const auto path = dir / name;
        std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    const auto recorded = dir / "argv";
    const auto cwd = dir / "cwd";
    const auto granting = script("granting", "sleep 0.2\npwd > \"" + cwd.string() + "\"\nprintf '%s\\0' \"$@\" > \"" +
                                                 recorded.string() + "\"\nexec -a \"$PROGRAM\" sleep 600");
    const auto program = dir / "bin folder" / "Nimbra-Support";
    fs::create_directories(program.parent_path());
    test_support::ScopedEnv env{{{"PROGRAM", program.string()}, {"DISPLAY", ":9"}, {"XAUTHORITY", std::nullopt}}};

    ElevationSystem system = real_elevation();
    system.own_executable = [&] { return std::optional(program); };
    auto read_argv = [&] {
        std::ifstream in(recorded, std::ios::binary);
        Argv argv;
        for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
        return argv;
    };
    // Started: the process runs under our executable's name; the test ends it.
    auto started = [&](const Argv& argv, std::optional<fs::path> folder) {
        auto outcome = nimbra::platform::launch_elevated({argv, folder, program});
        EXPECT_EQ(outcome.kind, Kind::started);
        ASSERT_GT(outcome.pid, 0);
        ::kill(outcome.pid, SIGKILL);
    };
    system.pkexec = granting;
    started(elevated_argv(granting, program, "--install-service", {"--relay", "wss://r/a b", "a\"b"}), std::nullopt);
    EXPECT_EQ(read_argv(), (Argv{program.string(), "--install-service", "--relay", "wss://r/a b", "a\"b"}));
    started(admin_restart_argv(granting, program, "wss://r/\"q\"", false, "ID 1", {{"DISPLAY", ":9"}}),
            program.parent_path());
    EXPECT_EQ(read_argv(), (Argv{"/usr/bin/env", "-C", program.parent_path().string(), "DISPLAY=:9", program.string(),
                                 "--relay", "wss://r/\"q\"", "--device-id", "ID 1", "--control"}));
    std::string folder;
    std::getline(std::ifstream(cwd), folder);
    EXPECT_EQ(folder, program.parent_path().string());

    struct Case {
        int code;
        std::string relaunch_error, restart_error;
    };
    const Case cases[] = {
        {126, "Administrator-Bestätigung (UAC) wurde abgebrochen.", "Administrator-Freigabe wurde abgebrochen."},
        {127, "Erhöhte Ausführung fehlgeschlagen (Code 127).", "Administrator-Freigabe wurde abgebrochen."},
        {1, "Erhöhte Ausführung fehlgeschlagen (Code 1).", "Konnte nicht als Administrator neu starten (Code 1)."},
    };
    for (const auto& c : cases) {
        system.pkexec = script("ending-" + std::to_string(c.code), "exit " + std::to_string(c.code));
        EXPECT_EQ(relaunch_elevated("--stop-service", {}, system).error(), c.relaunch_error);
        EXPECT_EQ(restart_as_admin("wss://r/ws", true, "ID", system).error(), c.restart_error);
    }
    system.pkexec = dir / "no-such-pkexec";
    EXPECT_EQ(relaunch_elevated("--stop-service", {}, system).error(), "Erhöhte Ausführung fehlgeschlagen (Code 2).");
}
#endif

TEST(ElevatedRelaunch, WindowsParameterTextsReadBackAsTheArguments) {
    const std::tuple<std::string, Argv, std::string> relaunch[] = {
        {"--install-service",
         {"--relay", "wss://relay.example/a b", "--auto-accept"},
         "--install-service --relay \"wss://relay.example/a b\" --auto-accept"},
        {"--install-service", {"a\"b"}, "--install-service \"ab\""},
        {"--install-service", {"plain"}, "--install-service plain"},
        {"--install-service", {""}, "--install-service "},
        {"--x", {"a\tb"}, "--x \"a\tb\""},
        {"--x", {"C:\\Program Files\\"}, "--x \"C:\\Program Files\\\\\""},
        {"--x", {"a\\b"}, "--x a\\b"},
    };
    for (const auto& [option, args, text] : relaunch) EXPECT_EQ(elevated_parameters(option, args), text);

    const std::tuple<std::string, bool, std::string, std::string> admin[] = {
        {"wss://r/ws", true, "ID", "--relay \"wss://r/ws\" --device-id \"ID\""},
        {"wss://r/ws", false, "ID", "--relay \"wss://r/ws\" --device-id \"ID\" --control"},
        {"wss://r/ws?q=\"x\"", true, "ID", "--relay \"wss://r/ws?q=\\\"x\\\"\" --device-id \"ID\""},
        {"a\\\"b", true, "c\\", "--relay \"a\\\\\\\"b\" --device-id \"c\\\\\""},
    };
    for (const auto& [relay, read_only, id, text] : admin)
        EXPECT_EQ(admin_restart_parameters(relay, read_only, id), text);
}

}  // namespace
