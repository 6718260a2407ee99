// The update commands as a user runs them: nimbra-update-sign with the build's test key,
// nimbra-relay --update-dir serving the result, nimbra-driver checking and preparing.
#include "support/build_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using test_support::Process;

std::string run(const std::string& program, const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> env, int& code) {
    Process process({program, args, std::move(env)});
    auto exit = process.wait_exit(std::chrono::seconds(120));
    code = exit.value_or(-1);
    return process.stdout_text();
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(pkg / "in");
        write(pkg / "in" / "Nimbra Support.exe", "MZ client");
        write(pkg / "in" / "pylk.exe", "MZ server");
        const std::string zip =
            "cd '" + (pkg / "in").string() + "' && zip -q ../nimbra-0.6.0.zip 'Nimbra Support.exe' pylk.exe";
        ASSERT_EQ(std::system(zip.c_str()), 0);
        int code = 0;
        run(NIMBRA_UPDATE_SIGN,
            {"--key", NIMBRA_UPDATE_TEST_KEY_PEM, "--version", "0.6.0", "--notes", "Neu", "--package",
             (pkg / "nimbra-0.6.0.zip").string(), "--out", serve.path().string()},
            {}, code);
        ASSERT_EQ(code, 0);
        relay = std::make_unique<Process>(
            Process::Spec{NIMBRA_RELAY, {"--listen", "127.0.0.1:0", "--update-dir", serve.path().string()}, {}});
        for (int i = 0; i < 600 && relay->stdout_text().find('\n') == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string out = relay->stdout_text();
        ASSERT_NE(out.find('\n'), std::string::npos) << relay->stderr_text();
        url = out.substr(0, out.find('\n'));
    }

    std::string driver(const std::string& command, int& code) {
        return run(NIMBRA_DRIVER, {command, url}, {{"TMPDIR", tmp.path().string()}, {"LC_ALL", "C.UTF-8"}}, code);
    }

    test_support::TempDir pkg, serve, tmp;
    std::unique_ptr<Process> relay;
    std::string url;
};

TEST_F(UpdateCommands, SignServeCheckAndPrepare) {
    int code = -1;
    const std::string checked = driver("update-check", code);
    ASSERT_EQ(code, 0) << checked;
    auto update = nlohmann::json::parse(checked);
    EXPECT_EQ(update["version"], "0.6.0");
    EXPECT_EQ(update["notes"], "Neu");
    EXPECT_EQ(update["url"], "http" + url.substr(2, url.size() - 2 - 7) + "/downloads/nimbra-0.6.0.zip");

    const std::string prepared = driver("update-prepare", code);
    ASSERT_EQ(code, 0) << prepared;
    std::istringstream lines(prepared);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "100%");
    auto result = nlohmann::json::parse(all.back());
    const fs::path folder = result["temp_dir"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), tmp.path());
    EXPECT_TRUE(fs::is_regular_file(fs::path(result["package_path"].get<std::string>()) / "pylk.exe"));
}

TEST_F(UpdateCommands, ATamperedPackageGivesTheChecksumTextAndLeavesNoFolder) {
    const fs::path served = serve / "nimbra-0.6.0.zip";
    std::fstream file(served, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(10);
    file.put('\x7f');
    file.close();
    int code = -1;
    const std::string out = driver("update-prepare", code);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(out.ends_with("100%\nPrüfsumme (SHA-256) des Update-Pakets stimmt nicht überein\n")) << out;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(UpdateCommands, NoManifestMeansNoUpdate) {
    fs::remove(serve / "update.json");
    int code = -1;
    EXPECT_EQ(driver("update-check", code), "Kein neueres Update verfügbar.\n");
    EXPECT_EQ(code, 0);
}

}  // namespace
