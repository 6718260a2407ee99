// The whole road of the service, inside tests/support/service-sandbox: the built
// Nimbra-Support installs itself on our relay, the sandbox's systemd runs it with --service,
// its worker is the real --service-worker with the pylk it carries, on the console session's
// private Xvfb. logind's records of seat0 and the session are files the test writes under
// /run/systemd, as logind writes them; its bus service is tests/support/fake_login1, which
// records LockSession.
#include "service_ipc/client.h"
#include "service_ipc/envelope.h"
#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/h264_decoder.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace nimbra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ipc = service_ipc;

const fs::path install_path = "/opt/Nimbra Support/Nimbra-Support.exe";
const fs::path data_dir = "/var/lib/nimbra-support";
const fs::path endpoint = data_dir / "ipc.json";
const fs::path registry_file = "/etc/nimbra-support/registry.json";
constexpr std::uint32_t session_uid = 65534;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_atomically(const fs::path& path, const std::string& text) {
    const auto tmp = fs::path(path.string() + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, path);
}

// What systemctl says of one property of the unit, without its line feed.
std::string unit_property(const std::string& property) {
    std::string out;
    FILE* pipe =
        ::popen(("LC_ALL=C.UTF-8 systemctl show -p " + property + " --value NimbraSupport.service 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// logind's records of seat0 and its active session.
void make_console(const std::string& session, const std::string& display) {
    fs::create_directories("/run/systemd/seats");
    fs::create_directories("/run/systemd/sessions");
    write_atomically("/run/systemd/sessions/" + session,
                     "UID=" + std::to_string(session_uid) +
                         "\nUSER=nobody\nACTIVE=1\nTYPE=x11\nSEAT=seat0\nDISPLAY=" + display + "\n");
    write_atomically("/run/systemd/seats/seat0",
                     "IS_SEAT0=1\nACTIVE=" + session + "\nACTIVE_UID=" + std::to_string(session_uid) + "\n");
}

struct ProcInfo {
    pid_t ppid = 0;
    char state = '?';
};

std::optional<ProcInfo> proc_info(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    ProcInfo info;
    rest >> info.state >> info.ppid;
    return info;
}

// Running and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
    auto info = proc_info(pid);
    return info && info->state != 'Z' && info->state != 'X';
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

std::string mount_namespace(const std::string& pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
}

// The live workers: the installed executable run with --service-worker, in this sandbox
// (other sandboxes on the machine install to the same path in their own namespaces).
std::vector<pid_t> live_workers() {
    const std::string wanted = install_path.string() + std::string("\0--service-worker\0", 18);
    const std::string own = mount_namespace("self");
    std::vector<pid_t> out;
    for (pid_t pid : all_pids())
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline") == wanted && alive(pid) &&
            mount_namespace(std::to_string(pid)) == own)
            out.push_back(pid);
    return out;
}

// Every live process below `root`.
std::set<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (pid_t pid : all_pids())
        if (auto info = proc_info(pid); info && info->state != 'Z') parent[pid] = info->ppid;
    std::set<pid_t> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent)
            if ((ppid == root || out.count(ppid)) && out.insert(pid).second) grew = true;
    }
    return out;
}

std::map<std::string, std::string> environment_of(pid_t pid) {
    std::map<std::string, std::string> out;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(in, entry, '\0');)
        if (auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    return out;
}

std::optional<controller::SessionSnapshot> worker_state(const fs::path& at = endpoint) {
    test_support::AsyncRuntime caller(1);
    return caller.run([](fs::path file) -> boost::asio::awaitable<std::optional<controller::SessionSnapshot>> {
        auto ask = ipc::ipc_call(std::move(file), ipc::cmd::GetState{});
        auto reply = co_await std::move(ask);
        if (!reply) co_return std::nullopt;
        auto* state = std::get_if<ipc::reply::State>(&*reply);
        if (!state) co_return std::nullopt;
        co_return *state->snapshot;
    }(at));
}

// The worker's log as the window reads it over the IPC, newest first.
std::vector<controller::LogEntry> worker_logs(const fs::path& at = endpoint) {
    test_support::AsyncRuntime caller(1);
    return caller.run([](fs::path file) -> boost::asio::awaitable<std::vector<controller::LogEntry>> {
        auto ask = ipc::ipc_call(std::move(file), ipc::cmd::GetLogs{});
        auto reply = co_await std::move(ask);
        if (!reply) co_return std::vector<controller::LogEntry>{};
        auto* logs = std::get_if<ipc::reply::Logs>(&*reply);
        if (!logs) co_return std::vector<controller::LogEntry>{};
        co_return logs->entries;
    }(at));
}

std::optional<ipc::IpcEndpointInfo> endpoint_info() {
    auto info = ipc::read_endpoint_info(read_file(endpoint));
    if (!info) return std::nullopt;
    return *info;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A supporter through our relay, let in by the PC's auto-accept: the first whole stripe of
// the first frame pylk sends, decoded; the hello's size with it.
struct ViewedFrame {
    std::uint32_t width = 0, height = 0;
    test_support::Picture stripe;
};

// pylk's page through the relay; the admission cookie, when the relay gave one (a PC that
// accepts on its own is reached without).
std::optional<test_support::Headers> admission(unsigned short relay_port, const std::string& code) {
    const std::string page = "/s/" + code + "/";
    test_support::Headers cookie;
    const bool admitted = test_support::eventually([&] {
        auto reply = test_support::http_request(relay_port, "GET", page + "?name=Road", cookie);
        if (const auto set = reply.header("set-cookie"); !set.empty())
            cookie = {{"Cookie", set.substr(0, set.find(';'))}};
        return reply.status == 200 && reply.body.find("surface") != std::string::npos;
    });
    if (!admitted) return std::nullopt;
    return cookie;
}

std::optional<ViewedFrame> view_one_frame(unsigned short relay_port, const std::string& code, std::string* why) {
    auto cookie = admission(relay_port, code);
    if (!cookie) {
        *why = "pylk's page never came through the relay";
        return std::nullopt;
    }
    test_support::WsClient ws(relay_port, "/s/" + code + "/ws", *cookie);
    ViewedFrame out;
    std::vector<std::unique_ptr<test_support::H264Decoder>> decoders;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = ws.read(20s);
        if (!m) break;
        if (seen.size() < 600)
            seen += (m->binary ? "[binary " + std::to_string(m->data.size()) + "] " : m->data.substr(0, 200) + " ");
        if (!m->binary) {
            auto j = nlohmann::json::parse(m->data, nullptr, false);
            if (j.is_discarded() || j.value("t", "") != "hello") continue;
            out.width = j["w"];
            out.height = j["h"];
            decoders.clear();
            for (std::size_t i = 0; i < j["stripes"].size(); ++i)
                decoders.push_back(std::make_unique<test_support::H264Decoder>());
            ws.send_text("v,1");  // the page is visible: the stream may start
            continue;
        }
        if (m->data.size() < 16 || m->data[0] != 1 || decoders.empty()) continue;
        const auto stripe = static_cast<std::uint8_t>(m->data[10]);
        if (stripe >= decoders.size()) continue;
        std::span<const std::uint8_t> nal(reinterpret_cast<const std::uint8_t*>(m->data.data()) + 16,
                                          m->data.size() - 16);
        auto pictures = decoders[stripe]->decode(nal, why);
        if (!why->empty()) return std::nullopt;
        if (!pictures.empty()) {
            out.stripe = std::move(pictures.front());
            return out;
        }
    }
    *why = "no frame; seen: " + seen + "close " + std::to_string(ws.close_code().value_or(0));
    return std::nullopt;
}

// What the worker logged about Ctrl+Alt+Del, oldest first: "<summary>" or "<summary> | <detail>".
std::vector<std::string> sas_log(const fs::path& at = endpoint) {
    std::vector<std::string> out;
    for (const auto& entry : worker_logs(at))
        if (entry.summary.starts_with("Strg+Alt+Entf"))
            out.insert(out.begin(), entry.summary + (entry.detail ? " | " + *entry.detail : ""));
    return out;
}

// Our relay sends the PC serving `code` Ctrl+Alt+Del, as it does when a supporter asks.
testing::AssertionResult send_sas(test_support::RelayProcess& relay, const std::string& code) {
    std::string answer;
    if (relay.command("session " + code + R"( {"type":"send_sas"})", &answer)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the relay answered: " << answer;
}

// SoftwareSASGeneration in the machine registry, as root writes it.
void write_sas_policy(std::uint32_t value) {
    const auto tmp = fs::path(registry_file.string() + ".tmp");
    std::ofstream(tmp, std::ios::binary)
        << R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System":)"
        << R"({"SoftwareSASGeneration":)" << value << "}}";
    fs::permissions(tmp,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::rename(tmp, registry_file);
}

// Runs the built program in one of its service modes; its exit code and output.
std::pair<int, std::string> run_nimbra(std::vector<std::string> args) {
    test_support::Process run({NIMBRA_SUPPORT, std::move(args), {{"NO_COLOR", "1"}, {"NIMBRA_LOG", std::nullopt}}});
    auto code = run.wait_exit(180s);
    return {code.value_or(-1), run.stdout_text() + run.stderr_text()};
}

class ServiceRoad : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::getenv("SERVICE_SANDBOX"), std::string("1")) << "run me inside tests/support/service-sandbox";
        ASSERT_EQ(::geteuid(), 0u);
    }

    void TearDown() override {
        (void)std::system("systemctl stop NimbraSupport.service >/dev/null 2>&1");
        (void)run_nimbra({"--uninstall-service"});
        std::error_code ec;
        fs::remove_all(install_path.parent_path(), ec);
        fs::remove(endpoint, ec);
        fs::remove(data_dir / "service.json", ec);
        fs::remove(registry_file, ec);
    }
};

TEST_F(ServiceRoad, InstalledOnOurRelayItServesTheConsoleSessionFollowsItAndRecoversFromKills) {
    test_support::Xvfb xvfb(1024, 768);
    make_console("c1", xvfb.display());
    test_support::RelayProcess relay(NIMBRA_RELAY, 0);

    auto [installed, install_output] = run_nimbra(
        {"--install-service", "--relay", relay.tunnel_url(), "--auto-accept", "--no-audio", "--no-auto-update"});
    ASSERT_EQ(installed, 0) << install_output;
    EXPECT_EQ(unit_property("ActiveState"), "active");

    // Exactly one worker, with the console session's display.
    std::vector<pid_t> workers;
    ASSERT_TRUE(test_support::eventually([&] {
        workers = live_workers();
        return workers.size() == 1;
    })) << workers.size()
        << " workers";
    const pid_t first = workers[0];
    auto env = environment_of(first);
    EXPECT_EQ(env["DISPLAY"], xvfb.display());
    EXPECT_EQ(env["XDG_SESSION_ID"], "c1");
    EXPECT_EQ(env["XDG_RUNTIME_DIR"], "/run/user/" + std::to_string(session_uid));

    // It registers at our relay, and the window's side of the IPC sees it connected there.
    ASSERT_TRUE(relay.logged("register")) << relay.process().stdout_text();
    std::optional<controller::SessionSnapshot> state;
    ASSERT_TRUE(test_support::eventually([&] {
        state = worker_state();
        return state && state->phase == controller::SessionPhase::connected;
    }));
    EXPECT_EQ(state->relay_url, relay.tunnel_url());
    ASSERT_TRUE(state->session_code.has_value());

    // A supporter through our relay sees that display: white, as the test painted it.
    ASSERT_EQ(xvfb.run("xsetroot -solid white"), 0);
    std::string why;
    auto viewed = view_one_frame(relay.port(), *state->session_code, &why);
    ASSERT_TRUE(viewed) << why;
    EXPECT_EQ(viewed->width, 1024u);
    EXPECT_EQ(viewed->height, 768u);
    EXPECT_EQ(viewed->stripe.width, 1024);
    ASSERT_FALSE(viewed->stripe.y.empty());
    const auto dark = std::count_if(viewed->stripe.y.begin(), viewed->stripe.y.end(), [](auto v) { return v < 200; });
    EXPECT_LT(dark, static_cast<long>(viewed->stripe.y.size() / 100)) << "the picture is not the white screen";

    // The token is for the session's user alone.
    struct stat info {};
    ASSERT_EQ(::stat(endpoint.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, session_uid);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto first_endpoint = endpoint_info();
    ASSERT_TRUE(first_endpoint);

    // pylk runs below the worker.
    std::set<pid_t> first_children;
    ASSERT_TRUE(test_support::eventually([&] {
        first_children = descendants(first);
        return !first_children.empty();
    }));

    // The worker killed from outside: a new one with a new endpoint, connected again; the old
    // one's pylk does not stay behind.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(test_support::eventually([&] {
        workers = live_workers();
        return workers.size() == 1 && workers[0] != first;
    })) << workers.size()
        << " workers";
    const pid_t second = workers[0];
    EXPECT_EQ(environment_of(second)["DISPLAY"], xvfb.display());
    std::optional<ipc::IpcEndpointInfo> second_endpoint;
    ASSERT_TRUE(test_support::eventually([&] {
        second_endpoint = endpoint_info();
        if (!second_endpoint || *second_endpoint == *first_endpoint) return false;
        state = worker_state();
        return state && state->phase == controller::SessionPhase::connected;
    })) << read_file(endpoint);
    EXPECT_NE(second_endpoint->port, first_endpoint->port);
    EXPECT_NE(second_endpoint->token, first_endpoint->token);
    EXPECT_TRUE(
        test_support::eventually([&] { return occurrences(relay.process().stdout_text(), ": register ") >= 2; }, 10s))
        << relay.process().stdout_text();
    EXPECT_TRUE(test_support::eventually([&] {
        for (pid_t pid : first_children)
            if (alive(pid)) return false;
        return true;
    })) << "the killed worker's children outlived it";

    std::set<pid_t> second_children;
    ASSERT_TRUE(test_support::eventually([&] {
        second_children = descendants(second);
        return !second_children.empty();
    }));

    // Another session on another display takes the console: the old worker and its pylk go,
    // a new one serves the new display.
    test_support::Xvfb other(800, 600);
    make_console("c2", other.display());
    pid_t third = 0;
    ASSERT_TRUE(test_support::eventually([&] {
        workers = live_workers();
        if (workers.size() != 1 || workers[0] == second) return false;
        third = workers[0];
        return environment_of(third)["XDG_SESSION_ID"] == "c2";
    })) << workers.size()
        << " workers";
    EXPECT_EQ(environment_of(third)["DISPLAY"], other.display());
    EXPECT_TRUE(test_support::eventually([&] {
        for (pid_t pid : second_children)
            if (alive(pid)) return false;
        return true;
    })) << "the old session's worker left children behind";
    ASSERT_TRUE(test_support::eventually([&] {
        state = worker_state();
        return state && state->phase == controller::SessionPhase::connected;
    }));

    // The service killed: its worker dies with it; the manager starts it again, with exactly
    // one worker.
    const pid_t service_pid = std::stoi(unit_property("MainPID"));
    ASSERT_GT(service_pid, 0);
    ASSERT_EQ(::kill(service_pid, SIGKILL), 0);
    ASSERT_TRUE(test_support::eventually([&] { return !alive(third); }, 10s)) << "the worker outlived its service";
    ASSERT_TRUE(test_support::eventually([&] {
        workers = live_workers();
        const auto now = unit_property("MainPID");
        return now != "0" && now != std::to_string(service_pid) && workers.size() == 1;
    })) << workers.size()
        << " workers";
    const pid_t fourth = workers[0];
    EXPECT_EQ(environment_of(fourth)["DISPLAY"], other.display());
    std::set<pid_t> last_children;
    ASSERT_TRUE(test_support::eventually([&] {
        last_children = descendants(fourth);
        return !last_children.empty();
    }));

    // Stopped through the program itself: the unit inactive, no worker, no pylk, no endpoint.
    auto [stopped, stop_output] = run_nimbra({"--stop-service"});
    EXPECT_EQ(stopped, 0) << stop_output;
    EXPECT_EQ(unit_property("ActiveState"), "inactive");
    EXPECT_TRUE(live_workers().empty());
    for (pid_t pid : last_children) EXPECT_FALSE(alive(pid)) << "pid " << pid << " outlived the stop";
    EXPECT_FALSE(fs::exists(endpoint));
}

TEST_F(ServiceRoad, CtrlAltDelFromOurRelayHasTheServiceLockTheConsoleSession) {
    const fs::path lock_record = "/run/nimbra-sandbox/road-lock-sessions";
    std::error_code ec;
    fs::remove(lock_record, ec);
    test_support::Process login1({FAKE_LOGIN1, {lock_record.string()}, {}});
    ASSERT_TRUE(login1.wait_for_stderr("ready", 30s)) << login1.stderr_text();

    test_support::Xvfb xvfb(800, 600);
    make_console("c1", xvfb.display());
    test_support::RelayProcess relay(NIMBRA_RELAY, 0);
    // Auto-accept on: Ctrl+Alt+Del acts on the PC and is taken only while access is granted.
    auto [installed, install_output] =
        run_nimbra({"--install-service", "--relay", relay.tunnel_url(), "--allow-control", "--auto-accept",
                    "--no-audio", "--no-auto-update"});
    ASSERT_EQ(installed, 0) << install_output;

    // The worker's session at our relay, with control allowed (a read-only one ignores it).
    std::optional<controller::SessionSnapshot> state;
    ASSERT_TRUE(test_support::eventually([&] {
        state = worker_state();
        return state && state->phase == controller::SessionPhase::connected && state->session_code;
    }));
    EXPECT_FALSE(state->read_only);
    const std::string code = *state->session_code;

    // The policy the install wrote (1): the worker hands the request to the service, which
    // has logind lock the console session, once.
    ASSERT_TRUE(send_sas(relay, code));
    ASSERT_TRUE(test_support::eventually([&] { return !sas_log().empty(); }));
    EXPECT_EQ(sas_log(), std::vector<std::string>{"Strg+Alt+Entf (SAS) angefordert"});
    EXPECT_TRUE(test_support::eventually([&] { return read_file(lock_record) == "LockSession c1\n"; }, 10s))
        << read_file(lock_record);

    // Policy 2 keeps services from it: the worker's text names the value, logind is not asked;
    // under 3 the next request makes exactly one more call.
    write_sas_policy(2);
    ASSERT_TRUE(send_sas(relay, code));
    ASSERT_TRUE(test_support::eventually([&] { return sas_log().size() == 2; })) << sas_log().size();
    EXPECT_EQ(sas_log()[1],
              "Strg+Alt+Entf (SAS) fehlgeschlagen | Windows-Richtlinie SoftwareSASGeneration=2 "
              "erlaubt Diensten kein Strg+Alt+Entf (erforderlich: 1 oder 3).");
    write_sas_policy(3);
    ASSERT_TRUE(send_sas(relay, code));
    ASSERT_TRUE(test_support::eventually([&] { return sas_log().size() == 3; })) << sas_log().size();
    EXPECT_EQ(sas_log()[2], "Strg+Alt+Entf (SAS) angefordert");
    EXPECT_TRUE(
        test_support::eventually([&] { return read_file(lock_record) == "LockSession c1\nLockSession c1\n"; }, 10s))
        << read_file(lock_record);

    // The same program started by hand from a user's login (login uid 1000), with a data
    // folder of its own: its session at our relay gets the request, and it refuses at once.
    const fs::path own_data = "/run/nimbra-sandbox/road-by-hand";
    fs::create_directories(own_data / "nimbra-support");
    std::ofstream(own_data / "nimbra-support" / "service.json")
        << R"({"relay_url":")" << relay.tunnel_url()
        << R"(","auto_accept":true,"default_allow_control":true,"audio_enabled":false,"auto_update":false})";
    const auto own_endpoint = own_data / "nimbra-support" / "ipc.json";
    test_support::Process by_hand(
        {"/bin/sh",
         {"-c", "echo 1000 > /proc/self/loginuid && exec \"$0\" --service-worker --device-id road-by-hand-0123456789",
          NIMBRA_SUPPORT},
         {{"ProgramData", own_data.string()},
          {"DISPLAY", xvfb.display()},
          {"NO_COLOR", "1"},
          {"NIMBRA_LOG", std::nullopt},
          {"XDG_SESSION_ID", std::nullopt}}});
    std::optional<controller::SessionSnapshot> own_state;
    ASSERT_TRUE(test_support::eventually([&] {
        own_state = worker_state(own_endpoint);
        return own_state && own_state->phase == controller::SessionPhase::connected && own_state->session_code;
    })) << by_hand.stdout_text()
        << by_hand.stderr_text();
    EXPECT_EQ(read_file("/proc/" + std::to_string(by_hand.pid()) + "/loginuid"), "1000");
    ASSERT_NE(*own_state->session_code, code);
    ASSERT_TRUE(send_sas(relay, *own_state->session_code));
    ASSERT_TRUE(test_support::eventually([&] { return !sas_log(own_endpoint).empty(); }));
    EXPECT_EQ(sas_log(own_endpoint),
              std::vector<std::string>{
                  "Strg+Alt+Entf (SAS) fehlgeschlagen | Strg+Alt+Entf erfordert den aktiven Windows SYSTEM-Dienst."});
    by_hand.signal(SIGINT);
    EXPECT_EQ(by_hand.wait_exit(60s), 0) << by_hand.stdout_text();
    EXPECT_EQ(read_file(lock_record), "LockSession c1\nLockSession c1\n");
    EXPECT_EQ(sas_log().size(), 3u);
    fs::remove_all(own_data, ec);
}

}  // namespace
}  // namespace nimbra
