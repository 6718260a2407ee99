// The driver as a user runs it: a real pylk on a private X server, stopped from its input
// or by its own death.
#include "controller/forms.h"
#include "nimbra_driver/driver_runs.h"
#include "support/build_file.h"
#include "support/proc_state.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::Process;

using test_support::wait_gone;

// The pylk child of a process, found through its process group (pylk leads its own).
long pylk_child_of(long parent) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        long child = 0;
        // The spawner is a thread of its own, so look through every thread's children.
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
            std::ifstream list(task.path() / "children");
            if (list >> child && child > 0) return child;
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

class NimbraDriver : public testing::Test {
protected:
    // The driver's input is a FIFO we hold open, so it waits for "stop" (CI closes our own).
    std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                   std::map<std::string, std::optional<std::string>> env = {}) {
        fifo_ = (dir_ / "input").string();
        ::mkfifo(fifo_.c_str(), 0600);
        input_ = ::open(fifo_.c_str(), O_RDWR);
        std::string command = "cd '" + dir_.path().string() + "' && exec \"$0\"";
        for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 2) + "\"";
        command += " < \"$1\"";
        std::vector<std::string> sh_args = {"-c", command, NIMBRA_DRIVER, fifo_};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        env["DISPLAY"] = xvfb_.display();
        return std::make_unique<Process>(Process::Spec{"/bin/sh", sh_args, env});
    }
    void say(const std::string& line) { [[maybe_unused]] auto n = ::write(input_, line.data(), line.size()); }
    void TearDown() override {
        if (input_ >= 0) ::close(input_);
    }

    test_support::Xvfb xvfb_;
    test_support::TempDir dir_;
    std::string fifo_;
    int input_ = -1;
};

using nimbra::driver_test::wait_stdout;

TEST_F(NimbraDriver, PrintsTheLinkAndStopsOnRequest) {
    auto driver = start({"local-server", "--pylk-bin", PYLK_BINARY, "--quality", "low_bandwidth"});
    auto out = wait_stdout(*driver, "ready: ");
    std::smatch link;
    ASSERT_TRUE(std::regex_search(out, link, std::regex(R"(ready: http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{32})")))
        << out;
    long pylk = pylk_child_of(driver->pid());
    ASSERT_GT(pylk, 0);
    say("stop\n");
    EXPECT_EQ(driver->wait_exit(60s), 0);
    EXPECT_NE(driver->stdout_text().find("stopped"), std::string::npos);
    EXPECT_TRUE(wait_gone(pylk));
}

TEST_F(NimbraDriver, ItsPylkEndsWhenTheDriverIsKilled) {
    auto driver = start({"local-server", "--pylk-bin", PYLK_BINARY});
    wait_stdout(*driver, "ready: ");
    long pylk = pylk_child_of(driver->pid());
    ASSERT_GT(pylk, 0);
    driver->signal(SIGKILL);
    driver->wait_exit(60s);
    EXPECT_TRUE(wait_gone(pylk));
}

TEST_F(NimbraDriver, NeverRunsAPylkFromTheWorkingFolderOrThePath) {
    auto marker = dir_ / "ran";
    for (const auto& name : {"pylk", "pylk-x86_64-unknown-linux-gnu"}) {
        std::ofstream script(dir_ / name);
        script << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
        script.close();
        std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
    }
    std::string path = dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    auto driver = start({"local-server"}, {{"PATH", path}});
    // It runs from the folder that holds the decoys.
    EXPECT_EQ(driver->wait_exit(60s), 1);
    EXPECT_NE(driver->stdout_text().find("error: failed to spawn pylk binary at pylk"), std::string::npos)
        << driver->stdout_text();
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(NimbraDriver, DeviceInfoIsTheSameEveryRun) {
    std::string first, second;
    for (std::string* out : {&first, &second}) {
        Process p(Process::Spec{NIMBRA_DRIVER, {"device-info"}, {{"DISPLAY", xvfb_.display()}}});
        ASSERT_EQ(p.wait_exit(60s), 0);
        *out = p.stdout_text();
    }
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::regex_search(first, std::regex(R"("device_id": "[A-Za-z0-9_-]{16,64}")"))) << first;
    EXPECT_NE(first.find("\"Monitor 1 \u00b7 Hauptbildschirm\""), std::string::npos) << first;
}

// The snapshot the driver prints is the exact form: reading it back and writing it again
// gives the same bytes, and it shows a fresh controller.
TEST_F(NimbraDriver, SnapshotPrintsTheExactJsonForm) {
    Process p(Process::Spec{
        NIMBRA_DRIVER, {"snapshot", "--relay", "wss://relay.example/", "--read-only"}, {{"DISPLAY", xvfb_.display()}}});
    ASSERT_EQ(p.wait_exit(60s), 0);
    std::string text = p.stdout_text();
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    auto tree = common::json::parse(text);
    ASSERT_TRUE(tree.ok()) << tree.error() << "\n" << text;
    auto snapshot = nimbra::controller::read_session_snapshot(*tree);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    EXPECT_EQ(*nimbra::controller::snapshot_json_body(*snapshot), text);
    EXPECT_EQ(snapshot->phase, nimbra::controller::SessionPhase::idle);
    EXPECT_EQ(snapshot->relay_url, "wss://relay.example/");
    EXPECT_TRUE(snapshot->read_only);
    EXPECT_EQ(snapshot->quality_preset, nimbra::controller::QualityPreset::sharp);
    ASSERT_FALSE(snapshot->displays.empty());
    EXPECT_EQ(snapshot->displays[0].name, "Monitor 1 \u00b7 Hauptbildschirm");
    EXPECT_FALSE(snapshot->session_code || snapshot->pending_request || snapshot->ttl_secs || snapshot->last_error);
}

// Every pylk child the driver runs right now (zombies not counted).
std::vector<long> pylk_children_of(long parent) {
    std::vector<long> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        std::ifstream list(task.path() / "children");
        for (long child; list >> child;)
            if (!test_support::process_gone(child)) found.push_back(child);
    }
    return found;
}

// The ports of the sign-in links printed so far, in order.
std::vector<std::string> link_ports(const std::string& out) {
    std::vector<std::string> ports;
    std::regex link(R"re("link":"http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]{32}")re");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), link); it != std::sregex_iterator(); ++it)
        ports.push_back((*it)[1]);
    return ports;
}

std::string wait_links(Process& p, std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        auto text = p.stdout_text();
        if (link_ports(text).size() >= count) return text;
        std::this_thread::sleep_for(20ms);
    }
    return p.stdout_text();
}

TEST_F(NimbraDriver, SessionSwitchesRecoversAndStops) {
    auto driver = start({"session", "--relay", "ws://127.0.0.1:9", "--pylk-bin", PYLK_BINARY});
    auto out = wait_links(*driver, 1);
    ASSERT_EQ(link_ports(out).size(), 1u) << out;
    EXPECT_NE(out.find(R"("summary":"Support-Dienst gestartet")"), std::string::npos) << out;
    // Nothing answers on the relay's port: the tunnel retries, and the session shows it.
    out = wait_stdout(*driver, R"("phase":"reconnecting")");
    EXPECT_NE(out.find(R"("phase":"reconnecting")"), std::string::npos) << out;
    out = wait_stdout(*driver, R"("summary":"Verbindung zum Support-Server unterbrochen")");
    EXPECT_NE(out.find(R"("summary":"Verbindung zum Support-Server unterbrochen")"), std::string::npos) << out;
    long first = pylk_child_of(driver->pid());
    ASSERT_GT(first, 0);

    say("read-only on\n");
    out = wait_links(*driver, 2);
    ASSERT_EQ(link_ports(out).size(), 2u) << out;
    EXPECT_TRUE(wait_gone(first));
    auto children = pylk_children_of(driver->pid());
    ASSERT_EQ(children.size(), 1u);
    std::ifstream cmdline("/proc/" + std::to_string(children[0]) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_NE(args.find("--read-only"), std::string::npos);

    ::kill(static_cast<pid_t>(children[0]), SIGKILL);
    out = wait_links(*driver, 3);
    ASSERT_EQ(link_ports(out).size(), 3u) << out;
    out = wait_stdout(*driver, "Erfolgreich nach Versuch 1");
    EXPECT_NE(out.find("Erfolgreich nach Versuch 1"), std::string::npos) << out;

    // Without a supporter's request there is nothing to answer; disconnecting always works.
    say("accept\n");
    out = wait_stdout(*driver, R"({"error":"no pending request"})");
    EXPECT_NE(out.find(R"({"error":"no pending request"})"), std::string::npos) << out;
    say("disconnect\n");
    out = wait_stdout(*driver, "Aktive Support-Verbindung getrennt");
    EXPECT_NE(out.find("Aktive Support-Verbindung getrennt"), std::string::npos) << out;

    say("chat hallo\n");
    say("stop\n");
    EXPECT_EQ(driver->wait_exit(60s), 0);
    // The chat waits for the relay in the tunnel's control channel.
    EXPECT_EQ(driver->stdout_text().find("channel closed"), std::string::npos) << driver->stdout_text();
    EXPECT_NE(driver->stdout_text().find(R"("phase":"stopped")"), std::string::npos);
    for (long pid : children) EXPECT_TRUE(wait_gone(pid));
}

TEST_F(NimbraDriver, SessionPylkEndsWhenTheDriverIsKilled) {
    auto driver = start({"session", "--relay", "ws://127.0.0.1:9", "--pylk-bin", PYLK_BINARY});
    wait_links(*driver, 1);
    long pylk = pylk_child_of(driver->pid());
    ASSERT_GT(pylk, 0);
    driver->signal(SIGKILL);
    driver->wait_exit(60s);
    EXPECT_TRUE(wait_gone(pylk));
}

// The page's service command refuses a word that is not an action exactly as written,
// before it asks anyone for anything.
TEST(NimbraDriverServiceAction, AWordNotInTheTableIsRefusedAsReceived) {
    for (std::string word : {"Install", " stop", "restart"}) {
        Process p(Process::Spec{NIMBRA_DRIVER, {"service-action", word}, {}});
        ASSERT_EQ(p.wait_exit(60s), 1) << word;
        EXPECT_EQ(p.stdout_text(), "error: Unbekannte Dienst-Aktion: " + word + "\n");
    }
}

}  // namespace
