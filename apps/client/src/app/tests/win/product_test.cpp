// The programs a Windows user gets, as built: Nimbra-Support.exe and the pylk.exe it carries,
// started as a user starts them from a shell, in the modes that need no desktop. A link that
// breaks, a start that crashes or a command line read in the code page shows here.
#include "support/build_file.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Run {
    int code = -1;
    std::string out, err;
};

Run run(const std::string& program, std::vector<std::string> args) {
    test_support::Process p({program,
                             std::move(args),
                             {{"NO_COLOR", "1"},
                              {"NIMBRA_LOG", std::nullopt},
                              {"PYLK_LOG", std::nullopt},
                              {"PYLK_SUPPORT_RELAY", std::nullopt}}});
    auto code = p.wait_exit(60s);
    // The C runtime's text streams end lines in CR LF.
    auto lines = [](std::string text) {
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
        return text;
    };
    return {code.value_or(-1), lines(p.stdout_text()), lines(p.stderr_text())};
}

TEST(WindowsProduct, PylkPrintsItsUsageAndVersion) {
    auto help = run(PYLK_EXE, {"--help"});
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: pylk [--flag=value]..."), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--files-root"), std::string::npos) << help.out;
    auto version = run(PYLK_EXE, {"--version"});
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with("pylk ")) << version.out;
}

TEST(WindowsProduct, NimbraSupportPrintsItsUsageAndRefusesAJoinedValue) {
    auto help = run(NIMBRA_SUPPORT, {"--help"});
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("Usage: Nimbra-Support [OPTION]...\n")) << help.out;
    EXPECT_NE(help.out.find("--install-service"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    // The refusal quotes the argument as given: read from the UTF-16 command line, a text
    // that is not ASCII comes back unchanged.
    auto joined = run(NIMBRA_SUPPORT, {"--relay=wss://r\u00e4lay.example"});
    EXPECT_EQ(joined.code, 2);
    EXPECT_EQ(joined.out, "");
    EXPECT_EQ(joined.err,
              "Nimbra-Support: \"--relay=wss://r\u00e4lay.example\" is not understood: write the value as "
              "the next argument, \"--relay wss://r\u00e4lay.example\". See Nimbra-Support --help.\n");
}

// Started from a shell, the service mode is not the service manager's: it says so and ends.
TEST(WindowsProduct, NimbraSupportsServiceModeOutsideTheServiceManagerExits1) {
    auto r = run(NIMBRA_SUPPORT, {"--service"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(" error nimbra_support: SCM service exited with error err=StartServiceCtrlDispatcherW "
                         "fehlgeschlagen (Fehler 1063)\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
